// The segmentation settings panel alone on a page, over the fake native channel,
// with its store reachable from the test.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@/index.css";
import { createRoot } from "react-dom/client";
import { SegmentationSettingsPanel } from "@/features/segmentation/SegmentationSettingsPanel";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";

(window as unknown as { __segmentationSettings: unknown }).__segmentationSettings = useSegmentationSettingsStore;

createRoot(document.getElementById("root")!).render(
  <div className="rounded-lg border border-border bg-card p-5">
    <SegmentationSettingsPanel />
  </div>,
);
