// The desktop shell's services the page uses: dialogs, text-file export, the
// window, the updater, restart, deep links, drops and local asset URLs.
import { bridge, invoke, listen, type CloseRequestedEvent, type EventHandler, type UnlistenFn } from "./channel";
import type {
  ConfirmDialogOptions,
  FileDropEvent,
  OpenDialogOptions,
  SaveDialogOptions,
  UpdaterCheckResult,
  UpdaterProgressEvent,
} from "./types";

const WINDOW = { label: "main" };

// ---- dialogs and files ----

export const openDialog = (options: OpenDialogOptions = {}) =>
  invoke<string | string[] | null>("plugin:dialog|open", { options });
export const saveDialog = (options: SaveDialogOptions = {}) => invoke<string | null>("plugin:dialog|save", { options });
export const confirmDialog = (options: ConfirmDialogOptions) =>
  invoke<boolean>("plugin:dialog|confirm", { ...options, kind: options.kind ?? "warning" });
export const writeTextFile = (path: string, contents: string) =>
  invoke<null>("plugin:fs|write_text_file", { path, contents });

// ---- the window ----

export const minimizeWindow = () => invoke<null>("plugin:window|minimize", WINDOW);
export const toggleMaximizeWindow = () => invoke<null>("plugin:window|toggle_maximize", WINDOW);
export const isWindowMaximized = () => invoke<boolean>("plugin:window|is_maximized", WINDOW);
export const closeWindow = () => invoke<null>("plugin:window|close", WINDOW);
export const startDragging = () => invoke<null>("plugin:window|start_dragging", WINDOW);
export const internalToggleMaximize = () => invoke<null>("plugin:window|internal_toggle_maximize", WINDOW);
export const setFullscreen = (value: boolean) => invoke<null>("plugin:window|set_fullscreen", { ...WINDOW, value });
export const isFullscreen = () => invoke<boolean>("plugin:window|is_fullscreen", WINDOW);

export const onWindowResized = (handler: EventHandler<{ width: number; height: number }>) =>
  listen("window://resized", handler);
export const onFileDrop = (handler: EventHandler<FileDropEvent>) => listen("window://file-drop", handler);

/** Runs `handler` when the window is asked to close; resolves to the unlisten function. */
export function onCloseRequested(
  handler: (event: CloseRequestedEvent) => void | Promise<void>,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b?.onCloseRequested) return Promise.reject("The window's close request is not available on this page");
  return b.onCloseRequested(handler);
}

/** An absolute local path as a URL the page can load (media sources, raw bytes). */
export function assetUrl(path: string): string {
  const b = bridge();
  if (!b?.assetUrl) throw new Error("Local asset URLs are not available on this page");
  return b.assetUrl(path);
}

// ---- updater and restart ----

export const checkUpdater = () => invoke<UpdaterCheckResult | null>("plugin:updater|check");
export const downloadAndInstallUpdate = () => invoke<null>("plugin:updater|download_and_install");
export const onUpdaterProgress = (handler: EventHandler<UpdaterProgressEvent>) =>
  listen("updater://progress", handler);
export const restartApp = () => invoke<null>("plugin:process|restart");

// ---- links ----

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const onDeepLink = (handler: EventHandler<string[] | string>) => listen(DEEP_LINK_EVENT, handler);
export const currentDeepLinks = () => invoke<string[] | null>("plugin:deep-link|get_current");
