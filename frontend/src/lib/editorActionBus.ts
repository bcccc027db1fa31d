/**
 * The application's one editor action bus: handlers subscribe to a named action;
 * dispatching calls every handler of that action in subscription order. An
 * action without handlers does nothing.
 */
export type EditorActionArgs = Record<string, unknown> | undefined;
export type EditorActionHandler = (args: EditorActionArgs, trigger: string | undefined) => void;

export class EditorActionBus {
  private readonly handlers = new Map<string, EditorActionHandler[]>();

  /** Returns the function that unsubscribes this handler again. */
  subscribe(action: string, handler: EditorActionHandler): () => void {
    const list = this.handlers.get(action) ?? [];
    const entry: EditorActionHandler = (args, trigger) => handler(args, trigger);
    this.handlers.set(action, [...list, entry]);
    return () => {
      const current = this.handlers.get(action);
      if (!current) return;
      const rest = current.filter((h) => h !== entry);
      if (rest.length) this.handlers.set(action, rest);
      else this.handlers.delete(action);
    };
  }

  dispatch(action: string, args?: EditorActionArgs, trigger?: string): void {
    const list = this.handlers.get(action);
    if (!list) return;
    for (const handler of list) handler(args, trigger);
  }
}

export const editorActionBus = new EditorActionBus();
