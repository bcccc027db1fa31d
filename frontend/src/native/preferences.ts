import type { PersistStorage, StorageValue } from "zustand/middleware";
import { getPreference, removePreference, setPreference } from "./commands";

/** Every front-end preference key starts with this. */
export const PREFERENCE_PREFIX = "tessaline:";

export function preferenceKey(key: string): string {
  return PREFERENCE_PREFIX + key;
}

/** The stored text under "tessaline:" + key, or null when absent. */
export function readPreference(key: string): Promise<string | null> {
  return getPreference(preferenceKey(key));
}

export async function writePreference(key: string, value: string): Promise<void> {
  await setPreference(preferenceKey(key), value);
}

export async function deletePreference(key: string): Promise<void> {
  await removePreference(preferenceKey(key));
}

/**
 * The storage adapter of every persisted store. Names are store names; the
 * "tessaline:" prefix is added by the preference wrappers.
 */
export const preferenceStorage: PersistStorage<unknown> = {
  async getItem(name: string): Promise<StorageValue<unknown> | null> {
    const text = await readPreference(name);
    if (text === null || text === undefined) return null;
    return JSON.parse(text) as StorageValue<unknown>;
  },
  async setItem(name: string, value: StorageValue<unknown>): Promise<void> {
    await writePreference(name, JSON.stringify(value));
  },
  async removeItem(name: string): Promise<void> {
    await deletePreference(name);
  },
};
