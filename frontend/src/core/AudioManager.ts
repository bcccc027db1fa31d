// The audio mixer's place in the editor core; the mixer follows the playback clock.
import type { EditorCore } from "./EditorCore";

export class AudioManager {
  constructor(readonly editor: EditorCore) {}

  pause(): void {}

  seek(_args: { time: number }): void {}
}
