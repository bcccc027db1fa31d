// Puts one editor core on the page, for tests and benchmarks that drive it through
// the application's own native channel; the transcription pipeline and the
// session store beside it let a driver start jobs as the signed-in user, and the
// translation and re-segmentation calls work on what it applied.
import { EditorCore } from "@/core/EditorCore";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { useSubtitleJobStore, whenSubtitleJobsHydrated } from "@/core/subtitleJobStore";
import { buildSubtitleBlocksFromTimedTokens, saveWordTimingArtifact } from "@/native/commands";
import { reSegmentProject } from "@/services/resegmentation";
import { buildSubtitleCues } from "@/services/transcription/subtitleApply";
import { subtitlePipelineService } from "@/services/transcription/SubtitlePipelineService";
import { translateSubtitles } from "@/services/translation/translationService";
import { useAuthStore } from "@/stores/authStore";

Object.assign(window, {
  __TESSALINE_EDITOR__: EditorCore.getInstance(),
  __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults,
  __TESSALINE_PIPELINE__: subtitlePipelineService,
  __TESSALINE_AUTH__: useAuthStore,
  __TESSALINE_JOBS__: useSubtitleJobStore,
  __TESSALINE_SUBTITLES__: {
    useAuthStore,
    useSubtitleJobStore,
    whenSubtitleJobsHydrated,
    useSegmentationSettingsStore,
    buildSubtitleBlocksFromTimedTokens,
    buildSubtitleCues,
    saveWordTimingArtifact,
    translateSubtitles,
    reSegmentProject,
  },
});
