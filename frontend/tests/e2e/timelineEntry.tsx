// The editor core and the timeline panel for the application's page, with the
// editor's key handler and action handlers: `mount()` puts the panel over the page.
import { createRoot, type Root } from "react-dom/client";
import { appServices } from "@/app/composition";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { TimelinePanel } from "@/features/editor/timeline/TimelinePanel";
import { useSnappingStore } from "@/stores/snappingStore";
import { useSubtitleDisplayModeStore } from "@/stores/subtitleDisplayMode";
import { useEditorShortcuts } from "@/services/shortcuts/useEditorShortcuts";
import { subtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";

const { editor, waveform: waveformService } = appServices();
let root: Root | null = null;

function Host() {
  useEditorShortcuts(editor);
  return <TimelinePanel editor={editor} />;
}

/** Puts the panel over the bottom of the page, `height` px high (320 unless given). */
function mount({ height = 320 }: { height?: number } = {}) {
  root?.unmount();
  // The strips ask for their waveforms as the editor page lets them.
  subtitleMediaArtifacts.setEditorGateway(() => editor);
  subtitleMediaArtifacts.setWaveformGateway(waveformService);
  void waveformService.init();
  document.getElementById("timeline-host")?.remove();
  const host = document.createElement("div");
  host.id = "timeline-host";
  host.style.cssText = `position:fixed;left:0;right:0;bottom:0;height:${height}px;z-index:1000;background:var(--background)`;
  document.body.appendChild(host);
  root = createRoot(host);
  root.render(<Host />);
}

Object.assign(window, {
  __TESSALINE_EDITOR__: editor,
  __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults,
  __TESSALINE_TIMELINE__: { mount, snapping: useSnappingStore, displayMode: useSubtitleDisplayModeStore },
});
