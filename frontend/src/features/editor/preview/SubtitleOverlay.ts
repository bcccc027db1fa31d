// Draws the cues visible at the clock's subtitle time over the preview as
// positioned text. The page is touched only when what would be drawn changes
// (a signature of every drawn field), and a node's text only when it differs.
import type { TextElement, TrackRecord } from "@/core/projectRecord";
import { displayCueText } from "@/core/subtitleStyle";
import type { SubtitleDisplayMode } from "@/stores/subtitleDisplayMode";
import type { Size } from "./previewSizes";

export interface SubtitleOverlayInputs {
  tracks: readonly TrackRecord[];
  time: number;
  getVisibleAt: (args: { trackIds: readonly string[]; time: number }) => TextElement[];
  canvasSize: Size;
  videoArea: Size;
  textOptions: { stripTrailingClausePunctuation: boolean };
  translationTrackIds: ReadonlySet<string>;
  displayMode: SubtitleDisplayMode;
}

/** The text tracks drawn in a display mode. */
export function visibleSubtitleTrackIds(
  tracks: readonly TrackRecord[],
  translationTrackIds: ReadonlySet<string>,
  mode: SubtitleDisplayMode,
): string[] {
  if (mode === "hidden") return [];
  const ids: string[] = [];
  for (const track of tracks) {
    if (track.type !== "text" || track.hidden) continue;
    const isTranslation = translationTrackIds.has(track.id);
    if (mode === "original" && isTranslation) continue;
    if (mode === "translation" && !isTranslation) continue;
    ids.push(track.id);
  }
  return ids;
}

const isBackground = (color: string | undefined) => !!color && color !== "transparent";
const two = (n: number) => n.toFixed(2);

function groupKey(cue: TextElement): string {
  if (cue.clauseGroupId !== undefined && cue.clauseGroupId !== null) return `g:${cue.clauseGroupId}`;
  if (cue.clauseGroupIndex !== undefined && cue.clauseGroupIndex !== null) return `g-idx:${cue.clauseGroupIndex}`;
  return `s:${cue.id}`;
}

export function overlaySignature(cues: readonly TextElement[], texts: readonly string[], videoArea: Size, canvasSize: Size): string {
  const parts = cues.map((c, i) =>
    [
      c.id,
      texts[i],
      c.color,
      c.fontSize,
      c.fontFamily,
      c.fontWeight,
      c.fontStyle,
      c.textAlign,
      c.backgroundColor,
      c.opacity,
      c.strokeColor ?? "",
      c.strokeWidth ?? 0,
      c.maxWidth ?? 90,
      c.transform.position.x,
      c.transform.position.y,
      c.transform.scale,
      c.transform.rotate,
    ].join("|"),
  );
  return (
    parts.join(",") +
    `|w:${two(videoArea.width)}|h:${two(videoArea.height)}|cw:${two(canvasSize.width)}|ch:${two(canvasSize.height)}`
  );
}

/**
 * The font list of a cue: its own font, then the fonts of the scripts the app offers
 * (the stylesheet's list), so that a text in a script its font lacks is still drawn.
 */
export function cueFontStack(family: string): string {
  const name = family.trim();
  // A single family name is quoted; a list (or a quoted name) is kept as given.
  const own = name === "" ? "" : /[,"']/.test(name) ? name : `"${name}"`;
  const fallback = `var(${SCRIPT_FALLBACK_VARIABLE}, sans-serif)`;
  return own ? `${own}, ${fallback}` : fallback;
}

/** The stylesheet's list of fallback fonts for every offered script, ending in sans-serif. */
export const SCRIPT_FALLBACK_VARIABLE = "--font-script-fallback";

export class SubtitleOverlay {
  private readonly cueNodes = new Map<string, HTMLDivElement>();
  private readonly plateNodes = new Map<string, HTMLDivElement>();
  private lastSignature: string | null = null;

  constructor(readonly container: HTMLElement) {}

  update(inputs: SubtitleOverlayInputs): void {
    const trackIds = visibleSubtitleTrackIds(inputs.tracks, inputs.translationTrackIds, inputs.displayMode);
    const cues = trackIds.length ? inputs.getVisibleAt({ trackIds, time: inputs.time }) : [];
    const texts = cues.map((c) => displayCueText(c.content, inputs.textOptions));
    const signature = overlaySignature(cues, texts, inputs.videoArea, inputs.canvasSize);
    if (signature === this.lastSignature) return;
    this.lastSignature = signature;
    this.redraw(cues, texts, inputs.videoArea, inputs.canvasSize);
  }

  /** Forgets what was drawn, so the next update draws again. */
  invalidate(): void {
    this.lastSignature = null;
  }

  dispose(): void {
    for (const node of this.cueNodes.values()) node.remove();
    for (const node of this.plateNodes.values()) node.remove();
    this.cueNodes.clear();
    this.plateNodes.clear();
    this.lastSignature = null;
  }

  private redraw(cues: readonly TextElement[], texts: readonly string[], videoArea: Size, canvasSize: Size): void {
    const visible = new Set(cues.map((c) => c.id));
    for (const [id, node] of this.cueNodes) {
      if (!visible.has(id)) {
        node.remove();
        this.cueNodes.delete(id);
      }
    }

    const groups = new Map<string, TextElement[]>();
    for (const cue of cues) {
      const key = groupKey(cue);
      const list = groups.get(key);
      if (list) list.push(cue);
      else groups.set(key, [cue]);
    }
    const plated = new Map<string, string>();
    for (const [key, list] of groups) {
      if (list.length < 2) continue;
      const withBackground = list.find((c) => isBackground(c.backgroundColor));
      if (withBackground) plated.set(key, withBackground.backgroundColor);
    }

    const sx = videoArea.width > 0 && canvasSize.width > 0 ? videoArea.width / canvasSize.width : 1;
    const sy = videoArea.height > 0 && canvasSize.height > 0 ? videoArea.height / canvasSize.height : 1;
    const fontFactor = videoArea.height > 0 ? videoArea.height / 1080 : null;

    cues.forEach((cue, i) => {
      let node = this.cueNodes.get(cue.id);
      if (!node) {
        node = document.createElement("div");
        node.dataset.cueId = cue.id;
        // Each paragraph takes its direction from its first strong character, as a
        // WebVTT player lays cues out (a Hebrew question ends at the left).
        node.dir = "auto";
        node.style.unicodeBidi = "plaintext";
        this.cueNodes.set(cue.id, node);
        this.container.appendChild(node);
      }
      const st = node.style;
      st.position = "absolute";
      st.left = "50%";
      st.top = "50%";
      st.transform =
        `translate(-50%, -50%) translate(${two(cue.transform.position.x * sx)}px, ${two(cue.transform.position.y * sy)}px) ` +
        `scale(${cue.transform.scale}) rotate(${cue.transform.rotate}deg)`;
      st.whiteSpace = "pre-wrap";
      st.textAlign = cue.textAlign;
      st.pointerEvents = "none";
      st.width = `${cue.maxWidth ?? 90}%`;
      st.padding = "4px 8px";
      st.zIndex = "1";
      st.boxSizing = "border-box";
      st.fontSize = `${fontFactor === null ? cue.fontSize : cue.fontSize * fontFactor}px`;
      st.fontFamily = cueFontStack(cue.fontFamily);
      st.color = cue.color;
      st.fontWeight = cue.fontWeight;
      st.fontStyle = cue.fontStyle;
      st.opacity = String(cue.opacity);
      st.lineHeight = "1.25";
      const strokeWidth = cue.strokeWidth ?? 0;
      if (strokeWidth > 0 && cue.strokeColor) {
        const w = 2 * strokeWidth * (fontFactor ?? 1);
        st.setProperty("-webkit-text-stroke", `${w}px ${cue.strokeColor}`);
        st.setProperty("paint-order", "stroke fill");
      } else {
        st.removeProperty("-webkit-text-stroke");
        st.removeProperty("paint-order");
      }
      const ownBackground = isBackground(cue.backgroundColor) && !plated.has(groupKey(cue));
      st.backgroundColor = ownBackground ? cue.backgroundColor : "transparent";
      const text = texts[i] ?? "";
      if (node.textContent !== text) node.textContent = text;
    });

    this.drawPlates(groups, plated);
  }

  private drawPlates(groups: Map<string, TextElement[]>, plated: Map<string, string>): void {
    for (const [key, node] of this.plateNodes) {
      if (!plated.has(key)) {
        node.remove();
        this.plateNodes.delete(key);
      }
    }
    if (plated.size === 0) return;
    const origin = this.container.getBoundingClientRect();
    for (const [key, color] of plated) {
      let left = Infinity;
      let top = Infinity;
      let right = -Infinity;
      let bottom = -Infinity;
      for (const cue of groups.get(key) ?? []) {
        const rect = this.cueNodes.get(cue.id)?.getBoundingClientRect();
        if (!rect) continue;
        left = Math.min(left, rect.left);
        top = Math.min(top, rect.top);
        right = Math.max(right, rect.right);
        bottom = Math.max(bottom, rect.bottom);
      }
      if (!Number.isFinite(left)) continue;
      let plate = this.plateNodes.get(key);
      if (!plate) {
        plate = document.createElement("div");
        plate.dataset.plate = key;
        this.plateNodes.set(key, plate);
      }
      const st = plate.style;
      st.position = "absolute";
      st.left = `${two(left - origin.left)}px`;
      st.top = `${two(top - origin.top)}px`;
      st.width = `${two(right - left)}px`;
      st.height = `${two(bottom - top)}px`;
      st.backgroundColor = color;
      st.pointerEvents = "none";
      st.zIndex = "0";
      if (this.container.firstChild !== plate) this.container.insertBefore(plate, this.container.firstChild);
    }
  }
}
