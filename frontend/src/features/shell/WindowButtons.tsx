import { useEffect, useState } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import {
  closeWindow,
  isWindowMaximized,
  minimizeWindow,
  onWindowResized,
  toggleMaximizeWindow,
} from "@/native/shell";
import { isWindowsUserAgent } from "@/lib/platform";

/** The page's own window buttons, drawn only for a Windows user agent. */
export function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  const show = isWindowsUserAgent();

  useEffect(() => {
    if (!show) return;
    let unlisten: (() => void) | null = null;
    let gone = false;
    const refresh = () => {
      isWindowMaximized().then(
        (m) => !gone && setMaximized(Boolean(m)),
        () => {},
      );
    };
    refresh();
    onWindowResized(refresh).then(
      (u) => (gone ? u() : (unlisten = u)),
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [show]);

  if (!show) return null;
  const base = "flex h-8 w-[46px] items-center justify-center text-foreground/80 transition-colors duration-[120ms]";
  return (
    <div className="fixed right-0 top-0 z-[100] flex">
      <button type="button" aria-label="Minimize" className={`${base} hover:bg-accent`} onClick={() => void minimizeWindow()}>
        <Minus className="size-4" />
      </button>
      <button
        type="button"
        aria-label={maximized ? "Restore" : "Maximize"}
        className={`${base} hover:bg-accent`}
        onClick={() => void toggleMaximizeWindow()}
      >
        {maximized ? <Copy className="size-3.5" /> : <Square className="size-3.5" />}
      </button>
      <button
        type="button"
        aria-label="Close"
        className={`${base} hover:bg-[#c42b1c] hover:text-white`}
        onClick={() => void closeWindow()}
      >
        <X className="size-4" />
      </button>
    </div>
  );
}
