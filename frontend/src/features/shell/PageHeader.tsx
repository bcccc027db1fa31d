import type { MouseEvent, ReactNode } from "react";
import { internalToggleMaximize, startDragging } from "@/native/shell";
import { isMacPlatform, isWindowsPlatform } from "@/lib/platform";
import { cn } from "@/lib/cn";

/** Pressing the primary button drags the window; a double-click toggles maximise. */
export function onDragRegionMouseDown(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  if (event.detail === 2) void internalToggleMaximize().catch(() => {});
  else void startDragging().catch(() => {});
}

/**
 * A page header that doubles as the window's title bar: 48 px high, controls on the
 * bottom edge, the empty middle a drag region.
 */
export function PageHeader({ left, right, className }: { left?: ReactNode; right?: ReactNode; className?: string }) {
  return (
    <header className={cn("flex h-12 shrink-0 items-end px-3 pb-1", className)}>
      <div className={cn("flex items-center gap-2", isMacPlatform() && "pl-[80px]")}>{left}</div>
      <div className="h-full flex-1 self-stretch" data-drag-region onMouseDown={onDragRegionMouseDown} />
      <div className={cn("flex items-center gap-2", isWindowsPlatform() && "pr-[144px]")}>{right}</div>
    </header>
  );
}
