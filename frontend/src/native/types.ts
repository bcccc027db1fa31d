// Wire types of the native commands, as the front-end relies on them.

export type TimedTokenType = "word" | "spacing" | "punctuation";

export interface TimedTokenInput {
  token: string;
  type: TimedTokenType;
  start: number;
  end: number;
  speakerId?: string;
  confidence?: number;
  rawType?: string;
}

export interface SegmentationConfigInput {
  sourceLanguage?: string;
  maxLines?: number;
  maxCharsPerLine?: number;
}

export interface SubtitleBlockOutput {
  lines: string[];
  startTime: number;
  endTime: number;
  sentenceIndex: number;
  clauseGroupIndex: number;
  clauseGroupId: string;
}

/**
 * A cue as the engine's cue commands take and answer it. A front-end cue's
 * `strokeColor`, `strokeWidth` and `maxWidth` are not part of it: the engine
 * ignores them on input and never answers them.
 */
export interface TextElementInput {
  id: string;
  name: string;
  type: "text";
  duration: number;
  startTime: number;
  trimStart: number;
  trimEnd: number;
  content: string;
  fontSize: number;
  fontFamily: string;
  color: string;
  backgroundColor: string;
  textAlign: string;
  fontWeight: string;
  fontStyle: string;
  textDecoration: string;
  transform: { scale: number; position: { x: number; y: number }; rotate: number };
  opacity: number;
  sentenceIndex: number | null;
  clauseGroupIndex: number | null;
  clauseGroupId: string | null;
}

export type CueEditReason =
  | "cue_not_found"
  | "prev_cue_not_found"
  | "next_cue_not_found"
  | "insufficient_duration"
  | "boundary_caret"
  | "invalid_caret"
  | "whole_cue_selection"
  | "invalid_direction"
  | "invalid_timeline_end";

export interface SubtitleCueEditResultOutput {
  ok: boolean;
  elements: TextElementInput[];
  nextSelectedElementId: string | null;
  reason: CueEditReason | null;
}

export interface SubtitleCueCapabilities {
  canMergeDown: boolean;
  canAddLine: boolean;
}

export interface ResolvedSourceMedia {
  sourcePath: string;
  size: number;
  lastModified: number;
}

export interface MediaFingerprint {
  fingerprint: string;
}

export interface PreprocessedAudio {
  audioFilePath: string;
  audioDurationMs: number;
  audioSha256: string;
  audioSizeBytes: number;
}

export interface AudioChunkInfo {
  index: number;
  filePath: string;
  sha256: string;
  durationMs: number;
  startOffsetMs: number;
  sizeBytes: number;
}

export interface VadChunkResult {
  chunks: AudioChunkInfo[];
  totalSpeechDurationMs: number;
  totalSilenceRemovedMs: number;
  originalDurationMs: number;
}

export interface CanonicalAudioMeta {
  durationMs: number;
  syncOffsetMs: number;
  sampleRate: number;
  channels: number;
}


export interface LocalFileInfo {
  size: number;
  lastModified: number;
}

export interface RelinkCandidate {
  sourcePath: string;
  size: number;
  lastModified: number;
  mediaKind: "video" | "audio";
}

export type HttpMethod = "GET" | "POST" | "PUT" | "DELETE";

export interface BackendJsonRequest {
  baseUrl: string;
  path: string;
  method: HttpMethod | string;
  body?: unknown;
  authToken?: string | null;
  timeoutSeconds?: number | null;
}

export interface BackendFormDataPayload {
  fields: Record<string, string>;
  file: {
    fieldName: string;
    fileName: string;
    mimeType: string;
    filePath: string;
    deleteAfterUpload: boolean;
  };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface ConfirmDialogOptions {
  message: string;
  title?: string;
  kind?: "warning";
  okButtonLabel?: string;
  cancelButtonLabel?: string;
}

/** What the shell's updater answers for an available update. */
export interface UpdaterCheckResult {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export type UpdaterProgressEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export type FileDropEvent =
  | { type: "enter"; paths: string[] }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

export type PlatformName = "macos" | "ios" | "windows" | "linux" | "android" | string;

/**
 * What the video probe answers for a file. `width` and `height` are the picture as
 * shown: its pixels' shape applied, then its display matrix's turn.
 */
export interface VideoInfo {
  duration: number;
  width: number;
  height: number;
  fps?: number | null;
  fpsNumerator?: number | null;
  fpsDenominator?: number | null;
  timebaseNumerator?: number | null;
  timebaseDenominator?: number | null;
  codec?: string;
  pixFmt?: string;
  audioStreamCount?: number;
  audioCodec?: string | null;
  needsCliDecode?: boolean;
  /** Degrees the display matrix turns the stored picture counterclockwise: 0, 90, 180 or 270. */
  rotation?: number;
  /** The picture as stored. */
  codedWidth?: number;
  codedHeight?: number;
  /** The shape of a stored pixel, width:height. */
  sampleAspectNumerator?: number;
  sampleAspectDenominator?: number;
  /** Seconds: the video stream's first frame in the file's own time line. */
  startTime?: number;
}
