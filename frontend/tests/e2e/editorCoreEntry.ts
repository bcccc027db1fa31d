// Puts one editor core on the page, for tests and benchmarks that drive it through
// the application's own native channel; the transcription pipeline and the
// session store beside it let a driver start jobs as the signed-in user, and the
// translation and re-segmentation calls work on what it applied.
import { appServices } from "@/app/composition";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { useSubtitleJobStore, whenSubtitleJobsHydrated } from "@/core/subtitleJobStore";
import { buildSubtitleBlocksFromTimedTokens, saveWordTimingArtifact } from "@/native/commands";
import { buildSubtitleCues } from "@/services/transcription/subtitleApply";
import { useAuthStore } from "@/stores/authStore";

const { editor, pipeline, translation, reSegmentation } = appServices();
const translateSubtitles: typeof translation.translateSubtitles = (...args) => translation.translateSubtitles(...args);
const reSegmentProject = (projectId: string) => reSegmentation.reSegmentProject(projectId);

Object.assign(window, {
  __TESSALINE_EDITOR__: editor,
  __TESSALINE_CUE_DEFAULTS__: subtitleCueDefaults,
  __TESSALINE_PIPELINE__: pipeline,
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
