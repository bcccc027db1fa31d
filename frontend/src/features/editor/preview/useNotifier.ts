// Reads a value of a change notifier in a component; re-renders only when the value changes.
import { useCallback, useSyncExternalStore } from "react";

interface Notifier {
  subscribe(listener: () => void): () => void;
}

export function useNotifierValue<T>(notifier: Notifier, read: () => T): T {
  const subscribe = useCallback((listener: () => void) => notifier.subscribe(listener), [notifier]);
  return useSyncExternalStore(subscribe, read, read);
}
