import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useNavigate, useParams } from "react-router";
import { LogOut, Loader2, PanelLeftOpen } from "lucide-react";
import { Panel, PanelGroup, PanelResizeHandle, type ImperativePanelHandle } from "react-resizable-panels";
import { PageHeader } from "@/features/shell/PageHeader";
import { ThemeToggle } from "@/features/shell/ThemeToggle";
import { UpdateButton } from "@/features/shell/UpdateButton";
import { ProfileMenu } from "@/features/shell/ProfileMenu";
import type { EditorCore } from "@/core/EditorCore";
import { appServices, type AppServices } from "@/app/composition";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useKeybindingsStore } from "@/services/shortcuts/keybindingsStore";
import { installShortcutKeyHandler } from "@/services/shortcuts/keyHandler";
import { TimelinePanel } from "@/features/editor/timeline/TimelinePanel";
import { installEditorActionHandlers } from "@/services/shortcuts/actions";
import { subtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import { audioClipCollection, collectAudioClips } from "@/services/audio/audioClips";
import { canonicalAudioMetaCache } from "@/services/playback/CanonicalAudioMetaCache";
import { hasSubtitles, hasTranslations } from "@/services/subtitleExport";
import { usePanelSizesStore } from "@/stores/panelSizes";
import { useNotifierValue } from "./useNotifierValue";
import { PreviewPanel } from "./preview/PreviewPanel";
import { ExportMenu } from "./page/ExportMenu";
import { RelinkBar } from "./page/RelinkBar";
import { TranslateMenu } from "./page/TranslateMenu";
import { FormatSettingsButton } from "./page/FormatSettings";
import { installCloseGuard } from "./closeGuard";
import { CaptionsPanel } from "./properties/CaptionsPanel";
import { CueListPanel } from "./captions/CueListPanel";
import { ShortcutsDialog } from "./shortcuts/ShortcutsDialog";
import { projectTitle, isDefaultProjectName } from "./page/projectTitle";
import { MigrationNotice } from "@/features/projects/ProjectDialogs";
import { markOpenStep } from "@/core/openMarks";

type LoadState = { status: "loading" } | { status: "error"; message: string } | { status: "ready" };

function messageOf(error: unknown): string | undefined {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return undefined;
}

function Centered({ children }: { children: ReactNode }) {
  return <div className="flex h-full items-center justify-center gap-2 text-sm text-muted-foreground">{children}</div>;
}

export default function EditorPage({ services = appServices() }: { services?: AppServices }) {
  const { editor, waveform, pipeline } = services;
  const { project_id: projectId = "" } = useParams();
  const navigate = useNavigate();
  const [load, setLoad] = useState<LoadState>({ status: "loading" });
  const replaced = useRef(false);
  const project = useNotifierValue(editor.project, () => editor.project.getActiveOrNull());

  // Page-wide resources, released only when the page is left.
  useEffect(() => {
    const offRemoved = editor.media.onAssetRemoved(({ projectId, mediaId }) => {
      canonicalAudioMetaCache.invalidate({ projectId, mediaId });
      subtitleMediaArtifacts.invalidateSubtitleMediaArtifacts({ projectId, mediaId });
    });
    return () => {
      offRemoved();
      editor.project.closeProject();
      audioClipCollection.clear();
      waveform.destroy();
      pipeline.stopAll();
    };
  }, [editor, waveform, pipeline]);

  // Loading one project id.
  useEffect(() => {
    let current = true;
    setLoad({ status: "loading" });
    const keys = useKeybindingsStore.getState();
    keys.disableKeybindings();
    subtitleMediaArtifacts.setEditorGateway(() => editor);
    subtitleMediaArtifacts.setWaveformGateway(waveform);
    (async () => {
      try {
        await editor.project.loadProject({ id: projectId });
      } catch (error) {
        if (!current) return;
        const message = messageOf(error) ?? "";
        // One replacement per visit: a new project that cannot be loaded either shows
        // the error instead of creating project after project.
        if (/not found|does not exist/.test(message) && !replaced.current) {
          replaced.current = true;
          try {
            const id = await editor.project.createNewProject({ name: "Untitled Project" });
            if (current) navigate(`/editor/${id}`, { replace: true });
          } catch {
            if (current) setLoad({ status: "error", message: "Failed to create project" });
          }
        } else {
          setLoad({ status: "error", message: message || "Failed to load project" });
        }
        return;
      } finally {
        if (current) useKeybindingsStore.getState().enableKeybindings();
      }
      if (!current) return;
      replaced.current = false;
      // The editor is drawn in the task the project came in with: the browser does not
      // paint the loading screen once more (a whole-window frame) before it.
      flushSync(() => setLoad({ status: "ready" }));
      markOpenStep("drawn");
      const bucketMs = editor.project.getActiveOrNull()?.settings.waveformBucketMs;
      void waveform.init().then(() => {
        if (!current) return;
        for (const mediaAsset of editor.media.getAssets()) {
          if (mediaAsset.sourceStatus === "unresolved") continue;
          if (mediaAsset.waveformStatus === "ready" || mediaAsset.waveformStatus === "not_available") continue;
          subtitleMediaArtifacts.ensureSubtitleMediaArtifacts({ projectId, mediaAsset, bucketMs });
        }
      }, () => {});
      pipeline.resumeActiveJobs().catch(() => {});
    })();
    return () => {
      current = false;
      subtitleMediaArtifacts.setEditorGateway(null);
      subtitleMediaArtifacts.setWaveformGateway(null);
    };
  }, [editor, waveform, pipeline, projectId, navigate]);

  const shown = load.status === "ready" && project !== null;
  const exiting = useRef(false);

  // While a project is shown: the clip collector, the close guard and the shortcuts.
  useEffect(() => {
    if (!shown) return;
    editor.audio.setClipCollector(collectAudioClips);
    const offGuard = installCloseGuard(editor, { isExiting: () => exiting.current });
    const offActions = installEditorActionHandlers(editor as never);
    const offKeys = installShortcutKeyHandler();
    return () => {
      editor.audio.setClipCollector(null);
      offGuard();
      offActions();
      offKeys();
    };
  }, [editor, shown]);

  if (load.status === "error") return <Centered>{load.message}</Centered>;
  if (load.status === "loading")
    return (
      <Centered>
        <Loader2 className="size-4 animate-spin" /> Loading project...
      </Centered>
    );
  if (!project)
    return (
      <Centered>
        <Loader2 className="size-4 animate-spin" /> Exiting project...
      </Centered>
    );
  return (
    <EditorFrame
      editor={editor}
      projectId={project.metadata.id}
      onExit={async () => {
        if (exiting.current) return false;
        exiting.current = true;
        try {
          let saved = false;
          try {
            saved = await editor.project.prepareExit();
          } catch (error) {
            console.error("Failed to prepare project exit:", error);
            saved = true;
          }
          // A failed save keeps the project open and its changes on the page.
          if (saved) navigate("/projects");
          return saved;
        } finally {
          exiting.current = false;
        }
      }}
    />
  );
}

function EditorFrame({ editor, projectId, onExit }: { editor: EditorCore; projectId: string; onExit: () => Promise<boolean> }) {
  const project = useNotifierValue(editor.project, () => editor.project.getActiveOrNull());
  const assets = useNotifierValue(editor.media, () => editor.media.getAssets());
  const unresolved = useMemo(() => assets.filter((a) => a.sourceStatus === "unresolved"), [assets]);
  const tracks = useNotifierValue(editor.timeline, () => editor.timeline.getTracks());
  const migration = useNotifierValue(editor.library, () => editor.library.getMigrationState());
  const subtitleTrackMap = useSubtitleJobStore((s) => s.subtitleTrackMap);
  const [exitBusy, setExitBusy] = useState(false);
  const name = project?.metadata.name ?? "";
  const title = projectTitle(name, assets);

  useEffect(() => {
    if (title !== name && isDefaultProjectName(name)) {
      void editor.library.renameProject({ id: projectId, name: title }).catch(() => {});
    }
  }, [editor, projectId, title, name]);

  // Tracks and mappings are read for their change; the answers come from the editor.
  void tracks;
  void subtitleTrackMap;
  const canExport = hasSubtitles(editor);
  const withTranslations = canExport && hasTranslations(editor);

  return (
    <div className="flex h-full flex-col">
      <PageHeader
        className="topbar-glass"
        left={
          <>
            <button
              type="button"
              title="Exit project"
              aria-label="Exit project"
              disabled={exitBusy}
              onClick={async () => {
                setExitBusy(true);
                try {
                  await onExit();
                } finally {
                  setExitBusy(false);
                }
              }}
              className="flex size-7 items-center justify-center rounded-md hover:bg-accent disabled:opacity-50"
            >
              <LogOut className="size-4 rotate-180" />
            </button>
            <h1 className="max-w-80 truncate text-sm font-medium" data-testid="project-title">
              {title}
            </h1>
          </>
        }
        right={
          <>
            <UpdateButton />
            <ThemeToggle />
            <FormatSettingsButton projectId={projectId} />
            <TranslateMenu projectId={projectId} />
            <ExportMenu editor={editor} enabled={canExport} withTranslations={withTranslations} />
            <ProfileMenu size="sm" />
          </>
        }
      />
      <RelinkBar editor={editor} projectId={projectId} assets={unresolved} />
      <div className="flex min-h-0 flex-1 flex-col">
        <EditorColumns editor={editor} />
        <div id="editor-timeline-slot" className="h-[38%] min-h-40 shrink-0 border-t border-border">
          <TimelinePanel key={projectId} editor={editor} />
        </div>
      </div>
      <MigrationNotice state={migration} />
    </div>
  );
}

function EditorColumns({ editor }: { editor: EditorCore }) {
  const panels = usePanelSizesStore((s) => s.panels);
  const [initial] = useState(panels);
  const tools = useRef<ImperativePanelHandle>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  return (
    <>
      <PanelGroup
        direction="horizontal"
        className="min-h-0 flex-1"
        onLayout={(sizes) => {
          const [t, p, r] = sizes;
          if (t === undefined || p === undefined || r === undefined) return;
          const set = usePanelSizesStore.getState().setPanel;
          set("tools", t);
          set("preview", p);
          set("properties", r);
        }}
      >
        <Panel
          ref={tools}
          id="tools"
          order={1}
          defaultSize={initial.tools}
          minSize={15}
          maxSize={40}
          collapsible
          collapsedSize={2}
          onCollapse={() => setCollapsed(true)}
          onExpand={() => setCollapsed(false)}
        >
          {collapsed ? (
            <button
              type="button"
              aria-label="Show captions panel"
              title="Show captions panel"
              onClick={() => tools.current?.expand()}
              className="flex h-full w-full items-start justify-center pt-3 hover:bg-accent"
            >
              <PanelLeftOpen className="size-4" />
            </button>
          ) : (
            <CaptionsPanel editor={editor} onHide={() => tools.current?.collapse()} />
          )}
        </Panel>
        <PanelResizeHandle className="w-px bg-border" />
        <Panel id="preview" order={2} defaultSize={initial.preview} minSize={30}>
          <PreviewPanel editor={editor} />
        </Panel>
        <PanelResizeHandle className="w-px bg-border" />
        <Panel id="properties" order={3} defaultSize={initial.properties} minSize={15} maxSize={40}>
          <CueListPanel editor={editor} onOpenShortcuts={() => setShortcutsOpen(true)} />
        </Panel>
      </PanelGroup>
      <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} />
    </>
  );
}
