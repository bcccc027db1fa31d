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

/**
 * The history of the open project. A gesture (a drag, a typed text, a trim) records
 * as it goes and folds into one step at its end: `mark` before its first change,
 * edits with history while it runs, then `squashToMark` (one step) or `bailToMark`
 * (everything since the mark undone and forgotten).
 */
export class CommandManager {
  private history: EditCommand[] = [];
  private redoStack: EditCommand[] = [];
  /** Open marks: an id and the history length when it was set, oldest first. */
  private marks: { id: string; at: number }[] = [];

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
    this.clampMarks();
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
    this.marks = [];
  }

  /** Sets a mark at the present end of the history (a mark of the same id is set anew). */
  mark(id: string): string {
    this.marks = this.marks.filter((m) => m.id !== id);
    this.marks.push({ id, at: this.history.length });
    return id;
  }

  /** Folds every step since the mark into one; the mark (and later ones) go. Unknown marks do nothing. */
  squashToMark(id: string): void {
    const steps = this.takeSinceMark(id);
    if (!steps || steps.length === 0) return;
    this.history.push(steps.length === 1 ? steps[0]! : new BatchCommand(steps));
  }

  /** Undoes and forgets every step since the mark; the mark (and later ones) go. Unknown marks do nothing. */
  bailToMark(id: string): void {
    const steps = this.takeSinceMark(id);
    if (!steps) return;
    for (let i = steps.length - 1; i >= 0; i--) steps[i]!.undo();
  }

  private takeSinceMark(id: string): EditCommand[] | null {
    const i = this.marks.findIndex((m) => m.id === id);
    if (i === -1) return null;
    const at = this.marks[i]!.at;
    this.marks = this.marks.slice(0, i);
    return this.history.splice(at);
  }

  /** After an undo no mark lies past the end of the history. */
  private clampMarks(): void {
    for (const m of this.marks) if (m.at > this.history.length) m.at = this.history.length;
  }
}
