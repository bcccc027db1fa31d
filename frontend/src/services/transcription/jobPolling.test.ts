import { describe, expect, it, vi } from "vitest";
import { fallbackPollDelay } from "./jobPolling";

const ALMOST_ONE = 1 - Number.EPSILON;

describe("fallbackPollDelay", () => {
  it.each([
    [0, 800, 960],
    [1, 1280, 1920],
    [2, 2560, 3840],
    [3, 5120, 7680],
    [4, 10240, 15360],
    [5, 12000, 18000],
    [12, 12000, 18000],
    [2000, 12000, 18000],
  ])("attempt %i stays within %i..%i ms", (attempt, low, high) => {
    expect(fallbackPollDelay(attempt, () => 0)).toBe(low);
    expect(fallbackPollDelay(attempt, () => ALMOST_ONE)).toBe(high);
    const middle = fallbackPollDelay(attempt, () => 0.5);
    expect(middle).toBeGreaterThanOrEqual(low);
    expect(middle).toBeLessThanOrEqual(high);
  });

  it("rounds to whole milliseconds and draws u from Math.random by default", () => {
    const random = vi.spyOn(Math, "random").mockReturnValue(0.123456);
    // 1600 + 1600 x 0.2 x (2 x 0.123456 - 1) = 1359.01...
    expect(fallbackPollDelay(1)).toBe(1359);
    expect(random).toHaveBeenCalledTimes(1);
  });
});
