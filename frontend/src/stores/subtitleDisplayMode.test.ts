import { describe, expect, it } from "vitest";
import { nextSubtitleDisplayMode, useSubtitleDisplayModeStore, type SubtitleDisplayMode } from "./subtitleDisplayMode";

describe("subtitle display mode", () => {
  it.each<[boolean, SubtitleDisplayMode[]]>([
    [false, ["both", "original", "hidden", "original"]],
    [true, ["both", "original", "translation", "both"]],
  ])("cycles with a translation track: %s", (hasTranslation, ring) => {
    const store = useSubtitleDisplayModeStore;
    store.getState().setMode("both");
    const seen = [store.getState().mode];
    for (let i = 1; i < ring.length; i++) {
      store.getState().cycle(hasTranslation);
      seen.push(store.getState().mode);
    }
    expect(seen).toEqual(ring);
  });

  it("sends a mode outside the ring to original", () => {
    expect(nextSubtitleDisplayMode("hidden", true)).toBe("original");
    expect(nextSubtitleDisplayMode("translation", false)).toBe("original");
  });
});
