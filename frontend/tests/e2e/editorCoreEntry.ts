// Puts one editor core on the page, for tests and benchmarks that drive it through
// the application's own native channel; the transcription pipeline and the
// session store beside it let a driver start jobs as the signed-in user.
import { EditorCore } from "@/core/EditorCore";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { subtitlePipelineService } from "@/services/SubtitlePipelineService";
import { useAuthStore } from "@/stores/authStore";

Object.assign(window, {
  __TESSALINE_EDITOR__: EditorCore.getInstance(),
  __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults,
  __TESSALINE_PIPELINE__: subtitlePipelineService,
  __TESSALINE_AUTH__: useAuthStore,
  __TESSALINE_JOBS__: useSubtitleJobStore,
});
