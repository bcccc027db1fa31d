import { describe, expect, it } from "vitest";
import { deletePreference, preferenceStorage, readPreference, writePreference } from "./preferences";
import { installFakeNative } from "@/test/fakeNative";

describe("preference wrappers", () => {
  it("prefix the key and call the three preference commands", async () => {
    const fake = installFakeNative();
    fake.answer("get_preference", ({ key }) => (key === "tessaline:a" ? "1" : null));
    expect(await readPreference("a")).toBe("1");
    expect(await readPreference("b")).toBeNull();
    await writePreference("a", "2");
    await deletePreference("a");
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_preference", { key: "tessaline:a" }],
      ["get_preference", { key: "tessaline:b" }],
      ["set_preference", { key: "tessaline:a", value: "2" }],
      ["remove_preference", { key: "tessaline:a" }],
    ]);
  });

  it("reject with the command's error value as it is", async () => {
    const fake = installFakeNative();
    fake.fail("set_preference", "Failed to acquire preferences lock");
    await expect(writePreference("a", "x")).rejects.toBe("Failed to acquire preferences lock");
  });

  it("preferenceStorage parses and writes JSON text", async () => {
    const fake = installFakeNative();
    fake.answer("get_preference", ({ key }) =>
      key === "tessaline:s" ? '{"state":{"x":1},"version":2}' : null,
    );
    expect(await preferenceStorage.getItem("s")).toEqual({ state: { x: 1 }, version: 2 });
    expect(await preferenceStorage.getItem("none")).toBeNull();
    await preferenceStorage.setItem("s", { state: { x: 2 }, version: 0 });
    expect(fake.callsOf("set_preference")[0]!.args).toEqual({
      key: "tessaline:s",
      value: '{"state":{"x":2},"version":0}',
    });
    await preferenceStorage.removeItem("s");
    expect(fake.callsOf("remove_preference")[0]!.args).toEqual({ key: "tessaline:s" });
  });
});
