import type { MediaAsset } from "@/core/mediaRecord";

const DEFAULT_NAMES = new Set(["new project", "untitled project", "untitled"]);

export function isDefaultProjectName(name: string): boolean {
  return DEFAULT_NAMES.has(name.trim().toLowerCase());
}

/** The name the media suggests: the first kept asset's file name without its extension. */
export function suggestedProjectName(assets: readonly MediaAsset[]): string | null {
  const asset = assets.find((a) => !a.ephemeral);
  if (!asset) return null;
  const base = asset.name.replace(/\.[^.]*$/, "").trim();
  return base || null;
}

export function projectTitle(name: string, assets: readonly MediaAsset[]): string {
  return suggestedProjectName(assets) ?? name;
}
