// Puts one editor core on the page, for tests and benchmarks that drive it through
// the application's own native channel.
import { EditorCore } from "@/core/EditorCore";
import { subtitleCueDefaults } from "@/core/projectRecord";

Object.assign(window, { __TESSALINE_EDITOR__: EditorCore.getInstance(), __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults });
