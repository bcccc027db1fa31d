// The short sound played when a job's subtitles are in place. It goes through
// the audio engine: the page's media elements cannot load from the embedded scheme.
export const FINISH_SOUND_URL = "/finish_sound.mp3";

let context: AudioContext | null = null;
let decoded: Promise<AudioBuffer> | null = null;

export async function playFinishSound(): Promise<void> {
  const Context = globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!Context) throw new Error("Audio playback is not available");
  context ??= new Context();
  decoded ??= fetch(FINISH_SOUND_URL)
    .then((response) => {
      if (!response.ok) throw new Error(`The finish sound could not be loaded (${response.status})`);
      return response.arrayBuffer();
    })
    .then((bytes) => context!.decodeAudioData(bytes));
  let buffer: AudioBuffer;
  try {
    buffer = await decoded;
  } catch (error) {
    decoded = null;
    throw error;
  }
  if (context.state === "suspended") await context.resume().catch(() => undefined);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.start();
}
