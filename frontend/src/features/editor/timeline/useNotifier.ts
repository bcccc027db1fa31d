import { useCallback, useRef, useSyncExternalStore } from "react";
import type { ChangeNotifier } from "@/core/ChangeNotifier";

const sameArray = (a: unknown, b: unknown) =>
  Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

/**
 * A value read from an editor manager, read again on each of its notices. An array
 * read equal item by item to the last one is the last one, so a reader that builds
 * a new array each time does not redraw for nothing.
 */
export function useNotifier<T>(notifier: ChangeNotifier, read: () => T): T {
  const readRef = useRef(read);
  readRef.current = read;
  const last = useRef<{ value: T } | null>(null);
  const subscribe = useCallback((cb: () => void) => notifier.subscribe(cb), [notifier]);
  const snapshot = () => {
    const value = readRef.current();
    if (last.current && (Object.is(last.current.value, value) || sameArray(last.current.value, value))) return last.current.value;
    last.current = { value };
    return value;
  };
  return useSyncExternalStore(subscribe, snapshot);
}
