// Builds the page once for every page-test file (unless TESSALINE_PAGE_DIST names a
// build already made, as scripts/test.sh does with the build tree's test front-end).
import type { TestProject } from "vitest/node";
import { buildTestPage } from "./page-build";

export default function setup(project: TestProject) {
  const built = buildTestPage();
  project.provide("pageDist", built.dir);
  return built.remove;
}

declare module "vitest" {
  export interface ProvidedContext {
    pageDist: string;
  }
}
