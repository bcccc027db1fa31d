// Operations on stored projects, shared by the project manager and the projects page.
import { renderFrame } from "@/native/commands";
import type { MediaAsset } from "./mediaRecord";
import {
  computeTotalDuration,
  ensureMainTrack,
  isMainTrack,
  newId,
  PROJECT_RECORD_VERSION,
  type ClauseGroups,
  type ElementRecord,
  type Project,
  type ProjectMetadata,
  type TrackRecord,
} from "./projectRecord";
import { projectStorageService as storage } from "./ProjectStorageService";

export async function createAndSaveProject({
  name,
  sourceLanguage = "en",
  translationLanguage = "es",
  folderId,
}: {
  name: string;
  sourceLanguage?: string;
  translationLanguage?: string;
  folderId?: string | null;
}): Promise<Project> {
  const now = new Date();
  const project: Project = {
    metadata: { id: newId(), name, duration: 0, createdAt: now, updatedAt: new Date(now), folderId: folderId ?? null },
    tracks: ensureMainTrack({ tracks: [] }),
    bookmarks: [],
    settings: {
      fps: 30,
      canvasSize: { width: 1920, height: 1080 },
      originalCanvasSize: null,
      background: { type: "color", color: "#000000" },
      sourceLanguage,
      translationLanguage,
    },
    version: PROJECT_RECORD_VERSION,
    clauseGroups: {},
  };
  await storage.saveProject({ project });
  return project;
}

export const loadStoredProject = ({ id }: { id: string }) => storage.loadProject({ id });

export async function saveProjectStamped({ project }: { project: Project }): Promise<Project> {
  const stamped: Project = {
    ...project,
    metadata: { ...project.metadata, duration: computeTotalDuration({ tracks: project.tracks }), updatedAt: new Date() },
  };
  await storage.saveProject({ project: stamped });
  return stamped;
}

export const listStoredProjects = () => storage.loadProjectListing();

export async function deleteStoredProjects({ ids }: { ids: string[] }): Promise<string[]> {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return [];
  await Promise.all(unique.map((id) => storage.deleteProjectAndMedia({ id })));
  return unique;
}

export async function renameStoredProject({ id, name }: { id: string; name: string }): Promise<Project | null> {
  const project = await storage.loadProject({ id });
  if (!project) return null;
  const renamed: Project = { ...project, metadata: { ...project.metadata, name, updatedAt: new Date() } };
  await storage.saveProject({ project: renamed });
  return renamed;
}

const NUMBERED_NAME = /^\((\d+)\)\s+([\s\S]*)$/;

/** A copy's name parts: "(n) base" has number n; any other name is its own base. */
export function parseCopyName(name: string): { base: string; number: number | null } {
  const m = NUMBERED_NAME.exec(name);
  return m ? { base: m[2]!, number: Number(m[1]) } : { base: name, number: null };
}

export async function duplicateStoredProjects({
  ids,
  savedProjects,
}: {
  ids: string[];
  savedProjects: readonly ProjectMetadata[];
}): Promise<{ newProjectIds: string[]; newProjects: Project[]; missingProjectIds: string[] }> {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return { newProjectIds: [], newProjects: [], missingProjectIds: [] };
  const loaded = await storage.loadProjectsByIds({ ids: unique });
  const missingProjectIds = loaded.filter((l) => !l.project).map((l) => l.projectId);
  if (missingProjectIds.length > 0) return { newProjectIds: [], newProjects: [], missingProjectIds };

  const next = new Map<string, number>();
  for (const p of savedProjects) {
    const { base, number } = parseCopyName(p.name);
    if (number !== null) next.set(base, Math.max(next.get(base) ?? 1, number + 1));
  }
  const now = new Date();
  const copies = loaded.map(({ project }) => {
    const source = project!;
    const { base } = parseCopyName(source.metadata.name);
    const n = next.get(base) ?? 1;
    next.set(base, n + 1);
    const groupIds = new Map<string, string>();
    const clauseGroups: ClauseGroups = {};
    for (const [media, records] of Object.entries(source.clauseGroups ?? {})) {
      clauseGroups[media] = records.map((r) => {
        const id = newId();
        groupIds.set(r.id, id);
        return { ...r, id, revision: 0 };
      });
    }
    const tracks = source.tracks.map((t) =>
      t.type === "text"
        ? {
            ...t,
            elements: t.elements.map((e) =>
              e.clauseGroupId && groupIds.has(e.clauseGroupId) ? { ...e, clauseGroupId: groupIds.get(e.clauseGroupId) } : e,
            ),
          }
        : t,
    );
    const copy: Project = {
      ...source,
      metadata: { ...source.metadata, id: newId(), name: `(${n}) ${base}`, createdAt: now, updatedAt: new Date(now) },
      tracks,
      clauseGroups,
    };
    return { sourceId: source.metadata.id, copy };
  });
  await Promise.all(copies.map(({ copy }) => storage.saveProject({ project: copy })));
  await Promise.all(
    copies.map(({ sourceId, copy }) =>
      storage.copyMediaAssetsBetweenProjects({ sourceProjectId: sourceId, targetProjectId: copy.metadata.id }),
    ),
  );
  return {
    newProjectIds: copies.map((c) => c.copy.metadata.id),
    newProjects: copies.map((c) => c.copy),
    missingProjectIds: [],
  };
}

// ---- thumbnails ----

export interface RenderScene {
  width: number;
  height: number;
  fps: number;
  duration: number;
  background: { type: "blur"; blurIntensity: number } | { type: "transparent" } | { type: "color"; color: string };
  layers: Record<string, unknown>[];
}

export function buildRenderScene({
  project,
  tracks,
  mediaAssets,
  duration,
}: {
  project: Project;
  tracks: readonly TrackRecord[];
  mediaAssets: readonly MediaAsset[];
  duration: number;
}): RenderScene {
  const shown = tracks.filter((t) => !(t.type === "text" && t.hidden));
  const ordered = [...shown.filter(isMainTrack), ...shown.filter((t) => !isMainTrack(t))];
  const layers: Record<string, unknown>[] = [];
  for (const track of ordered) {
    // Only pictures become layers: a long project's cues are not sorted for nothing.
    const elements = (track.elements as ElementRecord[])
      .filter((e) => e.type === "video" || e.type === "image")
      .sort((a, b) => (a.startTime !== b.startTime ? a.startTime - b.startTime : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    for (const e of elements) {
      const asset = mediaAssets.find((a) => a.id === e.mediaId);
      if (!asset || asset.sourceStatus !== "resolved" || !asset.sourcePath) continue;
      const layer: Record<string, unknown> = {
        filePath: asset.sourcePath,
        duration: e.duration,
        timeOffset: e.startTime,
        trimStart: e.trimStart,
        trimEnd: e.trimEnd,
        transform: e.transform,
        opacity: e.opacity,
      };
      if (asset.type === "video") {
        layers.push({ type: "video", ...layer, mediaId: asset.id, forceCliDecode: asset.needsCliDecode ?? false });
      } else layers.push({ type: "image", ...layer });
    }
  }
  const bg = project.settings.background as { type: string; color?: string; blurIntensity?: number };
  const background: RenderScene["background"] =
    bg.type === "blur"
      ? { type: "blur", blurIntensity: bg.blurIntensity ?? 8 }
      : bg.color === "transparent"
        ? { type: "transparent" }
        : { type: "color", color: bg.color ?? "#000000" };
  return {
    width: project.settings.canvasSize.width,
    height: project.settings.canvasSize.height,
    fps: project.settings.fps,
    duration,
    background,
    layers,
  };
}

/** The time of a project's thumbnail: 3 s in, or just before the end of a shorter project. */
export const thumbnailTime = (duration: number) => Math.min(3, Math.max(0, duration - 0.1));

/** Bytes as a base64 text, converted in chunks so long images do not overflow the argument list. */
export function bytesToBase64(bytes: ArrayLike<number>): string {
  const CHUNK = 0x8000;
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) {
    const end = Math.min(bytes.length, i + CHUNK);
    const part = new Array<number>(end - i);
    for (let j = i; j < end; j++) part[j - i] = bytes[j]! & 0xff;
    binary += String.fromCharCode.apply(null, part);
  }
  return btoa(binary);
}

export async function renderProjectThumbnail(args: {
  project: Project;
  tracks: readonly TrackRecord[];
  mediaAssets: readonly MediaAsset[];
  duration: number;
}): Promise<string | null> {
  if (!args.duration) return null;
  try {
    const scene = buildRenderScene(args);
    const answer = await renderFrame(scene, thumbnailTime(args.duration));
    const bytes = answer instanceof ArrayBuffer ? new Uint8Array(answer) : answer;
    if (!bytes || bytes.length === 0) throw new Error("The renderer returned no image");
    return `data:image/jpeg;base64,${bytesToBase64(bytes)}`;
  } catch (error) {
    console.error("Failed to render project thumbnail:", error);
    return null;
  }
}
