import { memo, useEffect, useMemo, useReducer, useRef, useState, type MouseEvent } from "react";
import { Link } from "react-router";
import { DropdownMenu } from "radix-ui";
import {
  ArrowDownWideNarrow,
  ArrowUpNarrowWide,
  Check,
  ChevronDown,
  ChevronRight,
  Captions,
  Folder as FolderIcon,
  FolderPlus,
  LayoutGrid,
  List,
  Languages,
  MoreHorizontal,
  Plus,
  Search,
  Sparkles,
  Video,
  Wand2,
} from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { PageHeader } from "@/features/shell/PageHeader";
import { ThemeToggle } from "@/features/shell/ThemeToggle";
import { UpdateButton } from "@/features/shell/UpdateButton";
import { ProfileMenu } from "@/features/shell/ProfileMenu";
import { cn } from "@/lib/cn";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import type { EditorCore } from "@/core/EditorCore";
import { appServices } from "@/app/composition";
import type { Folder } from "@/core/mediaRecord";
import type { ProjectMetadata } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useAuthStore } from "@/stores/authStore";
import {
  deleteProjects,
  renameProject,
  retryFailedTranslation,
  useProjectCreationStatusStore,
} from "@/services/projectCreation";
import { CreateProjectDialog } from "./CreateProjectDialog";
import {
  DeleteDialog,
  InfoDialog,
  MigrationNotice,
  MoveToFolderDialog,
  NewFolderDialog,
  RenameDialog,
} from "./ProjectDialogs";
import {
  formatProjectDate,
  formatProjectDuration,
  projectActivity,
  projectBadge,
  projectTitle,
  welcomeFirstName,
  type ProjectBadge,
} from "./projectItems";
import { useProjectsViewModeStore, type ProjectSortKey } from "./projectsViewMode";

export const PLACEHOLDER_COUNT = 24;

const SORT_LABELS: Record<ProjectSortKey, string> = {
  createdAt: "Created",
  updatedAt: "Modified",
  name: "Name",
  duration: "Duration",
};

type PageDialog =
  | { kind: "none" }
  | { kind: "rename"; projectId: string }
  | { kind: "delete"; projectIds: string[] }
  | { kind: "info"; projectId: string }
  | { kind: "move"; projectIds: string[] }
  | { kind: "create-folder" }
  | { kind: "rename-folder"; folderId: string }
  | { kind: "delete-folder"; folderId: string };

/** Redraws on every change of the project list and the folders. */
function useEditorLists(core: EditorCore): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const a = core.library.subscribe(bump);
    const b = core.folder.subscribe(bump);
    return () => {
      a();
      b();
    };
  }, [core]);
}

export default function ProjectsPage() {
  const core = appServices().editor;
  useEditorLists(core);
  const user = useAuthStore((s) => s.user);
  const profile = useAuthStore((s) => s.profile);
  const view = useProjectsViewModeStore(
    useShallow((s) => ({
      searchQuery: s.searchQuery,
      sortKey: s.sortKey,
      sortOrder: s.sortOrder,
      viewMode: s.viewMode,
      selected: s.selectedProjectIds,
      currentFolderId: s.currentFolderId,
      isHydrated: s.isHydrated,
    })),
  );
  const actions = useProjectsViewModeStore.getState();
  const creation = useProjectCreationStatusStore((s) => s.projectStatuses);
  const jobs = useSubtitleJobStore(
    useShallow((s) => ({
      pendingProjectIds: s.pendingProjectIds,
      activeJobs: s.activeJobs,
      trackedJobs: s.trackedJobs,
      translatingProjectIds: s.translatingProjectIds,
      failedTranslations: s.failedTranslations,
    })),
  );
  const [dialog, setDialog] = useState<PageDialog>({ kind: "none" });
  const [createOpen, setCreateOpen] = useState(false);
  const closeDialog = () => setDialog({ kind: "none" });

  useEffect(() => {
    if (!user) return;
    if (!core.library.getIsInitialized()) void core.library.loadAllProjects();
    if (!core.folder.getIsLoaded()) void core.folder.loadFolders();
  }, [user, core]);

  // Jobs nobody follows (an editor that closed stops following every job, and a job
  // left running at the last quit is only remembered) are taken up again here: their
  // cards stay "Transcribing", and so cannot be opened, until the job has ended.
  useEffect(() => {
    if (!user) return;
    appServices().pipeline.resumeActiveJobs().catch(() => {});
  }, [user]);

  const projects = core.library.getFilteredAndSortedProjects({
    searchQuery: view.searchQuery,
    sortOption: `${view.sortKey}-${view.sortOrder}`,
    folderId: view.currentFolderId,
  });
  const saved = core.library.getSavedProjects();
  const folders = core.folder.getFolders();
  const currentFolder = view.currentFolderId ? core.folder.getFolderById({ id: view.currentFolderId }) : null;
  const listedFolders = view.currentFolderId === null ? folders : [];
  const loading = core.library.getIsLoading() || !core.library.getIsInitialized();
  const unreadable = core.library.getUnreadableProjects();
  const projectIds = useMemo(() => projects.map((p) => p.id), [projects]);
  const selectedSet = new Set(view.selected);
  const selectedListed = projectIds.filter((id) => selectedSet.has(id)).length;

  const badgeOf = (p: ProjectMetadata, mode: "grid" | "list") =>
    projectBadge({
      creationStatus: creation[p.id] ?? null,
      activity: projectActivity(p.id, jobs),
      failedTranslation: jobs.failedTranslations[p.id],
      view: mode,
    });

  const byId = (id: string) => saved.find((p) => p.id === id) ?? null;

  const onCheckbox = (p: ProjectMetadata, event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const selecting = !selectedSet.has(p.id);
    if (event.shiftKey && selecting) actions.selectProjectRange({ projectId: p.id, allProjectIds: projectIds });
    else actions.setProjectSelected({ projectId: p.id, isSelected: selecting });
  };

  // One handler object for every item, so that unchanged items are not drawn again.
  const latest = useRef({ onCheckbox, setDialog });
  latest.current = { onCheckbox, setDialog };
  const handlers = useMemo<ItemHandlers>(
    () => ({
      checkbox: (p, e) => latest.current.onCheckbox(p, e),
      rename: (p) => latest.current.setDialog({ kind: "rename", projectId: p.id }),
      move: (p) => latest.current.setDialog({ kind: "move", projectIds: [p.id] }),
      info: (p) => latest.current.setDialog({ kind: "info", projectId: p.id }),
      retry: (p) => void retryFailedTranslation(p.id),
      remove: (p) => latest.current.setDialog({ kind: "delete", projectIds: [p.id] }),
    }),
    [],
  );
  const showMenus = view.selected.length <= 1;

  const nothingListed = !loading && projects.length === 0 && listedFolders.length === 0;
  const firstName = welcomeFirstName(profile?.display_name, user?.email);

  const folderCards = (mode: "grid" | "list") =>
    listedFolders.map((f) => (
      <FolderCard
        key={f.id}
        folder={f}
        count={saved.filter((p) => p.folderId === f.id).length}
        onOpen={() => actions.setCurrentFolderId({ folderId: f.id })}
        onRename={() => setDialog({ kind: "rename-folder", folderId: f.id })}
        onDelete={() => setDialog({ kind: "delete-folder", folderId: f.id })}
        mode={mode}
      />
    ));

  return (
    <div className="flex h-full flex-col">
      <PageHeader
        className="topbar-glass"
        left={
          <nav aria-label="Breadcrumb" className="flex items-center gap-1 text-sm">
            <Link to="/projects" onClick={() => actions.setCurrentFolderId({ folderId: null })} className="text-muted-foreground hover:text-foreground">
              Home
            </Link>
            <ChevronRight className="size-3.5 text-muted-foreground" />
            {currentFolder ? (
              <>
                <button type="button" className="cursor-pointer text-muted-foreground hover:text-foreground" onClick={() => actions.setCurrentFolderId({ folderId: null })}>
                  All projects
                </button>
                <ChevronRight className="size-3.5 text-muted-foreground" />
                <span aria-current="page" className="font-medium">{currentFolder.name}</span>
              </>
            ) : (
              <span aria-current="page" className="font-medium">All projects</span>
            )}
            <div className="ml-3 flex items-center gap-0.5 rounded-md border border-border p-0.5">
              <button
                type="button"
                aria-label="Grid view"
                aria-pressed={view.isHydrated ? view.viewMode === "grid" : undefined}
                onClick={() => actions.setViewMode({ viewMode: "grid" })}
                className={cn("cursor-pointer rounded p-1", view.isHydrated && view.viewMode === "grid" && "bg-accent")}
              >
                <LayoutGrid className="size-4" />
              </button>
              <button
                type="button"
                aria-label="List view"
                aria-pressed={view.isHydrated ? view.viewMode === "list" : undefined}
                onClick={() => actions.setViewMode({ viewMode: "list" })}
                className={cn("cursor-pointer rounded p-1", view.isHydrated && view.viewMode === "list" && "bg-accent")}
              >
                <List className="size-4" />
              </button>
            </div>
          </nav>
        }
        right={
          <>
            <UpdateButton />
            <label className="relative flex items-center">
              <Search className="pointer-events-none absolute left-2 size-3.5 text-muted-foreground" />
              <input
                type="search"
                placeholder="Search..."
                value={view.searchQuery}
                onChange={(e) => actions.setSearchQuery({ query: e.target.value })}
                className="h-8 w-48 rounded-md border border-input bg-card pl-7 pr-2 text-sm"
              />
            </label>
            <Button variant="outline" size="sm" onClick={() => setDialog({ kind: "create-folder" })}>
              <FolderPlus className="mr-1 size-3.5" />
              New folder
            </Button>
            <Button size="sm" onClick={() => setCreateOpen(true)}>
              <Plus className="mr-1 size-3.5" />
              New project
            </Button>
            <ThemeToggle />
            <ProfileMenu />
          </>
        }
      />

      <main className="flex min-h-0 flex-1 flex-col overflow-y-auto px-6 pb-8">
        {unreadable.length > 0 && (
          <div role="status" className="mt-4 rounded-lg border border-destructive/40 bg-destructive/10 px-4 py-2 text-sm">
            Some projects could not be read: {unreadable.map((u) => u.id).join(", ")}
          </div>
        )}

        {!nothingListed && (
          <div className="flex items-center gap-3 py-3 text-sm" role="toolbar" aria-label="Projects">
            <label className="flex items-center gap-2">
              <Checkbox
                aria-label="Select all"
                checked={selectedListed === 0 ? false : selectedListed === projectIds.length ? true : "indeterminate"}
                onCheckedChange={(c) =>
                  c === true ? actions.setSelectedProjects({ projectIds }) : actions.clearSelectedProjects()
                }
              />
              Select all
            </label>
            <div className="flex-1" />
            {view.selected.length > 0 && (
              <Button variant="destructive-outline" size="sm" onClick={() => setDialog({ kind: "delete", projectIds: [...view.selected] })}>
                Delete
              </Button>
            )}
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <Button variant="outline" size="sm" aria-label="Sort by">
                  {SORT_LABELS[view.sortKey]}
                  <ChevronDown className="ml-1 size-3.5" />
                </Button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content align="end" className="z-50 min-w-36 rounded-md border border-border bg-card p-1 text-sm shadow-lg">
                  {(Object.keys(SORT_LABELS) as ProjectSortKey[]).map((k) => (
                    <DropdownMenu.Item
                      key={k}
                      onSelect={() => actions.setSortKey({ sortKey: k })}
                      className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent"
                    >
                      {SORT_LABELS[k]}
                    </DropdownMenu.Item>
                  ))}
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
            <Button
              variant="outline"
              size="sm"
              aria-label={view.sortOrder === "asc" ? "Sort ascending" : "Sort descending"}
              onClick={() => actions.toggleSortOrder()}
            >
              {view.sortOrder === "asc" ? <ArrowUpNarrowWide className="size-4" /> : <ArrowDownWideNarrow className="size-4" />}
            </Button>
          </div>
        )}

        {loading ? (
          <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-4" aria-busy="true">
            {Array.from({ length: PLACEHOLDER_COUNT }, (_, i) => (
              <div key={i} data-testid="project-placeholder" className="aspect-[4/3] animate-pulse rounded-xl bg-muted" />
            ))}
          </div>
        ) : nothingListed ? (
          saved.length > 0 ? (
            <div className="flex flex-col items-center gap-3 py-24 text-center">
              <h2 className="text-lg font-semibold">No results found</h2>
              <p className="text-sm text-muted-foreground">
                Your search for "{view.searchQuery}" did not return any results.
              </p>
              <Button variant="outline" size="sm" onClick={() => actions.setSearchQuery({ query: "" })}>
                Clear search
              </Button>
            </div>
          ) : (
            <Welcome firstName={firstName} onCreate={() => setCreateOpen(true)} />
          )
        ) : view.viewMode === "grid" ? (
          <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-4" data-testid="project-grid">
            {folderCards("grid")}
            {projects.map((p) => (
              <ProjectCard
                key={p.id}
                project={p}
                badge={badgeOf(p, "grid")}
                selected={selectedSet.has(p.id)}
                showMenu={showMenus}
                hasFailedTranslation={!!jobs.failedTranslations[p.id]}
                handlers={handlers}
              />
            ))}
          </div>
        ) : (
          <div role="table" aria-label="Projects" className="flex flex-col divide-y divide-border rounded-xl border border-border" data-testid="project-list">
            {folderCards("list")}
            {projects.map((p) => (
              <ProjectRow
                key={p.id}
                project={p}
                badge={badgeOf(p, "list")}
                selected={selectedSet.has(p.id)}
                showMenu={showMenus}
                hasFailedTranslation={!!jobs.failedTranslations[p.id]}
                handlers={handlers}
              />
            ))}
          </div>
        )}
      </main>

      <CreateProjectDialog open={createOpen} onOpenChange={setCreateOpen} />

      <RenameDialog
        open={dialog.kind === "rename"}
        initialName={dialog.kind === "rename" ? (byId(dialog.projectId)?.name ?? "") : ""}
        onClose={closeDialog}
        onRename={(name) => (dialog.kind === "rename" ? renameProject({ id: dialog.projectId, name }) : undefined)}
      />
      <RenameDialog
        open={dialog.kind === "rename-folder"}
        initialName={dialog.kind === "rename-folder" ? (core.folder.getFolderById({ id: dialog.folderId })?.name ?? "") : ""}
        onClose={closeDialog}
        onRename={(name) =>
          dialog.kind === "rename-folder" ? core.folder.renameFolder({ id: dialog.folderId, name }).catch(logFolderFailure) : undefined
        }
      />
      <DeleteDialog
        open={dialog.kind === "delete"}
        names={dialog.kind === "delete" ? dialog.projectIds.map((id) => byId(id)?.name ?? id) : []}
        onClose={closeDialog}
        onConfirm={async () => {
          if (dialog.kind !== "delete") return;
          const ids = dialog.projectIds;
          await deleteProjects({ ids });
          const sel = useProjectsViewModeStore.getState().selectedProjectIds;
          if (ids.some((id) => sel.includes(id))) actions.clearSelectedProjects();
        }}
      />
      <DeleteDialog
        open={dialog.kind === "delete-folder"}
        names={
          dialog.kind === "delete-folder"
            ? [`folder "${core.folder.getFolderById({ id: dialog.folderId })?.name ?? ""}"`]
            : []
        }
        onClose={closeDialog}
        onConfirm={async () => {
          if (dialog.kind !== "delete-folder") return;
          const id = dialog.folderId;
          const inside = core.library.getSavedProjects().filter((p) => p.folderId === id).map((p) => p.id);
          if (inside.length > 0) await core.library.moveProjectsToFolder({ ids: inside, folderId: null });
          await core.folder.deleteFolder({ id }).catch(logFolderFailure);
        }}
      />
      <InfoDialog project={dialog.kind === "info" ? byId(dialog.projectId) : null} onClose={closeDialog} />
      <MoveToFolderDialog
        open={dialog.kind === "move"}
        folders={folders}
        currentFolderId={view.currentFolderId}
        onClose={closeDialog}
        onMove={(folderId) =>
          dialog.kind === "move" ? core.library.moveProjectsToFolder({ ids: dialog.projectIds, folderId }) : undefined
        }
      />
      <NewFolderDialog
        open={dialog.kind === "create-folder"}
        onClose={closeDialog}
        onCreate={(name) => core.folder.createFolder({ name }).then(() => {}, logFolderFailure)}
      />
      <MigrationNotice state={core.library.getMigrationState()} />
    </div>
  );
}

/** The item's selection box: a plain button with a checkbox's role and states (hundreds are listed). */
function ItemCheckbox({ label, checked, onClick, className }: { label: string; checked: boolean; onClick: (e: MouseEvent) => void; className?: string }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      data-state={checked ? "checked" : "unchecked"}
      onClick={onClick}
      className={cn(
        "flex size-4 shrink-0 cursor-pointer items-center justify-center rounded border border-input bg-card focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/40",
        checked && "border-primary bg-primary text-primary-foreground",
        className,
      )}
    >
      {checked && <Check className="size-3" strokeWidth={3} />}
    </button>
  );
}

/** A menu button whose menu is built the first time it is opened. */
function LazyMenu({ label, className, children }: { label: string; className: string; children: () => React.ReactNode }) {
  const [armed, setArmed] = useState(false);
  const [open, setOpen] = useState(false);
  const trigger = (
    <button
      type="button"
      aria-label={label}
      aria-haspopup="menu"
      className={className}
      onPointerDown={(e) => {
        if (armed || e.button !== 0) return;
        e.preventDefault();
        setArmed(true);
        setOpen(true);
      }}
      onKeyDown={(e) => {
        if (armed || (e.key !== "Enter" && e.key !== " " && e.key !== "ArrowDown")) return;
        e.preventDefault();
        setArmed(true);
        setOpen(true);
      }}
    >
      <MoreHorizontal className="size-4" />
    </button>
  );
  if (!armed) return trigger;
  return (
    <DropdownMenu.Root open={open} onOpenChange={setOpen}>
      <DropdownMenu.Trigger asChild>{trigger}</DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <MenuContent>{children()}</MenuContent>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function logFolderFailure(error: unknown): void {
  console.error("Folder operation failed:", error);
}

function Welcome({ firstName, onCreate }: { firstName: string; onCreate: () => void }) {
  const tiles = [
    { icon: Captions, title: "Auto transcribe", text: "Turn speech into precise, time-aligned subtitle cues." },
    { icon: Languages, title: "Translate fluently", text: "Localize subtitles into the language your audience speaks." },
    { icon: Wand2, title: "Style & export", text: "Polish, restyle, and export to SRT, VTT." },
  ];
  return (
    <section className="mx-auto flex w-full max-w-3xl flex-col items-center gap-6 py-16 text-center" data-testid="welcome">
      <div className="flex flex-col items-center gap-2">
        <span className="text-xs font-semibold uppercase tracking-wider text-primary">Welcome</span>
        <h1 className="text-3xl font-semibold tracking-tight">
          {firstName ? `Hi ${firstName}, let's create your first project` : "Let's create your first project"}
        </h1>
        <p className="max-w-xl text-muted-foreground">
          Select a video or audio file and Tessaline will transcribe, translate, and polish subtitles — all privately.
        </p>
      </div>
      <div className="flex w-full flex-col items-center gap-3 rounded-2xl border border-dashed border-border bg-card p-8">
        <Sparkles className="size-6 text-primary" />
        <h2 className="text-lg font-medium">Create a new project</h2>
        <p className="text-sm text-muted-foreground">Supports MP4, MOV, MP3, WAV, and most common video and audio formats.</p>
        <Button onClick={onCreate}>Create your first project</Button>
      </div>
      <div className="grid w-full grid-cols-3 gap-3 text-left">
        {tiles.map((t) => (
          <div key={t.title} className="flex flex-col gap-1 rounded-xl border border-border bg-card p-4">
            <t.icon className="size-5 text-primary" />
            <h3 className="font-medium">{t.title}</h3>
            <p className="text-sm text-muted-foreground">{t.text}</p>
          </div>
        ))}
      </div>
    </section>
  );
}

function Badge({ badge }: { badge: ProjectBadge | null }) {
  if (!badge) return null;
  return (
    <span
      data-testid="project-badge"
      className={cn(
        "inline-flex shrink-0 items-center rounded-full px-2 py-0.5 text-[11px] font-medium",
        badge.tone === "info" && "bg-primary/15 text-primary",
        badge.tone === "error" && "bg-destructive/15 text-destructive",
        badge.tone === "warning" && "bg-amber-500/15 text-amber-600 dark:text-amber-400",
      )}
    >
      {badge.label}
    </span>
  );
}

// A press of the main button without modifiers: one that opens a link in place.
function plainPress(e: { button: number; metaKey: boolean; altKey: boolean; ctrlKey: boolean; shiftKey: boolean }): boolean {
  return e.button === 0 && !e.metaKey && !e.altKey && !e.ctrlKey && !e.shiftKey;
}

function ItemLink({ project, busy, className, children }: { project: ProjectMetadata; busy: boolean; className: string; children: React.ReactNode }) {
  if (busy) {
    return (
      <div className={cn(className, "opacity-60")} aria-disabled="true" data-busy="true">
        {children}
      </div>
    );
  }
  return (
    <Link
      to={`/editor/${project.id}`}
      className={className}
      // A plain click opens the project here: its record is read from the press on, while
      // the button is released and the page changes to the editor.
      onPointerDown={(e) => {
        if (e.isPrimary && plainPress(e)) appServices().editor.project.prefetchProject({ id: project.id });
      }}
      // A click without a press of its own (Enter on the focused link) reads it here.
      onClick={(e) => {
        if (plainPress(e) && !e.defaultPrevented) appServices().editor.project.prefetchProject({ id: project.id });
      }}
    >
      {children}
    </Link>
  );
}

const ProjectCard = memo(function ProjectCard({ project, badge, selected, showMenu, hasFailedTranslation, handlers }: ItemProps) {
  const onCheckbox = (e: MouseEvent) => handlers.checkbox(project, e);
  const menu = showMenu ? <ItemMenu project={project} hasFailedTranslation={hasFailedTranslation} handlers={handlers} /> : null;
  return (
    <div className={cn("group relative rounded-xl border border-border bg-card [contain-intrinsic-size:auto_240px] [content-visibility:auto]", selected && "ring-2 ring-primary")} data-testid="project-item" data-project-id={project.id}>
      <ItemLink project={project} busy={!!badge?.busy} className="flex flex-col">
        <div className="relative flex aspect-video items-center justify-center overflow-hidden rounded-t-xl bg-muted">
          {project.thumbnail ? (
            <img src={project.thumbnail} alt="Project thumbnail" className="size-full object-contain" draggable={false} />
          ) : (
            <Video className="size-8 text-muted-foreground" />
          )}
          {project.duration > 0 && (
            <span className="absolute bottom-1.5 right-1.5 rounded bg-black/70 px-1.5 py-0.5 font-mono text-[11px] text-white">
              {formatProjectDuration(project.duration)}
            </span>
          )}
        </div>
        <div className="flex flex-col gap-1 p-3">
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1 truncate font-medium" title={project.name}>{projectTitle(project.name)}</span>
            <Badge badge={badge} />
          </div>
          <span className="text-xs text-muted-foreground">Created {formatProjectDate(project.createdAt)}</span>
        </div>
      </ItemLink>
      <div className={cn("absolute left-2 top-2", !selected && "opacity-0 group-hover:opacity-100 focus-within:opacity-100")}>
        <ItemCheckbox label={`Select ${project.name}`} checked={selected} onClick={onCheckbox} className={selected ? undefined : "bg-card"} />
      </div>
      {menu && <div className="absolute right-2 top-2">{menu}</div>}
    </div>
  );
}, sameItem);

const ProjectRow = memo(function ProjectRow({ project, badge, selected, showMenu, hasFailedTranslation, handlers }: ItemProps) {
  const onCheckbox = (e: MouseEvent) => handlers.checkbox(project, e);
  const menu = showMenu ? <ItemMenu project={project} hasFailedTranslation={hasFailedTranslation} handlers={handlers} /> : null;
  return (
    <div role="row" className={cn("flex items-center gap-3 px-3 py-2 [contain-intrinsic-size:auto_53px] [content-visibility:auto]", selected && "bg-primary/5")} data-testid="project-item" data-project-id={project.id}>
      <ItemCheckbox label={`Select ${project.name}`} checked={selected} onClick={onCheckbox} />
      <ItemLink project={project} busy={!!badge?.busy} className="flex min-w-0 flex-1 items-center gap-3">
        <div className="flex h-9 w-16 shrink-0 items-center justify-center overflow-hidden rounded bg-muted">
          {project.thumbnail ? (
            <img src={project.thumbnail} alt="Project thumbnail" className="size-full object-contain" draggable={false} />
          ) : (
            <Video className="size-4 text-muted-foreground" />
          )}
        </div>
        <span className="min-w-0 flex-1 truncate font-medium" title={project.name}>{projectTitle(project.name)}</span>
        <Badge badge={badge} />
        <span className="w-20 text-right font-mono text-xs">{project.duration > 0 ? formatProjectDuration(project.duration) : "—"}</span>
        <span className="w-32 text-right text-xs text-muted-foreground">Created {formatProjectDate(project.createdAt)}</span>
      </ItemLink>
      <div className="w-7">{menu}</div>
    </div>
  );
}, sameItem);

interface ItemHandlers {
  checkbox(p: ProjectMetadata, e: MouseEvent): void;
  rename(p: ProjectMetadata): void;
  move(p: ProjectMetadata): void;
  info(p: ProjectMetadata): void;
  retry(p: ProjectMetadata): void;
  remove(p: ProjectMetadata): void;
}

interface ItemProps {
  project: ProjectMetadata;
  badge: ProjectBadge | null;
  selected: boolean;
  showMenu: boolean;
  hasFailedTranslation: boolean;
  handlers: ItemHandlers;
}

function sameItem(a: ItemProps, b: ItemProps): boolean {
  return (
    a.project === b.project &&
    a.selected === b.selected &&
    a.showMenu === b.showMenu &&
    a.hasFailedTranslation === b.hasFailedTranslation &&
    a.handlers === b.handlers &&
    a.badge?.label === b.badge?.label &&
    a.badge?.busy === b.badge?.busy
  );
}

function ItemMenu({ project, hasFailedTranslation, handlers }: { project: ProjectMetadata; hasFailedTranslation: boolean; handlers: ItemHandlers }) {
  return (
    <ProjectMenu
      hasFailedTranslation={hasFailedTranslation}
      onRename={() => handlers.rename(project)}
      onMove={() => handlers.move(project)}
      onInfo={() => handlers.info(project)}
      onRetry={() => handlers.retry(project)}
      onDelete={() => handlers.remove(project)}
    />
  );
}

function FolderCard({
  folder,
  count,
  onOpen,
  onRename,
  onDelete,
  mode,
}: {
  folder: Folder;
  count: number;
  onOpen: () => void;
  onRename: () => void;
  onDelete: () => void;
  mode: "grid" | "list";
}) {
  return (
    <div
      data-testid="folder-item"
      className={cn(
        "relative flex cursor-pointer items-center gap-3 bg-card hover:bg-accent/50",
        mode === "grid" ? "rounded-xl border border-border p-4" : "px-3 py-2",
      )}
      onClick={onOpen}
    >
      <FolderIcon className="size-8 shrink-0 text-primary" />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="truncate font-medium">{folder.name}</span>
        <span className="text-xs text-muted-foreground">
          {count === 1 ? "1 project" : `${count} projects`} · {formatProjectDate(folder.createdAt)}
        </span>
      </div>
      <div onClick={(e) => e.stopPropagation()}>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <button type="button" aria-label="Folder menu" className="cursor-pointer rounded p-1 hover:bg-accent">
              <MoreHorizontal className="size-4" />
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <MenuContent>
              <MenuItem onSelect={onRename}>Rename</MenuItem>
              <MenuItem onSelect={onDelete} destructive>
                Delete
              </MenuItem>
            </MenuContent>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
    </div>
  );
}

function MenuContent({ children }: { children: React.ReactNode }) {
  return (
    <DropdownMenu.Content align="end" className="z-50 min-w-40 rounded-md border border-border bg-card p-1 text-sm shadow-lg">
      {children}
    </DropdownMenu.Content>
  );
}

function MenuItem({ children, onSelect, destructive }: { children: React.ReactNode; onSelect: () => void; destructive?: boolean }) {
  return (
    <DropdownMenu.Item
      onSelect={onSelect}
      className={cn("cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent", destructive && "text-destructive")}
    >
      {children}
    </DropdownMenu.Item>
  );
}

function ProjectMenu({
  hasFailedTranslation,
  onRename,
  onMove,
  onInfo,
  onRetry,
  onDelete,
}: {
  hasFailedTranslation: boolean;
  onRename: () => void;
  onMove: () => void;
  onInfo: () => void;
  onRetry: () => void;
  onDelete: () => void;
}) {
  return (
    <LazyMenu label="Project menu" className="cursor-pointer rounded bg-card/80 p-1 hover:bg-accent">
      {() => (
        <>
          <MenuItem onSelect={onRename}>Rename</MenuItem>
          <MenuItem onSelect={onMove}>Move to folder</MenuItem>
          <MenuItem onSelect={onInfo}>Info</MenuItem>
          {hasFailedTranslation && <MenuItem onSelect={onRetry}>Retry translation</MenuItem>}
          <MenuItem onSelect={onDelete} destructive>
            Delete
          </MenuItem>
        </>
      )}
    </LazyMenu>
  );
}
