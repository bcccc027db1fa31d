// Tooltips drawn by the page from the elements' title attributes, one at a time. A
// tooltip belongs to the element it describes: it goes when the pointer leaves that
// element, a button is pressed, a key is typed, something scrolls, the window loses
// focus, or the element or its title goes away. (The shell turns the webview's own
// tooltips off: WebKit keeps one up after the element under a resting pointer has
// gone, until the pointer moves again, so "Exit project" stayed over the projects page.)
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";

/** How long the pointer rests on an element before its tooltip shows. */
export const TOOLTIP_DELAY_MS = 600;
/** Room between the element and its tooltip, and between a tooltip and the window's edge. */
const GAP_PX = 6;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The element whose title a pointer over `target` shows: the nearest one with a title that is not blank. */
export function titledElement(target: EventTarget | null): Element | null {
  let el = target instanceof Element ? target : null;
  for (; el; el = el.parentElement) {
    const title = el.getAttribute("title");
    if (title !== null && title.trim() !== "") return el;
  }
  return null;
}

/**
 * Where a tooltip of `size` goes for an element at `anchor` in a viewport: centred
 * under the element, above it when there is no room below, and kept inside the
 * viewport.
 */
export function placeTooltip(anchor: Box, size: { width: number; height: number }, viewport: { width: number; height: number }): { left: number; top: number } {
  const maxLeft = Math.max(GAP_PX, viewport.width - size.width - GAP_PX);
  const left = Math.min(maxLeft, Math.max(GAP_PX, anchor.left + anchor.width / 2 - size.width / 2));
  const below = anchor.top + anchor.height + GAP_PX;
  const above = anchor.top - GAP_PX - size.height;
  const top = below + size.height + GAP_PX <= viewport.height || above < GAP_PX ? below : above;
  return { left, top };
}

/** Shows the tooltips of the whole page; mounted once, at the application's root. */
export function TitleTooltips() {
  const [shown, setShown] = useState<{ text: string; anchor: Element } | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const bubble = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let anchor: Element | null = null;
    let timer: number | undefined;
    let watcher: MutationObserver | null = null;

    const hide = () => {
      window.clearTimeout(timer);
      timer = undefined;
      anchor = null;
      watcher?.disconnect();
      watcher = null;
      setShown(null);
    };
    const show = (el: Element) => {
      timer = undefined;
      const text = el.getAttribute("title")?.trim();
      if (!el.isConnected || anchor !== el || !text) return hide();
      setShown({ text, anchor: el });
      // While it shows, the tooltip follows its element's title and goes with the element.
      watcher = new MutationObserver(() => {
        const now = el.getAttribute("title")?.trim();
        if (!el.isConnected || !now) return hide();
        setShown((s) => (s && s.text !== now ? { ...s, text: now } : s));
      });
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });
    };
    const over = (e: PointerEvent) => {
      if (e.pointerType !== "mouse") return;
      const el = titledElement(e.target);
      if (el === anchor) return;
      hide();
      if (!el) return;
      anchor = el;
      timer = window.setTimeout(() => show(el), TOOLTIP_DELAY_MS);
    };
    const out = (e: PointerEvent) => {
      if (!anchor) return;
      if (e.relatedTarget instanceof Node && anchor.contains(e.relatedTarget)) return;
      hide();
    };
    const ends = ["pointerdown", "keydown", "wheel", "scroll"] as const;
    document.addEventListener("pointerover", over, true);
    document.addEventListener("pointerout", out, true);
    for (const type of ends) document.addEventListener(type, hide, true);
    window.addEventListener("blur", hide);
    return () => {
      document.removeEventListener("pointerover", over, true);
      document.removeEventListener("pointerout", out, true);
      for (const type of ends) document.removeEventListener(type, hide, true);
      window.removeEventListener("blur", hide);
      hide();
    };
  }, []);

  useLayoutEffect(() => {
    const el = bubble.current;
    if (!shown || !el) {
      setPosition(null);
      return;
    }
    const r = shown.anchor.getBoundingClientRect();
    setPosition(
      placeTooltip({ left: r.left, top: r.top, width: r.width, height: r.height }, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }),
    );
  }, [shown]);

  if (!shown) return null;
  return createPortal(
    <div
      ref={bubble}
      role="tooltip"
      data-testid="tooltip"
      className="pointer-events-none fixed z-[1000] max-w-xs rounded-md border border-border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md"
      style={position ? { left: position.left, top: position.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
