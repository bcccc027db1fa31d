// The editor's column sizes, in percent of the row, kept across starts.
import { createPersistedStore } from "./createPersistedStore";

export interface PanelSizes {
  tools: number;
  preview: number;
  properties: number;
  mainContent: number;
  timeline: number;
}

export type PanelKey = keyof PanelSizes;

export const DEFAULT_PANEL_SIZES: Readonly<PanelSizes> = Object.freeze({
  tools: 25,
  preview: 50,
  properties: 25,
  mainContent: 50,
  timeline: 50,
});

export const PANEL_SIZES_VERSION = 2;

export interface PanelSizesState {
  panels: PanelSizes;
  setPanel: (key: PanelKey, size: number) => void;
  setPanels: (partial: Partial<PanelSizes>) => void;
  resetPanels: () => void;
}

function num(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/**
 * A stored state of another version: a `panels` object is laid over the defaults;
 * older states kept flat fields, some of them under a "...Panel" name.
 */
export function migratePanelSizes(persisted: unknown, _version: number): { panels: PanelSizes } {
  const d = DEFAULT_PANEL_SIZES;
  if (!persisted || typeof persisted !== "object") return { panels: { ...d } };
  const s = persisted as Record<string, unknown>;
  if (s.panels && typeof s.panels === "object") {
    const p = s.panels as Record<string, unknown>;
    return {
      panels: {
        tools: num(p.tools, d.tools),
        preview: num(p.preview, d.preview),
        properties: num(p.properties, d.properties),
        mainContent: num(p.mainContent, d.mainContent),
        timeline: num(p.timeline, d.timeline),
      },
    };
  }
  return {
    panels: {
      tools: num(s.tools ?? s.toolsPanel, d.tools),
      preview: num(s.preview ?? s.previewPanel, d.preview),
      properties: num(s.properties ?? s.propertiesPanel, d.properties),
      mainContent: num(s.mainContent, d.mainContent),
      timeline: num(s.timeline, d.timeline),
    },
  };
}

export const usePanelSizesStore = createPersistedStore<PanelSizesState, Pick<PanelSizesState, "panels">>(
  "panel-sizes",
  (set) => ({
    panels: { ...DEFAULT_PANEL_SIZES },
    setPanel: (key, size) => set((s) => ({ panels: { ...s.panels, [key]: size } })),
    setPanels: (partial) => set((s) => ({ panels: { ...s.panels, ...partial } })),
    resetPanels: () => set({ panels: { ...DEFAULT_PANEL_SIZES } }),
  }),
  { version: PANEL_SIZES_VERSION, migrate: migratePanelSizes, partialize: (s) => ({ panels: s.panels }) },
);
