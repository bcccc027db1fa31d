// Decoded sound of one source file, as a sequence of buffers from a media time on.
// The native side decodes (the FFmpeg libraries behind decode_audio_range: every
// format the import accepts) and answers planar float samples at the page's rate, a
// short range per call; consecutive calls on a file go on with one decoder there, so
// the buffers join sample for sample.
import { decodeAudioRange } from "@/native/commands";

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

/** A sink over the local file at `path`, decoding for `context`. */
export type AudioSinkFactory = (path: string, context: BaseAudioContext) => Promise<CreatedSink | null>;

/** What one decode_audio_range answer holds. */
export interface DecodedAudioRange {
  sampleRate: number;
  /** 1 or 2. */
  channels: number;
  frames: number;
  /** The stream ends with these frames. */
  ended: boolean;
  /** Media time of the first frame (s); with no frame, where the next range goes on. */
  startTime: number;
  /** Samples of one channel. */
  channel(index: number): Float32Array<ArrayBuffer>;
}

const HEADER_BYTES = 24;
const END_OF_STREAM = 1;
/** Seconds of sound asked for per call. */
export const RANGE_SECONDS = 0.5;

/** Reads the answer's layout: u32 rate, u32 channels, u32 frames, u32 flags, f64 start, then planar f32. */
export function parseDecodedAudioRange(answer: Uint8Array): DecodedAudioRange {
  if (answer.byteLength < HEADER_BYTES) throw new Error(`Decoded audio answer too short: ${answer.byteLength} bytes`);
  // Float32Array views need a 4-byte aligned start.
  const bytes = answer.byteOffset % 4 === 0 && answer.buffer instanceof ArrayBuffer ? answer : answer.slice();
  const buffer = bytes.buffer as ArrayBuffer;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const sampleRate = view.getUint32(0, true);
  const channels = view.getUint32(4, true);
  const frames = view.getUint32(8, true);
  const flags = view.getUint32(12, true);
  const startTime = view.getFloat64(16, true);
  if (bytes.byteLength !== HEADER_BYTES + channels * frames * 4) {
    throw new Error(`Decoded audio answer of ${bytes.byteLength} bytes does not hold ${channels} x ${frames} samples`);
  }
  return {
    sampleRate,
    channels,
    frames,
    ended: (flags & END_OF_STREAM) !== 0,
    startTime,
    channel: (index) => new Float32Array(buffer, bytes.byteOffset + HEADER_BYTES + index * frames * 4, frames),
  };
}

export type DecodeRange = (path: string, startTime: number, endTime: number, sampleRate: number) => Promise<Uint8Array>;

/** Buffers of a local file decoded by the native side, RANGE_SECONDS per call. */
export class NativeAudioSink implements AudioSourceSink {
  constructor(
    private readonly path: string,
    private readonly context: Pick<BaseAudioContext, "createBuffer" | "sampleRate">,
    private readonly decode: DecodeRange = decodeAudioRange,
  ) {}

  /** The first range at `time` (checks that the file opens and holds sound). */
  async read(time: number): Promise<DecodedAudioRange> {
    const { path, context } = this;
    return parseDecodedAudioRange(await this.decode(path, time, time + RANGE_SECONDS, context.sampleRate));
  }

  async *buffers(startTimestamp: number): AsyncGenerator<TimedAudioBuffer, void, unknown> {
    let at = Math.max(0, startTimestamp);
    for (;;) {
      const range = await this.read(at);
      if (range.frames > 0) {
        const buffer = this.context.createBuffer(range.channels, range.frames, range.sampleRate);
        for (let c = 0; c < range.channels; c++) buffer.copyToChannel(range.channel(c), c);
        yield { buffer, timestamp: range.startTime };
      }
      if (range.ended) return;
      const next = range.startTime + range.frames / range.sampleRate;
      // Never ask for the same range twice.
      at = next > at ? next : at + RANGE_SECONDS;
    }
  }
}

/** One sink over a local file; fails (with the native side's text) when it holds no sound it can decode. */
export const createAudioSink: AudioSinkFactory = async (path, context) => {
  const sink = new NativeAudioSink(path, context);
  await sink.read(0);
  return { sink, input: { dispose() {} } };
};
