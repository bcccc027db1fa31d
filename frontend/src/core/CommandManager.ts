// The edit history of the open project and the one shape of its undoable edits.
import type { EditorCore } from "./EditorCore";

/** One step of the history. A redo applies the step again. */
export interface EditCommand {
  /** What the step does, in words ("Move element"). */
  readonly name: string;
  execute(): void;
  undo(): void;
  redo(): void;
}

/**
 * What an edit keeps, before it changes anything, to put the change back: a snapshot
 * of the whole track list, or only of the cue lists it touches (the patch of single
 * cues), and any other way back it names. Undone last first.
 */
/** What an edit's undo record reaches: the timeline's tracks and the cue store. */
export type EditTarget = Pick<EditorCore, "timeline" | "subtitle">;

export class UndoRecord {
  private readonly steps: (() => void)[] = [];
  constructor(private readonly editor: EditTarget) {}

  /** The whole projected track list, put back with the timeline's `updateTracks`. */
  tracks(): void {
    const { timeline } = this.editor;
    const saved = timeline.getTracks();
    this.steps.push(() => timeline.updateTracks(saved));
  }

  /**
   * The cue lists of these tracks (with every clause group when asked), put back in
   * the cue store in one transaction, then the projection change is told (unless
   * `quiet`: an edit of a cue's text only, which the timeline does not draw).
   */
  cues({ trackIds, includeClauseGroups = false, quiet = false }: { trackIds: readonly string[]; includeClauseGroups?: boolean; quiet?: boolean }): void {
    const { subtitle, timeline } = this.editor;
    const snapshot = subtitle.snapshotForUndo({ trackIds: [...new Set(trackIds)], includeClauseGroups });
    this.steps.push(() => {
      subtitle.restoreFromUndo(snapshot);
      if (!quiet) timeline.notifySubtitleProjectionChanged();
    });
  }

  /** Another way back, for what lives outside the tracks and cues. */
  then(revert: () => void): void {
    this.steps.push(revert);
  }

  /** Runs `command` as part of this edit; its undo becomes part of this edit's. */
  run(command: EditCommand): void {
    command.execute();
    this.steps.push(() => command.undo());
  }

  revert(): void {
    for (let i = this.steps.length - 1; i >= 0; i--) this.steps[i]!();
  }
}

/**
 * An edit: its name and its change, which first keeps in the record what its undo
 * needs. Every apply starts a new record, so a redo keeps what it finds then.
 */
export class Edit implements EditCommand {
  private record: UndoRecord | null = null;
  constructor(
    private readonly editor: EditTarget,
    readonly name: string,
    private readonly change: (save: UndoRecord) => void,
  ) {}
  execute(): void {
    this.record = new UndoRecord(this.editor);
    this.change(this.record);
  }
  undo(): void {
    this.record?.revert();
  }
  redo(): void {
    this.execute();
  }
}

/** Steps made one: applied in order, undone in reverse order. */
export class BatchCommand implements EditCommand {
  readonly name: string;
  constructor(
    readonly commands: EditCommand[],
    name?: string,
  ) {
    this.name = name ?? commands[0]?.name ?? "Edit";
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
 * (everything since the mark undone and forgotten). A change shown while it is made
 * but recorded only at its end (a slider being dragged) runs live (`applyLive`) and
 * ends with `commitLive`.
 */
export class CommandManager {
  private history: EditCommand[] = [];
  private redoStack: EditCommand[] = [];
  /** Open marks: an id and the history length when it was set, oldest first. */
  private marks: { id: string; at: number }[] = [];
  /** The live changes of each gesture not yet committed, oldest first. */
  private live = new Map<string, EditCommand[]>();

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

  /**
   * A live change of a gesture: run at once, outside the history, and kept under the
   * gesture's id until the gesture is committed. Kept across project changes: the id
   * names what the changes belong to.
   */
  applyLive({ gesture, command }: { gesture: string; command: EditCommand }): void {
    command.execute();
    const changes = this.live.get(gesture);
    if (changes) changes.push(command);
    else this.live.set(gesture, [command]);
  }

  /**
   * Ends a gesture with its final change: the gesture's live changes are put back,
   * then `command` runs as one step, so that its undo returns to the state before the
   * gesture. Without live changes it is `execute`.
   */
  commitLive<C extends EditCommand>({ gesture, command }: { gesture: string; command: C }): C {
    const changes = this.live.get(gesture);
    this.live.delete(gesture);
    if (changes) for (let i = changes.length - 1; i >= 0; i--) changes[i]!.undo();
    return this.execute({ command });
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
