// Reads a value of a change notifier (an editor manager) in a component.
import { useCallback, useRef, useSyncExternalStore } from "react";

interface Notifier {
  subscribe(listener: () => void): () => void;
}

const sameArray = (a: unknown, b: unknown) =>
  Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

/**
 * A value read from a notifier, read again on each of its notices; the component
 * re-renders only when the value changes. An array read equal item by item to the
 * last one is the last one, so a reader that builds a new array each time does not
 * redraw for nothing.
 */
export function useNotifierValue<T>(notifier: Notifier, read: () => T): T {
  const readRef = useRef(read);
  readRef.current = read;
  const last = useRef<{ value: T } | null>(null);
  const subscribe = useCallback((listener: () => void) => notifier.subscribe(listener), [notifier]);
  const snapshot = () => {
    const value = readRef.current();
    if (last.current && (Object.is(last.current.value, value) || sameArray(last.current.value, value))) return last.current.value;
    last.current = { value };
    return value;
  };
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
