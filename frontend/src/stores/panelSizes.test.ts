import { describe, expect, it } from "vitest";
import { DEFAULT_PANEL_SIZES, migratePanelSizes } from "./panelSizes";

describe("panel-sizes migration", () => {
  it.each([
    ["no state", undefined, {}],
    ["a flat toolsPanel 30 layout", { toolsPanel: 30 }, { tools: 30 }],
    ["flat fields of both spellings", { tools: 20, previewPanel: 60, propertiesPanel: 20, timeline: 40 }, { tools: 20, preview: 60, properties: 20, timeline: 40 }],
    ["a panels object laid over the defaults", { panels: { preview: 55, properties: "x" } }, { preview: 55 }],
  ])("migrates %s", (_name, stored, changed) => {
    expect(migratePanelSizes(stored, 1)).toEqual({ panels: { ...DEFAULT_PANEL_SIZES, ...changed } });
  });
});
