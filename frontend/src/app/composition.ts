// Where the application's services are built and joined: the editor core, the job
// pipeline, translation, re-segmentation, the waveform service and the creation
// queue, each given the part of the others it uses. The pages and the test pages
// take their services from here; importing a service builds nothing.
import { EditorCore } from "@/core/EditorCore";
import { loadStoredProject, saveProjectStamped } from "@/core/projectOperations";
import { followSignedInUser } from "@/core/subtitleJobStore";
import { registerFlushHook, registerUserChangeReset } from "@/core/userSession";
import { jobServiceClient, type WordTimingArtifact } from "@/services/jobServiceClient";
import { ProjectCreationQueue, setProjectCreationServices } from "@/services/projectCreation";
import { showProjectNotices } from "@/services/projectNotices";
import { ReSegmentationService } from "@/services/resegmentation";
import { SubtitlePipelineService } from "@/services/transcription/SubtitlePipelineService";
import { buildSubtitleCues } from "@/services/transcription/subtitleApply";
import { TranslationService } from "@/services/translation/translationService";
import { WaveformService } from "@/services/WaveformService";
import { useAuthStore } from "@/stores/authStore";

export interface AppServices {
  editor: EditorCore;
  pipeline: SubtitlePipelineService;
  translation: TranslationService;
  reSegmentation: ReSegmentationService;
  waveform: WaveformService;
  projectCreation: ProjectCreationQueue;
}

/** An editor core whose reports are shown to the user. */
export function composeEditor(): EditorCore {
  const editor = new EditorCore();
  showProjectNotices(editor.notices);
  return editor;
}

/** Builds the services and joins them to each other, to the signed-in user and to sign-out. */
export function composeServices(): AppServices {
  // The stored jobs are the signed-in user's.
  followSignedInUser();
  const editor = composeEditor();
  const pipeline = new SubtitlePipelineService({ client: jobServiceClient, editor: () => editor });
  // Translation shares the pipeline's project lock and start-up, and the pipeline
  // runs a project's pending translation once its job has been applied.
  const translation = new TranslationService({
    editor: () => editor,
    translate: (request) => jobServiceClient.translate(request),
    withProjectLock: (projectId, task) => pipeline.withProjectLock(projectId, task),
    initialize: () => pipeline.initialize(),
    loadStoredProject,
    saveProjectStamped,
  });
  pipeline.setPendingTranslationRunner((projectId) => translation.runPendingTranslation(projectId));
  // Re-segmentation works on the pipeline's words, language and project lock.
  const reSegmentation = new ReSegmentationService({
    editor: () => editor,
    withProjectLock: (projectId, task) => pipeline.withProjectLock(projectId, task),
    initialize: () => pipeline.initialize(),
    getWordTimings: (jobId) => pipeline.getWordTimings(jobId),
    resolveJobLanguage: (jobId, words) => pipeline.resolveJobLanguage(jobId, words as WordTimingArtifact),
    buildSubtitleCues,
  });
  const waveform = new WaveformService(() => editor);
  const projectCreation = new ProjectCreationQueue();
  setProjectCreationServices({
    library: editor.library,
    queue: projectCreation,
    initializePipeline: () => pipeline.initialize(),
    startSubtitleGeneration: (request) => pipeline.startSubtitleGeneration(request),
    retryFailedTranslation: (projectId) => translation.retryFailedTranslation(projectId),
  });

  // Sign-out saves the open project before the native user goes away, then
  // forgets what belonged to that user.
  registerFlushHook(async () => {
    if (!(await editor.save.flush())) throw new Error("The open project could not be saved");
  });
  registerUserChangeReset(() => editor.resetForUserChange());

  // Job state belongs to the signed-in user: another user starts from nothing.
  let userId = useAuthStore.getState().user?.id ?? null;
  useAuthStore.subscribe((state) => {
    const next = state.user?.id ?? null;
    if (next === userId) return;
    userId = next;
    pipeline.resetForUserChange();
  });

  return { editor, pipeline, translation, reSegmentation, waveform, projectCreation };
}

let composed: AppServices | null = null;

/** The application's services, composed on the first call. */
export function appServices(): AppServices {
  composed ??= composeServices();
  return composed;
}
