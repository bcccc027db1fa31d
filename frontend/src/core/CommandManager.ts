// The edit history of the open project and the base classes of its undoable edits.
import type { EditorCore } from "./EditorCore";
import type { CueStoreSnapshot } from "./SubtitleCueStore";
import type { TrackRecord } from "./projectRecord";

export abstract class EditCommand {
  abstract execute(): void;
  abstract undo(): void;
  redo(): void {
    this.execute();
  }
}

/** An edit that puts the whole projected track list back on undo. */
export abstract class TimelineCommand extends EditCommand {
  protected savedState: TrackRecord[] | null = null;
  constructor(protected readonly editor: EditorCore) {
    super();
  }
  protected saveState(): void {
    this.savedState = this.editor.timeline.getTracks();
  }
  undo(): void {
    if (this.savedState) this.editor.timeline.updateTracks(this.savedState);
  }
}

/** An edit that restores a cue-store snapshot on undo. */
export abstract class SubtitleCommand extends EditCommand {
  protected snapshot: CueStoreSnapshot | null = null;
  constructor(protected readonly editor: EditorCore) {
    super();
  }
  protected saveSubtitleState({
    trackIds,
    includeClauseGroups = false,
  }: {
    trackIds: string[];
    includeClauseGroups?: boolean;
  }): void {
    this.snapshot = this.editor.subtitle.snapshotForUndo({ trackIds, includeClauseGroups });
  }
  undo(): void {
    if (!this.snapshot) return;
    this.editor.subtitle.restoreFromUndo(this.snapshot);
    this.editor.timeline.notifySubtitleProjectionChanged();
  }
}

export class BatchCommand extends EditCommand {
  constructor(readonly commands: EditCommand[]) {
    super();
  }
  execute(): void {
    for (const c of this.commands) c.execute();
  }
  undo(): void {
    for (let i = this.commands.length - 1; i >= 0; i--) this.commands[i]!.undo();
  }
  redo(): void {
    for (const c of this.commands) c.execute();
  }
}

export class CommandManager {
  private history: EditCommand[] = [];
  private redoStack: EditCommand[] = [];

  execute<C extends EditCommand>({ command }: { command: C }): C {
    command.execute();
    this.history.push(command);
    this.redoStack = [];
    return command;
  }

  undo(): void {
    const command = this.history.pop();
    if (!command) return;
    command.undo();
    this.redoStack.push(command);
  }

  redo(): void {
    const command = this.redoStack.pop();
    if (!command) return;
    command.redo();
    this.history.push(command);
  }

  canUndo(): boolean {
    return this.history.length > 0;
  }

  canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  clear(): void {
    this.history = [];
    this.redoStack = [];
  }
}
