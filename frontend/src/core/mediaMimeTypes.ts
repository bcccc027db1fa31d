// The MIME types of media files, named from the extension of a file's name: one table
// for the two places that type a file handle. A handle rebuilt for a loaded project
// uses every row; a file chosen or dropped for import is typed by its kind alone where
// a row is not `imported` (any video "video/mp4", a FLAC "audio/mpeg"), as imports have
// always been typed.
import type { MediaType } from "./mediaRecord";

interface MimeRow {
  kind: MediaType;
  type: string;
  imported: boolean;
}

const BY_EXTENSION: Readonly<Record<string, MimeRow>> = {
  mov: { kind: "video", type: "video/quicktime", imported: false },
  webm: { kind: "video", type: "video/webm", imported: false },
  wav: { kind: "audio", type: "audio/wav", imported: true },
  ogg: { kind: "audio", type: "audio/ogg", imported: true },
  oga: { kind: "audio", type: "audio/ogg", imported: true },
  flac: { kind: "audio", type: "audio/flac", imported: false },
  svg: { kind: "image", type: "image/svg+xml", imported: true },
  png: { kind: "image", type: "image/png", imported: true },
  webp: { kind: "image", type: "image/webp", imported: true },
  gif: { kind: "image", type: "image/gif", imported: true },
};

const FALLBACK: Readonly<Record<MediaType, string>> = {
  video: "video/mp4",
  audio: "audio/mpeg",
  image: "image/jpeg",
};

/**
 * The MIME type of a file of media kind `kind` whose lower-cased extension is
 * `extension`: its row when the row is of that kind (and, for an import, `imported`),
 * else the kind's own type.
 */
export function mediaMimeType(kind: MediaType, extension: string, use: "import" | "loaded"): string {
  const row = Object.hasOwn(BY_EXTENSION, extension) ? BY_EXTENSION[extension] : undefined;
  if (row && row.kind === kind && (use === "loaded" || row.imported)) return row.type;
  return FALLBACK[kind];
}
