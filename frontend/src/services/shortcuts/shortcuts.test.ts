import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EditorActionBus } from "@/lib/editorActionBus";
import { installFakeNative } from "@/test/fakeNative";
import type { PlaybackModeChange } from "@/core/PlaybackManager";
import type { TrackRecord } from "@/core/projectRecord";
import type { ElementRef } from "@/core/timelineCommands";
import { useSnappingStore } from "@/stores/snappingStore";
import { ACTIONS, defaultKeybindings, installEditorActionHandlers, type ShortcutEditor } from "./actions";
import { getKeybindingString, keyCaps } from "./keyString";
import { createKeybindingsStore, migrateKeybindings, useKeybindingsStore } from "./keybindingsStore";
import { handleShortcutKey } from "./keyHandler";
import * as platform from "@/lib/platform";

type KeyInit = Partial<Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">>;
const press = (init: KeyInit) =>
  new KeyboardEvent("keydown", { bubbles: true, cancelable: true, key: "", code: "", ...init });

describe("key strings", () => {
  it.each<[string, KeyInit, "linux" | "macos", string | null]>([
    ["Control+Z", { key: "z", code: "KeyZ", ctrlKey: true }, "linux", "ctrl+z"],
    ["Control+Shift+Z", { key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true }, "linux", "ctrl+shift+z"],
    ["Command+Z on Linux", { key: "z", code: "KeyZ", metaKey: true }, "linux", "z"],
    ["Command+Z", { key: "z", code: "KeyZ", metaKey: true }, "macos", "ctrl+z"],
    ["Command+Shift+Z", { key: "Z", code: "KeyZ", metaKey: true, shiftKey: true }, "macos", "ctrl+shift+z"],
    ["Control+Z on macOS", { key: "z", code: "KeyZ", ctrlKey: true }, "macos", "z"],
    ["a letter from the physical key (AZERTY q on KeyA)", { key: "q", code: "KeyA" }, "linux", "a"],
    ["Shift+Right", { key: "ArrowRight", code: "ArrowRight", shiftKey: true }, "linux", "shift+right"],
    ["Alt+Shift+1 (physical digit, typed !)", { key: "!", code: "Digit1", altKey: true, shiftKey: true }, "linux", "alt+shift+1"],
    ["a numpad digit", { key: "7", code: "Numpad7" }, "linux", "7"],
    ["space", { key: " ", code: "Space" }, "linux", "space"],
    ["enter", { key: "Enter", code: "Enter" }, "linux", "enter"],
    ["slash", { key: "/", code: "Slash" }, "linux", "/"],
    ["an unnamed key", { key: "F5", code: "F5" }, "linux", null],
    ["a bare modifier", { key: "Control", code: "ControlLeft", ctrlKey: true }, "linux", null],
  ])("%s", (_label, init, platformName, expected) => {
    expect(getKeybindingString(press(init), platformName)).toBe(expected);
  });

  it("shows key caps per platform", () => {
    expect(keyCaps("ctrl+shift+z", "linux")).toEqual(["Ctrl", "Shift", "z"]);
    expect(keyCaps("ctrl+alt+left", "macos")).toEqual(["⌘", "⌥", "←"]);
    expect(keyCaps("space", "linux")).toEqual(["Space"]);
  });
});

describe("the action table", () => {
  it("has 18 actions and 16 default bindings", () => {
    expect(ACTIONS).toHaveLength(18);
    expect(Object.keys(defaultKeybindings())).toHaveLength(16);
    expect(defaultKeybindings()["enter"]).toBe("goto-start");
  });
});

describe("keybindings store", () => {
  const KEY = "tessaline:tessaline-keybindings";

  async function storeWith(stored: unknown) {
    const fake = installFakeNative();
    const prefs = new Map<string, string>();
    if (stored !== undefined) prefs.set(KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    fake.answer("get_preference", ({ key }) => prefs.get(key as string) ?? null);
    fake.answer("set_preference", ({ key, value }) => {
      prefs.set(key as string, value as string);
      return null;
    });
    const store = createKeybindingsStore();
    await vi.waitFor(() => expect(fake.callsOf("get_preference")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    return { store, prefs, fake };
  }

  it("migrates a version-3 state: ctrl+y and the select-all entry go, written back as version 6", async () => {
    const { store, prefs } = await storeWith({
      state: { keybindings: { "ctrl+y": "redo", a: "select-all", k: "toggle-play", x: "no-such-action" }, isCustomized: true },
      version: 3,
    });
    expect(store.getState().keybindings).toEqual({ k: "toggle-play" });
    await vi.waitFor(() => expect(prefs.get(KEY)).toBeDefined());
    expect(JSON.parse(prefs.get(KEY)!)).toEqual({ state: { keybindings: { k: "toggle-play" }, isCustomized: true }, version: 6 });
  });

  it.each([
    [2, { "ctrl+y": "redo", k: "toggle-play" }, { k: "toggle-play" }],
    [5, { "ctrl+y": "redo", a: "select-all" }, { a: "select-all" }],
    [0, { a: "select-all", "ctrl+y": "undo" }, { "ctrl+y": "undo" }],
  ])("from version %i", (version, keybindings, expected) => {
    expect(migrateKeybindings({ keybindings }, version).keybindings).toEqual(expected);
  });

  it("keeps the defaults when the stored value is unreadable", async () => {
    const { store } = await storeWith("{not json");
    expect(store.getState().keybindings).toEqual(defaultKeybindings());
  });

  it("reset to default restores the 16 bindings and isCustomized false", async () => {
    const { store } = await storeWith(undefined);
    store.getState().updateKeybinding("x", "undo");
    store.getState().removeKeybinding("space");
    expect(store.getState().isCustomized).toBe(true);
    store.getState().resetToDefaults();
    expect(Object.keys(store.getState().keybindings)).toHaveLength(16);
    expect(store.getState().isCustomized).toBe(false);
  });

  it("refuses an empty key on import and changes nothing", async () => {
    const { store } = await storeWith(undefined);
    expect(() => store.getState().importKeybindings({ "": "undo", x: "redo" })).toThrow("Invalid key format: ");
    expect(store.getState().keybindings).toEqual(defaultKeybindings());
  });

  it("validates a key bound to another action", async () => {
    const { store } = await storeWith(undefined);
    expect(store.getState().validateKeybinding("k", "undo")).toEqual({ key: "k", existingAction: "toggle-play", newAction: "undo" });
    expect(store.getState().validateKeybinding("k", "toggle-play")).toBeNull();
    expect(store.getState().getKeybindingsForAction("goto-start").sort()).toEqual(["enter", "home"]);
  });
});

describe("the key handler", () => {
  let bus: EditorActionBus;
  let seen: string[];

  beforeEach(() => {
    bus = new EditorActionBus();
    seen = [];
    for (const a of ACTIONS) bus.subscribe(a.action, (args) => seen.push(args ? `${a.action}:${JSON.stringify(args)}` : a.action));
    useKeybindingsStore.setState({ keybindings: defaultKeybindings(), keybindingsEnabled: true, isRecording: false });
  });

  afterEach(() => {
    document.body.innerHTML = "";
  });

  function pressOn(el: HTMLElement | null, init: KeyInit) {
    el?.focus();
    const event = press(init);
    handleShortcutKey(event, bus);
    return event;
  }

  const mount = (html: string) => {
    document.body.innerHTML = html;
    return document.body.firstElementChild as HTMLElement;
  };

  type Row = [string, string | null, KeyInit, string[], boolean];
  function sliderRows(name: string, html: string): Row[] {
    return [
      [`Space on ${name} plays`, html, { key: " ", code: "Space" }, ["toggle-play"], true],
      [`Enter on ${name} goes to the start`, html, { key: "Enter", code: "Enter" }, ["goto-start"], true],
      [`k on ${name} plays`, html, { key: "k", code: "KeyK" }, ["toggle-play"], true],
      [`Right on ${name} moves the slider only`, html, { key: "ArrowRight", code: "ArrowRight" }, [], false],
      [`Left on ${name} moves the slider only`, html, { key: "ArrowLeft", code: "ArrowLeft" }, [], false],
      [`Shift+Right on ${name} moves the slider only`, html, { key: "ArrowRight", code: "ArrowRight", shiftKey: true }, [], false],
    ];
  }

  it.each<Row>([
    ["k elsewhere toggles playback", null, { key: "k", code: "KeyK" }, ["toggle-play"], true],
    ["k in a cue field types k", "<textarea></textarea>", { key: "k", code: "KeyK" }, [], false],
    ["Ctrl+Z in a text field stays the field's own", "<input type='text'>", { key: "z", code: "KeyZ", ctrlKey: true }, [], false],
    ["Enter in a contenteditable", "<div contenteditable='true' tabindex='0'></div>", { key: "Enter", code: "Enter" }, [], false],
    ["Enter on a focused button presses it", "<button>Go</button>", { key: "Enter", code: "Enter" }, [], false],
    ["Space on a focused switch", "<button role='switch'>S</button>", { key: " ", code: "Space" }, [], false],
    ["Space on a checkbox input", "<input type='checkbox'>", { key: " ", code: "Space" }, [], false],
    ["Enter on a link follows it", "<a href='#x'>x</a>", { key: "Enter", code: "Enter" }, [], false],
    ["Space on a menu item", "<div role='menuitem' tabindex='0'>Item</div>", { key: " ", code: "Space" }, [], false],
    // A slider keeps its arrows (it moves itself, once); every other bound key is the editor's.
    ...sliderRows("the progress slider", "<input type='range' aria-label='Playback progress' min='0' max='10' step='0.04'>"),
    ...sliderRows("a volume slider", "<span role='slider' aria-label='Volume' aria-valuenow='50' tabindex='0'></span>"),
    ["arrows on a button step a frame", "<button>B</button>", { key: "ArrowRight", code: "ArrowRight" }, ["frame-step-forward"], true],
    ["Shift+Right jumps 5 s", null, { key: "ArrowRight", code: "ArrowRight", shiftKey: true }, ['jump-forward:{"seconds":5}'], true],
    ["L seeks 1 s", null, { key: "l", code: "KeyL" }, ['seek-forward:{"seconds":1}'], true],
    ["Enter elsewhere goes to the start", null, { key: "Enter", code: "Enter" }, ["goto-start"], true],
    ["an unbound key keeps its default", null, { key: "q", code: "KeyQ" }, [], false],
  ])("%s", (_label, html, init, actions, prevented) => {
    const el = html ? mount(html) : null;
    const event = pressOn(el, init);
    expect(seen).toEqual(actions);
    expect(event.defaultPrevented).toBe(prevented);
  });

  it.each<["linux" | "macos", KeyInit, string[]]>([
    ["linux", { key: "z", code: "KeyZ", ctrlKey: true }, ["undo"]],
    ["linux", { key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true }, ["redo"]],
    ["macos", { key: "z", code: "KeyZ", metaKey: true }, ["undo"]],
    ["macos", { key: "Z", code: "KeyZ", metaKey: true, shiftKey: true }, ["redo"]],
    ["macos", { key: "z", code: "KeyZ", ctrlKey: true }, []],
  ])("on %s %o", (name, init, actions) => {
    vi.spyOn(platform, "getPlatform").mockReturnValue(name);
    pressOn(null, init);
    expect(seen).toEqual(actions);
  });

  it("does nothing while disabled or recording", () => {
    useKeybindingsStore.setState({ keybindingsEnabled: false });
    pressOn(null, { key: "k", code: "KeyK" });
    useKeybindingsStore.setState({ keybindingsEnabled: true, isRecording: true });
    pressOn(null, { key: "k", code: "KeyK" });
    expect(seen).toEqual([]);
  });
});

describe("the action handlers", () => {
  function fakeEditor(total = 10, fps = 25) {
    let time = 4;
    let playing = false;
    let modeListener: ((c: PlaybackModeChange) => void) | null = null;
    let selection: ElementRef[] = [{ trackId: "t", elementId: "e" }];
    const calls: string[] = [];
    const tracks = [
      { id: "t", type: "text", elements: [{ id: "e" }, { id: "f" }] },
      { id: "a", type: "audio", elements: [{ id: "g" }] },
    ] as unknown as TrackRecord[];
    const editor: ShortcutEditor = {
      playback: {
        toggle: () => calls.push("toggle"),
        pause: () => calls.push("pause"),
        seek: ({ time: t }) => {
          time = t;
          calls.push(`seek ${t.toFixed(3)}`);
        },
        toggleMute: () => calls.push("mute"),
        getCurrentTime: () => time,
        getIsPlaying: () => playing,
        onModeChange: (l) => {
          modeListener = l;
          return () => (modeListener = null);
        },
      },
      timeline: {
        getTracks: () => tracks,
        getTotalDuration: () => total,
        toggleElementsMuted: ({ elements }) => calls.push(`muted ${elements.length}`),
        toggleBookmark: ({ time: t }) => calls.push(`bookmark ${t}`),
      },
      selection: {
        setSelectedElements: ({ elements }) => (selection = elements),
        clearSelection: () => (selection = []),
        getSelectedElements: () => selection,
      },
      command: { undo: () => calls.push("undo"), redo: () => calls.push("redo") },
      project: { getActiveOrNull: () => ({ metadata: { id: "p" }, settings: { fps } }) },
    };
    return {
      editor,
      calls,
      setTime: (t: number) => (time = t),
      setPlaying: (p: boolean) => (playing = p),
      mode: (c: PlaybackModeChange) => modeListener?.(c),
      selection: () => selection,
    };
  }

  it.each<[string, number, Record<string, unknown> | undefined, string]>([
    ["seek-forward", 4, { seconds: 1 }, "seek 5.000"],
    ["seek-forward", 9.5, { seconds: 1 }, "seek 10.000"],
    ["seek-backward", 0.5, { seconds: 1 }, "seek 0.000"],
    ["jump-forward", 4, undefined, "seek 9.000"],
    ["jump-backward", 4, { seconds: 5 }, "seek 0.000"],
    ["frame-step-forward", 4, undefined, "seek 4.040"],
    ["frame-step-forward", 10, undefined, "seek 10.000"],
    ["frame-step-backward", 0, undefined, "seek 0.000"],
    ["goto-start", 4, undefined, "seek 0.000"],
    ["goto-end", 4, undefined, "seek 10.000"],
  ])("%s from %s s", (action, from, args, expected) => {
    const bus = new EditorActionBus();
    const f = fakeEditor();
    installEditorActionHandlers(f.editor, bus);
    f.setTime(from);
    bus.dispatch(action, args, "keypress");
    expect(f.calls).toEqual([expected]);
  });

  it("stops, selects all, mutes the selection, toggles snapping and bookmarks", () => {
    const bus = new EditorActionBus();
    const f = fakeEditor();
    const off = installEditorActionHandlers(f.editor, bus);
    f.setPlaying(true);
    bus.dispatch("stop-playback");
    bus.dispatch("select-all");
    expect(f.selection()).toHaveLength(3);
    bus.dispatch("toggle-elements-muted-selected");
    bus.dispatch("toggle-bookmark");
    const before = useSnappingStore.getState().snappingEnabled;
    bus.dispatch("toggle-snapping");
    expect(useSnappingStore.getState().snappingEnabled).toBe(!before);
    bus.dispatch("undo");
    bus.dispatch("redo");
    expect(f.calls).toEqual(["pause", "seek 0.000", "muted 3", "bookmark 0", "undo", "redo"]);
    off();
    bus.dispatch("undo");
    expect(f.calls).toHaveLength(6);
    useSnappingStore.setState({ snappingEnabled: true });
  });

  it("clears the selection and blurs a button when playback starts, not a text field", () => {
    const bus = new EditorActionBus();
    const f = fakeEditor();
    installEditorActionHandlers(f.editor, bus);
    document.body.innerHTML = "<button>b</button><textarea></textarea>";
    const button = document.querySelector("button")!;
    button.focus();
    f.mode({ previous: "paused", current: "playing", time: 0 });
    expect(f.selection()).toEqual([]);
    expect(document.activeElement).toBe(document.body);
    const area = document.querySelector("textarea")!;
    area.focus();
    f.mode({ previous: "scrubbing", current: "playing", time: 0 });
    expect(document.activeElement).toBe(area);
  });
});
