// The playback clock as far as the editor core needs it: pausing and seeking
// around project changes. The player itself drives it.
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";

export class PlaybackManager extends ChangeNotifier {
  private isPlaying = false;
  private currentTime = 0;

  constructor(readonly editor: EditorCore) {
    super();
  }

  getIsPlaying(): boolean {
    return this.isPlaying;
  }

  getCurrentTime(): number {
    return this.currentTime;
  }

  pause(): void {
    if (!this.isPlaying) return;
    this.isPlaying = false;
    this.notify();
  }

  seek({ time }: { time: number }): void {
    this.currentTime = Number.isFinite(time) ? Math.max(0, time) : 0;
    this.notify();
  }
}
