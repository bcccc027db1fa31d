// The timeline's context menus: Mute/Unmute on an element with sound (with the key of
// its action), and on a track's label Show/Hide or Mute/Unmute, and Delete track.
import { useEffect, useState } from "react";
import type { EditorCore } from "@/core/EditorCore";
import type { ElementRecord, TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { editorActionBus } from "@/lib/editorActionBus";
import { useBoundKey } from "@/services/shortcuts/keybindingsStore";
import { elementHasSound } from "./ElementBox";

interface MenuState {
  x: number;
  y: number;
  items: { label: string; onSelect: () => void }[];
}

export interface TimelineMenus {
  /** The open menu, or null. */
  menu: MenuState | null;
  close: () => void;
  /** Opens an element's menu (on the tracks area). */
  onTracksContextMenu: (event: React.MouseEvent) => void;
  /** Opens a track's menu (on its label). */
  onTrackLabelMenu: (event: React.MouseEvent, track: TrackRecord) => void;
}

/** The menu open on the timeline; a press outside it or Escape closes it. */
export function useTimelineMenus({
  editor,
  tracks,
  assetOf,
}: {
  editor: EditorCore;
  tracks: TrackRecord[];
  assetOf: (element: ElementRecord) => MediaAsset | undefined;
}): TimelineMenus {
  const [menu, setMenu] = useState<MenuState | null>(null);
  const muteKey = useBoundKey("toggle-elements-muted-selected");

  const onTracksContextMenu = (event: React.MouseEvent) => {
    event.preventDefault();
    const boxEl = (event.target as HTMLElement).closest<HTMLElement>("[data-element-id]");
    if (!boxEl) return;
    const track = tracks.find((t) => t.id === boxEl.dataset.trackId);
    const element = track?.elements.find((e) => e.id === boxEl.dataset.elementId);
    if (!track || !element || !elementHasSound(element, assetOf(element))) return;
    const muted = "muted" in element && element.muted;
    const label = `${muted ? "Unmute" : "Mute"}${muteKey ? `  ${muteKey.toUpperCase()}` : ""}`;
    setMenu({
      x: event.clientX,
      y: event.clientY,
      items: [{ label, onSelect: () => editorActionBus.dispatch("toggle-elements-muted-selected", undefined, "menu") }],
    });
  };

  const onTrackLabelMenu = (event: React.MouseEvent, track: TrackRecord) => {
    event.preventDefault();
    const items: MenuState["items"] = [];
    if (track.type === "text") {
      items.push({ label: track.hidden ? "Show track" : "Hide track", onSelect: () => editor.timeline.toggleTrackVisibility({ trackId: track.id }) });
    } else {
      items.push({ label: track.muted ? "Unmute track" : "Mute track", onSelect: () => editor.timeline.toggleTrackMute({ trackId: track.id }) });
    }
    items.push({ label: "Delete track", onSelect: () => editor.timeline.removeTrack({ trackId: track.id }) });
    setMenu({ x: event.clientX, y: event.clientY, items });
  };

  useEffect(() => {
    if (!menu) return;
    const close = (e: PointerEvent) => {
      if (!(e.target as HTMLElement).closest?.("[data-timeline-menu]")) setMenu(null);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setMenu(null);
    window.addEventListener("pointerdown", close, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  return { menu, close: () => setMenu(null), onTracksContextMenu, onTrackLabelMenu };
}

export function TimelineMenu({ menu, onClose }: { menu: MenuState; onClose: () => void }) {
  return (
    <div
      data-timeline-menu
      role="menu"
      className="fixed z-50 min-w-36 rounded-md border border-[var(--border)] bg-[var(--popover)] p-1 shadow-md"
      style={{ left: menu.x, top: menu.y }}
    >
      {menu.items.map((item) => (
        <button
          key={item.label}
          role="menuitem"
          className="block w-full rounded px-2 py-1 text-left whitespace-pre hover:bg-[var(--popover-hover)]"
          onClick={() => {
            onClose();
            item.onSelect();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
