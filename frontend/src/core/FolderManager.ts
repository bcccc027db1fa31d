// The signed-in user's folder list. Changes apply in memory first, then the whole list is written.
import { loadFolders, saveFolders } from "@/native/commands";
import { ChangeNotifier } from "./ChangeNotifier";
import { folderFromRecord, folderToRecord, type Folder, type FolderRecord } from "./mediaRecord";
import { newId } from "./projectRecord";

export class FolderManager extends ChangeNotifier {
  private folders: Folder[] = [];
  private isLoaded = false;

  getFolders(): Folder[] {
    return this.folders;
  }
  getFolderById({ id }: { id: string }): Folder | null {
    return this.folders.find((f) => f.id === id) ?? null;
  }
  getIsLoaded(): boolean {
    return this.isLoaded;
  }

  async loadFolders(): Promise<void> {
    try {
      const records = (await loadFolders<FolderRecord[] | null>()) ?? [];
      this.folders = records.map(folderFromRecord);
      this.isLoaded = true;
      this.notify();
    } catch (error) {
      console.error("Failed to load folders:", error);
    }
  }

  async createFolder({ name }: { name: string }): Promise<Folder> {
    const now = new Date();
    const folder: Folder = { id: newId(), name, createdAt: now, updatedAt: new Date(now) };
    this.folders = [...this.folders, folder];
    const written = this.persist();
    this.notify();
    await written;
    return folder;
  }

  async renameFolder({ id, name }: { id: string; name: string }): Promise<void> {
    this.folders = this.folders.map((f) => (f.id === id ? { ...f, name, updatedAt: new Date() } : f));
    const written = this.persist();
    this.notify();
    await written;
  }

  async deleteFolder({ id }: { id: string }): Promise<void> {
    this.folders = this.folders.filter((f) => f.id !== id);
    const written = this.persist();
    this.notify();
    await written;
  }

  async persist(): Promise<void> {
    await saveFolders(this.folders.map(folderToRecord));
  }

  resetForUserChange(): void {
    this.folders = [];
    this.isLoaded = false;
    this.notify();
  }
}
