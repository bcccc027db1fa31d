// A set of listeners called with no argument on every change; views redraw on any notice.
export type Listener = () => void;

export class ChangeNotifier {
  private listeners = new Set<Listener>();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  clearSubscriptions(): void {
    this.listeners.clear();
  }
}
