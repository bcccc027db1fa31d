import { describe, expect, it } from "vitest";
import { installContextMenuRule } from "./contextMenu";

describe("context-menu rule", () => {
  it.each([
    ['<input id="t">', true],
    ['<textarea id="t"></textarea>', true],
    ['<div contenteditable="true"><b id="t">x</b></div>', true],
    ['<label><input><span id="t">inside a label next to an input</span></label>', false],
    ['<div contenteditable="false" id="t"></div>', false],
    ['<div contenteditable="" id="t"></div>', false],
    ['<button id="t">b</button>', false],
    ['<p id="t">text</p>', false],
  ])("%s keeps the menu: %s", (html, keeps) => {
    document.body.innerHTML = html;
    const off = installContextMenuRule();
    try {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById("t")!.dispatchEvent(event);
      expect(!event.defaultPrevented).toBe(keeps);
    } finally {
      off();
    }
  });
});
