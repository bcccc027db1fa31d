// One typed wrapper per native command the front-end uses (the shell's plugin
// commands are in shell.ts). Raw-byte answers come back as Uint8Array; JSON arrays
// of byte values are converted here, once, except where a caller takes either.
import { invoke, invokeBytes } from "./channel";
import type {
  BackendFormDataPayload,
  BackendJsonRequest,
  CanonicalAudioMeta,
  LocalFileInfo,
  MediaFingerprint,
  PlatformName,
  PreprocessedAudio,
  RelinkCandidate,
  ResolvedSourceMedia,
  SegmentationConfigInput,
  SubtitleBlockOutput,
  SubtitleCueCapabilities,
  SubtitleCueEditResultOutput,
  TextElementInput,
  TimedTokenInput,
  VadChunkResult,
  VideoInfo,
} from "./types";

// ---- subtitle engine ----

export const buildSubtitleBlocksFromTimedTokens = (
  tokens: TimedTokenInput[],
  config: SegmentationConfigInput | null = null,
) => invoke<SubtitleBlockOutput[]>("build_subtitle_blocks_from_timed_tokens", { tokens, config });

export const getSubtitleCueCapabilities = (a: {
  elements: TextElementInput[];
  targetCueId: string;
  frameDuration: number;
  timelineEnd: number;
}) => invoke<SubtitleCueCapabilities>("get_subtitle_cue_capabilities", a);

export const splitSubtitleCueAtCaret = (a: {
  elements: TextElementInput[];
  targetCueId: string;
  caretIndex: number;
  frameDuration: number;
  timedTokens: TimedTokenInput[] | null;
}) => invoke<SubtitleCueEditResultOutput>("split_subtitle_cue_at_caret", a);

export const mergeSubtitleCueDown = (a: { elements: TextElementInput[]; targetCueId: string }) =>
  invoke<SubtitleCueEditResultOutput>("merge_subtitle_cue_down", a);

export const movePartialCueToNeighbor = (a: {
  elements: TextElementInput[];
  targetCueId: string;
  selectionStart: number;
  selectionEnd: number;
  direction: "previous" | "next";
}) => invoke<SubtitleCueEditResultOutput>("move_partial_cue_to_neighbor", a);

export const addSubtitleCueBelow = (a: {
  elements: TextElementInput[];
  targetCueId: string;
  frameDuration: number;
  timelineEnd: number;
}) => invoke<SubtitleCueEditResultOutput>("add_subtitle_cue_below", a);

export const deleteSubtitleCue = (a: { elements: TextElementInput[]; targetCueId: string }) =>
  invoke<SubtitleCueEditResultOutput>("delete_subtitle_cue", a);

export const segmentTranslationText = (translatedText: string, config: SegmentationConfigInput | null = null) =>
  invoke<string[]>("segment_translation_text", { translatedText, config });

export const joinCueTexts = (texts: string[]) => invoke<string>("join_cue_texts", { texts });

export const alignTextToCount = (text: string, targetCount: number, config: SegmentationConfigInput | null = null) =>
  invoke<string[]>("align_text_to_count", { text, targetCount, config });

// ---- application core: user, platform ----

export const getPlatformName = () => invoke<PlatformName>("get_platform");
export const setCurrentUser = (userId: string) => invoke<null>("set_current_user", { userId });
export const clearCurrentUser = () => invoke<null>("clear_current_user");
export const migrateLegacyStorageToUser = () => invoke<boolean>("migrate_legacy_storage_to_user");

// ---- storage and layout ----

export const ensureFilesystemLayout = () => invoke<null>("ensure_filesystem_layout");
export const resolveSourceMedia = (path: string) => invoke<ResolvedSourceMedia>("resolve_source_media", { path });
export const saveProjectRecord = (projectId: string, project: unknown) =>
  invoke<null>("save_project_record", { projectId, project });
export const loadProjectRecord = <T = unknown>(projectId: string) =>
  invoke<T | null>("load_project_record", { projectId });
export const loadAllProjectRecords = <T = unknown>() => invoke<T[]>("load_all_project_records");
export const listProjectRecordIds = () => invoke<string[]>("list_project_record_ids");
export const deleteProjectRecord = (projectId: string) => invoke<null>("delete_project_record", { projectId });
export const saveMediaMetadata = (projectId: string, mediaId: string, metadata: object) =>
  invoke<null>("save_media_metadata", { projectId, mediaId, metadata });
export const loadMediaMetadata = <T = unknown>(projectId: string, mediaId: string) =>
  invoke<T | null>("load_media_metadata", { projectId, mediaId });
export const loadAllMediaMetadata = <T = unknown>(projectId: string) =>
  invoke<T[]>("load_all_media_metadata", { projectId });
export const deleteMediaMetadata = (projectId: string, mediaId: string) =>
  invoke<null>("delete_media_metadata", { projectId, mediaId });
export const clearMediaMetadata = (projectId: string) => invoke<null>("clear_media_metadata", { projectId });
export const loadFolders = <T = unknown>() => invoke<T>("load_folders");
export const saveFolders = (folders: unknown) => invoke<null>("save_folders", { folders });
export const saveWordTimingArtifact = (projectId: string, jobId: string, artifact: unknown) =>
  invoke<null>("save_word_timing_artifact", { projectId, jobId, artifact });
export const loadWordTimingArtifact = <T = unknown>(projectId: string, jobId: string) =>
  invoke<T | null>("load_word_timing_artifact", { projectId, jobId });
export const deleteProjectArtifacts = (projectId: string) => invoke<null>("delete_project_artifacts", { projectId });
export const clearRenderCaches = () => invoke<null>("clear_render_caches");

// ---- preferences (prefer readPreference & co., which add the key prefix) ----

export const getPreference = (key: string) => invoke<string | null>("get_preference", { key });
export const setPreference = (key: string, value: string) => invoke<null>("set_preference", { key, value });
export const removePreference = (key: string) => invoke<null>("remove_preference", { key });

// ---- remote-service proxy ----

export const backendJsonRequest = <T = unknown>(r: BackendJsonRequest) =>
  invoke<T>("backend_json_request", {
    baseUrl: r.baseUrl,
    path: r.path,
    method: r.method,
    body: r.body ?? null,
    authToken: r.authToken ?? null,
    timeoutSeconds: r.timeoutSeconds ?? null,
  });

export const postBackendFormData = <T = unknown>(a: {
  baseUrl: string;
  path: string;
  payload: BackendFormDataPayload;
  authToken: string | null;
}) => invoke<T>("post_backend_form_data", a);

export const fetchRemoteFileBytes = (url: string) => invokeBytes("fetch_remote_file_bytes", { url });

// ---- media files and audio analysis ----

export const computeMediaFingerprint = (filePath: string) =>
  invoke<MediaFingerprint>("compute_media_fingerprint", { filePath });
export const preprocessSubtitleAudio = (projectId: string, mediaId: string, filePath: string) =>
  invoke<PreprocessedAudio>("preprocess_subtitle_audio", { projectId, mediaId, filePath });
export const vadChunkAudio = (projectId: string, mediaId: string, audioFilePath: string) =>
  invoke<VadChunkResult>("vad_chunk_audio", { projectId, mediaId, audioFilePath });
export const getCanonicalAudioMeta = (projectId: string, mediaId: string) =>
  invoke<CanonicalAudioMeta>("get_canonical_audio_meta", { projectId, mediaId });
export const generateWaveform = (projectId: string, mediaId: string, filePath: string, bucketMs?: number) =>
  invoke<string>("generate_waveform", bucketMs === undefined ? { projectId, mediaId, filePath } : { projectId, mediaId, filePath, bucketMs });
export const readWaveformWindow = (projectId: string, mediaId: string, startTime: number, endTime: number) =>
  invokeBytes("read_waveform_window", { projectId, mediaId, startTime, endTime });
/** Decoded sound of [startTime, endTime) at `sampleRate` (the stream's own when absent): a header, then planar f32 samples. */
export const decodeAudioRange = (path: string, startTime: number, endTime: number, sampleRate?: number) =>
  invokeBytes("decode_audio_range", sampleRate === undefined ? { path, startTime, endTime } : { path, startTime, endTime, sampleRate });
export const writeTempUploadFile = (fileName: string, data: Uint8Array) =>
  invoke<string>("write_temp_upload_file", { fileName, data: Array.from(data) });
export const getLocalFileInfo = (path: string) => invoke<LocalFileInfo>("get_local_file_info", { path });
export const validateRelinkCandidate = (path: string) => invoke<RelinkCandidate>("validate_relink_candidate", { path });
export const getVideoInfo = (filePath: string) => invoke<VideoInfo>("get_video_info", { filePath });
export const getMediaDuration = (filePath: string) => invoke<number>("get_media_duration", { filePath });

// ---- player (raw frame bytes, or a JSON array of them) ----

export const mpvInit = () => invoke<null>("mpv_init");
export const mpvDestroy = () => invoke<null>("mpv_destroy");
export const mpvLoadFile = (filePath: string) => invoke<null>("mpv_load_file", { filePath });
export const mpvPlay = () => invoke<null>("mpv_play");
export const mpvPause = () => invoke<null>("mpv_pause");
export const mpvStop = () => invoke<null>("mpv_stop");
export const mpvSeek = (time: number) => invoke<null>("mpv_seek", { time });
export const mpvSetVolume = (volume: number) => invoke<null>("mpv_set_volume", { volume });
export const mpvGetTimePos = () => invoke<number>("mpv_get_time_pos");
export const mpvRenderFrame = (width: number, height: number) => invoke<unknown>("mpv_render_frame", { width, height });

// ---- images, frames and links ----

export const getImageInfo = (filePath: string) => invoke<{ width: number; height: number }>("get_image_info", { filePath });
export const generateImageThumbnail = (filePath: string, width: number, height: number) =>
  invokeBytes("generate_image_thumbnail", { filePath, width, height });
/** A JPEG of the scene at `time`: raw bytes, or a JSON array of them. */
export const renderFrame = (scene: unknown, time: number) =>
  invoke<number[] | ArrayBuffer | Uint8Array>("render_frame", { scene, time });

export const openExternalUrl = (url: string) => invoke<null>("open_external_url", { url });
