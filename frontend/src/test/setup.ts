import "@testing-library/jest-dom/vitest";
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { uninstallFakeNative } from "./fakeNative";

afterEach(() => {
  cleanup();
  uninstallFakeNative();
  localStorage.clear();
  document.body.innerHTML = "";
});
