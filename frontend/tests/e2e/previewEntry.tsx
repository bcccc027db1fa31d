// The editor core and the preview panel for the application's page, for the
// end-to-end tests and the playback benchmark: `mount()` puts the panel over the
// page in a box of the given size (1024 × 640 unless told), with the editor's keys,
// and with `cueList` the cue list in a box of its own at its right.
import { createRoot, type Root } from "react-dom/client";
import { appServices } from "@/app/composition";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { PreviewPanel } from "@/features/editor/preview/PreviewPanel";
import { CueListPanel } from "@/features/editor/captions/CueListPanel";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { installEditorActionHandlers } from "@/services/shortcuts/actions";
import { installShortcutKeyHandler } from "@/services/shortcuts/keyHandler";
import { getMpvController } from "@/services/playback/MpvController";

const { editor } = appServices();
let root: Root | null = null;
let offActions: (() => void) | null = null;

function mount({ width = 1024, height = 640, cueList = false }: { width?: number; height?: number; cueList?: boolean } = {}) {
  unmount();
  const host = document.createElement("div");
  host.id = "preview-host";
  host.style.cssText = `position:fixed;left:0;top:0;width:${width + (cueList ? 400 : 0)}px;height:${height}px;z-index:1000;background:#111;display:flex`;
  document.body.appendChild(host);
  const offKeys = installShortcutKeyHandler();
  const offHandlers = installEditorActionHandlers(editor);
  offActions = () => {
    offKeys();
    offHandlers();
  };
  root = createRoot(host);
  root.render(
    <>
      <div style={{ width, height, flex: "none" }}>
        <PreviewPanel editor={editor} />
      </div>
      {cueList && (
        <div className="bg-background text-foreground" style={{ width: 400, height, flex: "none" }}>
          <CueListPanel editor={editor} />
        </div>
      )}
    </>,
  );
}

function unmount() {
  root?.unmount();
  root = null;
  offActions?.();
  offActions = null;
  document.getElementById("preview-host")?.remove();
}

Object.assign(window, {
  __TESSALINE_EDITOR__: editor,
  __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults,
  __TESSALINE_PREVIEW__: { mount, unmount, controller: getMpvController(), jobs: useSubtitleJobStore },
});
