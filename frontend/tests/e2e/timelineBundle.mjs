// The timeline panel as one script for the application's page (built from the
// front-end's sources once per run; see timelineEntry.tsx for what it exposes).
import { pageScript } from "./pageBundle.mjs";

export function timelineScript() {
  return pageScript("timelineEntry.tsx", "TessalineTimeline");
}
