// Decoded audio of one source file, as a sequence of buffers from a media time on.
// Through the decoder library where the page has an audio decoder; otherwise the
// page's audio engine decodes the whole file once and it is handed out in slices.

export interface TimedAudioBuffer {
  buffer: AudioBuffer;
  /** Media time of the buffer's first sample, in seconds. */
  timestamp: number;
}

export interface AudioSourceSink {
  /** Buffers in presentation order from the one holding `startTimestamp`; `return()` ends it early. */
  buffers(startTimestamp: number): AsyncGenerator<TimedAudioBuffer, void, unknown>;
}

export interface DisposableInput {
  dispose(): void;
}

export interface CreatedSink {
  sink: AudioSourceSink;
  input: DisposableInput;
}

export type AudioSinkFactory = (file: File, context: BaseAudioContext) => Promise<CreatedSink | null>;

const SLICE_SECONDS = 1;

/** A whole decoded file handed out in one-second slices. */
export class DecodedAudioSink implements AudioSourceSink {
  constructor(
    private readonly decoded: AudioBuffer,
    private readonly context: Pick<BaseAudioContext, "createBuffer">,
  ) {}

  async *buffers(startTimestamp: number): AsyncGenerator<TimedAudioBuffer, void, unknown> {
    const { decoded } = this;
    const rate = decoded.sampleRate;
    const sliceFrames = Math.max(1, Math.round(SLICE_SECONDS * rate));
    let frame = Math.max(0, Math.floor((Math.max(0, startTimestamp) * rate) / sliceFrames) * sliceFrames);
    while (frame < decoded.length) {
      const frames = Math.min(sliceFrames, decoded.length - frame);
      const slice = this.context.createBuffer(decoded.numberOfChannels, frames, rate);
      for (let ch = 0; ch < decoded.numberOfChannels; ch++) {
        slice.copyToChannel(decoded.getChannelData(ch).subarray(frame, frame + frames), ch);
      }
      yield { buffer: slice, timestamp: frame / rate };
      frame += frames;
    }
  }
}

/** One sink over a file: the decoder library's, else the page's own decoding. */
export const createAudioSink: AudioSinkFactory = async (file, context) => {
  if (typeof AudioDecoder !== "undefined") {
    const { ALL_FORMATS, AudioBufferSink, BlobSource, Input } = await import("mediabunny");
    const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(file) });
    try {
      const track = await input.getPrimaryAudioTrack();
      if (!track) {
        input.dispose();
        return null;
      }
      if (await track.canDecode()) {
        const sink = new AudioBufferSink(track);
        return {
          sink: {
            async *buffers(startTimestamp: number) {
              for await (const wrapped of sink.buffers(startTimestamp)) {
                yield { buffer: wrapped.buffer, timestamp: wrapped.timestamp };
              }
            },
          },
          input,
        };
      }
      input.dispose();
    } catch (error) {
      input.dispose();
      throw error;
    }
  }
  const decoded = await context.decodeAudioData(await file.arrayBuffer());
  return { sink: new DecodedAudioSink(decoded, context), input: { dispose() {} } };
};
