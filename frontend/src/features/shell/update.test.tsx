import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { UpdateButton, updateButtonLabel } from "./UpdateButton";
import { installUpdate, resetUpdateFlowForTests, runUpdateCheck } from "./updateFlow";
import { forgetFoundUpdateForTests, UpdateService } from "@/services/UpdateService";
import { useUpdateStore } from "@/stores/updateStore";
import { registerFlushHook } from "@/core/userSession";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";

let fake: FakeNative;

beforeEach(() => {
  resetUpdateFlowForTests();
  forgetFoundUpdateForTests();
  useUpdateStore.getState().reset();
  fake = installFakeNative();
});

describe("update check", () => {
  it("stores an available update and shows the button with its version", async () => {
    fake.answer("plugin:updater|check", { version: "1.4.0", currentVersion: "1.3.6", date: "2026-12-01", body: "Notes" });
    await runUpdateCheck();
    expect(useUpdateStore.getState()).toMatchObject({
      status: "available",
      updateInfo: { version: "1.4.0", body: "Notes", date: "2026-12-01" },
    });
    render(<UpdateButton />);
    expect(screen.getByRole("button", { name: "Update v1.4.0" })).toBeEnabled();
  });

  it.each([
    ["no update", () => fake.answer("plugin:updater|check", null)],
    ["a failed check", () => fake.fail("plugin:updater|check", "network down")],
  ])("leaves the status idle and shows nothing for %s", async (_what, script) => {
    script();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await runUpdateCheck();
    expect(useUpdateStore.getState().status).toBe("idle");
    const { container } = render(<UpdateButton />);
    expect(container).toBeEmptyDOMElement();
    if (error.mock.calls.length) expect(error.mock.calls[0]![0]).toBe("Failed to check for update:");
  });

  it("runs once per page load", async () => {
    fake.answer("plugin:updater|check", null);
    await Promise.all([runUpdateCheck(), runUpdateCheck()]);
    expect(fake.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it.each([
    ["available", "1.2.3", "Update v1.2.3"],
    ["error", "1.2.3", "Update v1.2.3"],
    ["downloading", "1.2.3", "Updating..."],
  ])("labels %s as %j", (status, version, label) => {
    expect(updateButtonLabel(status, version)).toBe(label);
  });
});

describe("installing", () => {
  async function withUpdate() {
    fake.answer("plugin:updater|check", { version: "2.0.0" });
    await runUpdateCheck();
  }

  it("refuses without a found update", async () => {
    await expect(UpdateService.downloadAndInstall()).rejects.toThrow("No update available to install");
  });

  it("on success shows the success toast, saves pending work, then restarts", async () => {
    await withUpdate();
    const order: string[] = [];
    const success = vi.spyOn(toast, "success").mockImplementation(() => {
      order.push("toast");
      return 1;
    });
    const off = registerFlushHook(() => {
      order.push("flush");
    });
    fake.answer("plugin:updater|download_and_install", () => {
      order.push("install");
      return null;
    });
    fake.answer("plugin:process|restart", () => {
      order.push("restart");
      return null;
    });
    try {
      await installUpdate();
    } finally {
      off();
    }
    expect(success).toHaveBeenCalledWith("Update installed. Restarting...");
    expect(order).toEqual(["install", "toast", "flush", "restart"]);
  });

  it("on failure keeps the error, shows the error toast and can be clicked again; clicks during a run are ignored", async () => {
    await withUpdate();
    const errorToast = vi.spyOn(toast, "error").mockImplementation(() => 1);
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("plugin:updater|download_and_install", "Update signature verification failed", 10);
    render(<UpdateButton />);
    const button = screen.getByRole("button", { name: "Update v2.0.0" });
    await act(async () => {
      fireEvent.click(button);
    });
    expect(screen.getByRole("button", { name: "Updating..." })).toBeDisabled();
    await act(async () => {
      void installUpdate(); // a second click while the first runs
      await new Promise((r) => setTimeout(r, 30));
    });
    expect(fake.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
    expect(useUpdateStore.getState()).toMatchObject({ status: "error", error: "Update signature verification failed" });
    expect(errorToast).toHaveBeenCalledWith("Update failed. Please try again later.");
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);
    const again = screen.getByRole("button", { name: "Update v2.0.0" });
    expect(again).toBeEnabled();
    fake.answer("plugin:updater|download_and_install", null);
    vi.spyOn(toast, "success").mockImplementation(() => 1);
    await act(async () => {
      fireEvent.click(again);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(1);
  });
});
