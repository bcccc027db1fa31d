import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Input } from "./input";

describe("Input", () => {
  it("shows the clear button only while focused with a value, and clears", () => {
    render(<Input aria-label="Name" clearable defaultValue="" />);
    const input = screen.getByLabelText("Name") as HTMLInputElement;
    fireEvent.focus(input);
    expect(screen.queryByRole("button", { name: "Clear input" })).toBeNull();
    fireEvent.input(input, { target: { value: "Ada" } });
    fireEvent.click(screen.getByRole("button", { name: "Clear input" }));
    expect(input.value).toBe("");
    expect(screen.queryByRole("button", { name: "Clear input" })).toBeNull();
    fireEvent.input(input, { target: { value: "x" } });
    fireEvent.blur(input);
    expect(screen.queryByRole("button", { name: "Clear input" })).toBeNull();
  });

  it("toggles a password's visibility and widens the right padding per button", () => {
    render(<Input aria-label="Password" type="password" revealable clearable />);
    const input = screen.getByLabelText("Password") as HTMLInputElement;
    expect(input.style.paddingRight).toBe("40px");
    fireEvent.focus(input);
    fireEvent.input(input, { target: { value: "secret" } });
    expect(input.style.paddingRight).toBe("68px");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(input.type).toBe("text");
    fireEvent.click(screen.getByRole("button", { name: "Hide password" }));
    expect(input.type).toBe("password");
  });
});
