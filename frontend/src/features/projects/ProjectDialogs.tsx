// The projects page's dialogs: rename, delete, info, move to folder, new folder,
// and the migration notice.
import { useEffect, useState, type ReactNode } from "react";
import { Dialog } from "radix-ui";
import { AlertTriangle, Loader2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import type { Folder } from "@/core/mediaRecord";
import type { MigrationState } from "@/core/MigrationCoordinator";
import type { ProjectMetadata } from "@/core/projectRecord";
import { formatProjectDate, formatProjectDuration } from "./projectItems";

function Modal({
  open,
  onClose,
  title,
  children,
  dismissible = true,
}: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children: ReactNode;
  dismissible?: boolean;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && dismissible && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => !dismissible && e.preventDefault()}
          onPointerDownOutside={(e) => !dismissible && e.preventDefault()}
          className="fixed left-1/2 top-1/2 z-50 flex w-[440px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-xl border border-border bg-card p-6 shadow-xl"
        >
          <Dialog.Title className="break-words text-lg font-semibold">{title}</Dialog.Title>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function RenameDialog({
  open,
  initialName,
  onClose,
  onRename,
}: {
  open: boolean;
  initialName: string;
  onClose: () => void;
  onRename: (name: string) => void | Promise<void>;
}) {
  const [name, setName] = useState(initialName);
  useEffect(() => setName(initialName), [initialName, open]);
  const submit = async () => {
    await onRename(name);
    onClose();
  };
  return (
    <Modal open={open} onClose={onClose} title="Rename project">
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1 text-sm font-medium">
          New name
          <Input value={name} placeholder="Enter a new name" onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit">Rename</Button>
        </div>
      </form>
    </Modal>
  );
}

export function DeleteDialog({
  open,
  names,
  onClose,
  onConfirm,
}: {
  open: boolean;
  /** One name for one item; several make the "<n> projects" form. */
  names: string[];
  onClose: () => void;
  onConfirm: () => void | Promise<void>;
}) {
  const one = names.length === 1;
  const title = one ? `Delete '${names[0]}'?` : `Delete ${names.length} projects?`;
  return (
    <Modal open={open} onClose={onClose} title={title}>
      <div role="alert" className="flex gap-2 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm">
        <AlertTriangle className="mt-0.5 size-4 shrink-0 text-destructive" />
        <div>
          <div className="font-medium">Warning</div>
          <div>
            This will permanently delete {one ? `"${names[0]}"` : `${names.length} projects`} and all associated files.
          </div>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button
          variant="destructive"
          onClick={async () => {
            await onConfirm();
            onClose();
          }}
        >
          Delete project
        </Button>
      </div>
    </Modal>
  );
}

export function InfoDialog({ project, onClose }: { project: ProjectMetadata | null; onClose: () => void }) {
  const rows: [string, string][] = project
    ? [
        ["Duration", project.duration > 0 ? formatProjectDuration(project.duration) : "0:00"],
        ["Created", formatProjectDate(project.createdAt)],
        ["Modified", formatProjectDate(project.updatedAt)],
        ["Project ID", project.id.slice(0, 8)],
      ]
    : [];
  return (
    <Modal open={!!project} onClose={onClose} title={project?.name ?? ""}>
      <dl className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 text-sm">
        {rows.map(([k, v]) => (
          <div key={k} className="contents">
            <dt className="text-muted-foreground">{k}</dt>
            <dd className="text-right font-mono">{v}</dd>
          </div>
        ))}
      </dl>
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onClose}>
          Close
        </Button>
        <Button onClick={onClose}>Done</Button>
      </div>
    </Modal>
  );
}

export function MoveToFolderDialog({
  open,
  folders,
  currentFolderId,
  onClose,
  onMove,
}: {
  open: boolean;
  folders: readonly Folder[];
  currentFolderId: string | null;
  onClose: () => void;
  onMove: (folderId: string | null) => void | Promise<void>;
}) {
  const [choice, setChoice] = useState<string | null>(currentFolderId);
  useEffect(() => setChoice(currentFolderId), [currentFolderId, open]);
  const options: { id: string | null; name: string }[] = [{ id: null, name: "No folder (root)" }, ...folders];
  return (
    <Modal open={open} onClose={onClose} title="Move to folder">
      <div role="radiogroup" className="flex max-h-72 flex-col gap-1 overflow-y-auto">
        {options.map((o) => (
          <button
            key={o.id ?? "root"}
            type="button"
            role="radio"
            aria-checked={choice === o.id}
            onClick={() => setChoice(o.id)}
            className="flex cursor-pointer items-center justify-between rounded-md px-3 py-2 text-left text-sm hover:bg-accent aria-checked:bg-primary/10 aria-checked:font-medium"
          >
            <span>{o.name}</span>
            {o.id === currentFolderId && <span className="text-xs text-muted-foreground">current</span>}
          </button>
        ))}
      </div>
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button
          disabled={choice === currentFolderId}
          onClick={async () => {
            await onMove(choice);
            onClose();
          }}
        >
          Move
        </Button>
      </div>
    </Modal>
  );
}

export function NewFolderDialog({
  open,
  onClose,
  onCreate,
}: {
  open: boolean;
  onClose: () => void;
  onCreate: (name: string) => void | Promise<void>;
}) {
  const [name, setName] = useState("New Folder");
  useEffect(() => setName("New Folder"), [open]);
  const submit = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    await onCreate(trimmed);
    onClose();
  };
  return (
    <Modal open={open} onClose={onClose} title="New folder">
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1 text-sm font-medium">
          Folder name
          <Input
            value={name}
            placeholder="Enter folder name"
            onChange={(e) => setName(e.target.value)}
            onFocus={(e) => e.currentTarget.select()}
            autoFocus
          />
        </label>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit">Create</Button>
        </div>
      </form>
    </Modal>
  );
}

export function MigrationNotice({ state }: { state: MigrationState }) {
  const one = !!state.projectName;
  return (
    <Modal open={state.isMigrating} onClose={() => {}} dismissible={false} title={one ? "Updating project" : "Updating projects"}>
      <div className="flex items-center gap-3 text-sm">
        <Loader2 className="size-5 animate-spin" />
        <span>
          {one
            ? `Upgrading "${state.projectName}" from v${state.fromVersion} to v${state.toVersion}`
            : `Upgrading projects from v${state.fromVersion} to v${state.toVersion}`}
        </span>
      </div>
    </Modal>
  );
}
