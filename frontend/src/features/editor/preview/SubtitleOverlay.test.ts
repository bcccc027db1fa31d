import { describe, expect, it } from "vitest";
import type { TextElement, TrackRecord } from "@/core/projectRecord";
import { cue } from "@/test/testEditor";
import { SubtitleOverlay, cueFontStack, visibleSubtitleTrackIds, type SubtitleOverlayInputs } from "./SubtitleOverlay";

const text = (id: string, elements: TextElement[], hidden = false): TrackRecord => ({ id, name: id, type: "text", hidden, elements });

function inputsFor(cues: TextElement[], extra: Partial<SubtitleOverlayInputs> = {}): SubtitleOverlayInputs {
  return {
    tracks: [text("src", cues)],
    time: 1,
    getVisibleAt: ({ time }) => cues.filter((c) => c.startTime <= time && time < c.startTime + c.duration),
    canvasSize: { width: 1920, height: 1080 },
    videoArea: { width: 960, height: 540 },
    textOptions: { stripTrailingClausePunctuation: true },
    translationTrackIds: new Set(),
    displayMode: "both",
    ...extra,
  };
}

async function countMutations(container: HTMLElement, run: () => void): Promise<number> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((r) => records.push(...r));
  observer.observe(container, { subtree: true, childList: true, attributes: true, characterData: true });
  run();
  await Promise.resolve();
  records.push(...observer.takeRecords());
  observer.disconnect();
  return records.length;
}

describe("subtitle overlay", () => {
  it("touches the page only when what it draws changes", async () => {
    const container = document.createElement("div");
    document.body.appendChild(container);
    const overlay = new SubtitleOverlay(container);
    let cues = [cue("a", 0, 2, { content: "Hello," }), cue("b", 0, 5, { content: "World" })];
    expect(await countMutations(container, () => overlay.update(inputsFor(cues)))).toBeGreaterThan(0);
    expect(container.querySelector('[data-cue-id="a"]')!.textContent).toBe("Hello");
    // Sixty clock notifications with the same cues on screen: nothing written.
    expect(
      await countMutations(container, () => {
        for (let i = 0; i < 60; i++) overlay.update(inputsFor(cues, { time: 1 + i / 100 }));
      }),
    ).toBe(0);
    // A size below two decimals is the same signature.
    expect(await countMutations(container, () => overlay.update(inputsFor(cues, { videoArea: { width: 960.001, height: 540 } })))).toBe(0);
    // One cue leaves: its node goes, the other's text stays untouched.
    const b = container.querySelector('[data-cue-id="b"]')!;
    const changed = await countMutations(container, () => overlay.update(inputsFor(cues, { time: 3 })));
    expect(changed).toBeGreaterThan(0);
    expect(container.querySelector('[data-cue-id="a"]')).toBeNull();
    expect(container.querySelector('[data-cue-id="b"]')).toBe(b);
    // A text edit changes that text only.
    cues = [cues[0]!, { ...cues[1]!, content: "World!" }];
    overlay.update(inputsFor(cues, { time: 3 }));
    expect(b.textContent).toBe("World!");
  });

  it("draws by display mode and leaves hidden tracks out", () => {
    const tracks = [text("src", []), text("tr", []), text("notes", [], true)];
    const tr = new Set(["tr"]);
    expect(visibleSubtitleTrackIds(tracks, tr, "both")).toEqual(["src", "tr"]);
    expect(visibleSubtitleTrackIds(tracks, tr, "original")).toEqual(["src"]);
    expect(visibleSubtitleTrackIds(tracks, tr, "translation")).toEqual(["tr"]);
    expect(visibleSubtitleTrackIds(tracks, tr, "hidden")).toEqual([]);
  });

  it("sizes fonts and outlines by the video area's height and keeps a single cue's own background", () => {
    const container = document.createElement("div");
    const overlay = new SubtitleOverlay(container);
    overlay.update(
      inputsFor([cue("a", 0, 2, { fontSize: 72, strokeWidth: 3, strokeColor: "#000000", backgroundColor: "rgb(255, 0, 0)" })]),
    );
    const node = container.querySelector('[data-cue-id="a"]') as HTMLElement;
    expect(node.style.fontSize).toBe("36px");
    expect(node.style.getPropertyValue("-webkit-text-stroke")).toBe("3px #000000");
    expect(node.style.backgroundColor).toBe("rgb(255, 0, 0)");
    expect(container.querySelector("[data-plate]")).toBeNull();
  });
});

describe("cueFontStack", () => {
  const fallback = "var(--font-script-fallback, sans-serif)";
  it.each([
    ["Arial", `"Arial", ${fallback}`],
    ["Times New Roman", `"Times New Roman", ${fallback}`],
    // A name that is no CSS identifier unquoted still names its font.
    ["3Dumb", `"3Dumb", ${fallback}`],
    ['"Open Sans", serif', `"Open Sans", serif, ${fallback}`],
    ["  ", fallback],
  ])("%j draws in its own font, then in the scripts' fonts", (family, stack) => {
    expect(cueFontStack(family)).toBe(stack);
  });
});
