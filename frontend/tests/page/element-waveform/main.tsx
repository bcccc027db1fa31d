// Waveform strips alone on a page, in element boxes of a scrolling track row, over
// the fake native channel: each item's window bytes are scripted by the test.
import "@/index.css";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { useState } from "react";
import type { MediaAsset } from "@/core/mediaRecord";
import { ElementWaveform } from "@/features/editor/timeline/ElementWaveform";
import { SubtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import { WaveformService } from "@/services/WaveformService";

type Fake = { answer(cmd: string, value: unknown): void };
const fake = (window as unknown as { __TESSALINE_FAKE__: Fake }).__TESSALINE_FAKE__;

export interface StripConfig {
  id: string;
  /** Box position and width in the row, px. */
  left: number;
  width: number;
  trimStart: number;
  duration: number;
  waveformStatus?: MediaAsset["waveformStatus"];
  sourceStatus?: MediaAsset["sourceStatus"];
  /** What read_waveform_window answers: a ramp of n bytes, nothing, or a failure. */
  bytes: { ramp: number } | "empty" | "fail";
}

let configs: StripConfig[] = [];
// While held, reads wait for `releaseReads`.
let held: (() => void)[] | null = null;
fake.answer("read_waveform_window", async (args: { mediaId: string }) => {
  if (held) await new Promise<void>((go) => held!.push(go));
  const c = configs.find((x) => x.id === args.mediaId);
  if (!c || c.bytes === "fail") return Promise.reject("waveform file missing");
  if (c.bytes === "empty") return [];
  const n = c.bytes.ramp;
  return Array.from({ length: n }, (_, i) => Math.round((255 * (i + 1)) / n));
});
fake.answer("generate_waveform", () => new Promise(() => {}));

let root: Root | null = null;
const service = new WaveformService(() => null);
const artifacts = new SubtitleMediaArtifacts();
artifacts.setWaveformGateway(service);

function mount(next: StripConfig[], viewportWidth = 600) {
  configs = next;
  const host = document.getElementById("root")!;
  root?.unmount();
  root = createRoot(host);
  const App = () => {
    const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
    return (
      <div
        ref={setViewport}
        data-testid="viewport"
        style={{ width: viewportWidth, overflowX: "auto", position: "relative" }}
      >
        <div style={{ position: "relative", width: 4000, height: 40 * next.length }}>
          {next.map((c, i) => (
            <div key={c.id} style={{ position: "relative", height: 40 }}>
              <div
                data-testid={`box-${c.id}`}
                style={{ position: "absolute", left: c.left, width: c.width, top: 0, height: 35, background: "#1e293b" }}
              >
                {viewport ? (
                  <ElementWaveform
                    projectId="p1"
                    element={{ trimStart: c.trimStart, duration: c.duration }}
                    mediaAsset={
                      {
                        id: c.id,
                        name: `${c.id}.wav`,
                        type: "audio",
                        sourcePath: `/media/${c.id}.wav`,
                        sourceStatus: c.sourceStatus ?? "resolved",
                        waveformStatus: c.waveformStatus,
                        file: new File([], `${c.id}.wav`),
                      } as MediaAsset
                    }
                    viewport={viewport}
                    service={service}
                    artifacts={artifacts}
                  />
                ) : null}
              </div>
              <span style={{ display: "none" }}>{i}</span>
            </div>
          ))}
        </div>
      </div>
    );
  };
  flushSync(() => root!.render(<App />));
}

declare global {
  interface Window {
    __wave: { mount: typeof mount; service: WaveformService; progress: typeof progress; holdReads(): void; releaseReads(): void };
  }
}

/** Changes what an item's window reads answer, then reports progress as the native side would. */
async function progress(id: string, bytes: StripConfig["bytes"], event: { readyUntilSec: number; status: string }) {
  await service.init();
  const c = configs.find((x) => x.id === id);
  if (c) c.bytes = bytes;
  (fake as unknown as { emit(e: string, p: unknown): number }).emit("waveform_progress", { mediaId: id, ...event });
}

window.__wave = {
  mount,
  service,
  progress,
  holdReads: () => {
    held ??= [];
  },
  releaseReads: () => {
    const waiting = held ?? [];
    held = null;
    for (const go of waiting) go();
  },
};
