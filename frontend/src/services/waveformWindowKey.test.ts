import { describe, expect, it } from "vitest";
import { waveformWindowKey } from "./waveformWindowKey";

describe("waveformWindowKey", () => {
  it.each([
    [0, 1.5, "m:0:1.5"],
    [-0, 10, "m:0:10"],
    [0.1 + 0.2, 2, "m:0.30000000000000004:2"],
    [1e-7, 1.5e-10, "m:1e-7:1.5e-10"],
    [-3e-7, 1e21, "m:-3e-7:1e+21"],
    [12.25, 1.2345e22, "m:12.25:1.2345e+22"],
    [0.000001, 1e20, "m:0.000001:100000000000000000000"],
  ])("writes %s and %s in their shortest exact form, as the language writes numbers", (start, end, key) => {
    expect(waveformWindowKey("m", start, end)).toBe(key);
  });

  it("gives back the exact end time after the last colon", () => {
    for (const end of [3599.999, 1 / 3, 7.000000000000001, 4e-9, 123456.789, 1e21, 5e-324]) {
      const key = waveformWindowKey("media:with:colons", 0, end);
      expect(key.startsWith("media:with:colons:0:")).toBe(true);
      expect(Number(key.slice(key.lastIndexOf(":") + 1))).toBe(end);
    }
  });

  it.each([NaN, Infinity, -Infinity])("refuses the time %s", (bad) => {
    expect(() => waveformWindowKey("m", bad, 1)).toThrow(RangeError);
    expect(() => waveformWindowKey("m", 0, bad)).toThrow(RangeError);
  });
});
