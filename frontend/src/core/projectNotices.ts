// What the open project and the project library have to tell the user. The core
// only reports them; the application shows them (see services/projectNotices).
export type ProjectNotice =
  | { kind: "create-failed"; error: unknown }
  | { kind: "save-failed"; error: unknown }
  | { kind: "unreadable-projects"; ids: string[] }
  | { kind: "rename-missing" }
  | { kind: "rename-failed"; error: unknown }
  | { kind: "duplicate-missing"; count: number }
  | { kind: "duplicate-failed"; error: unknown };

export type ProjectNoticeListener = (notice: ProjectNotice) => void;

export class ProjectNotices {
  private readonly listeners = new Set<ProjectNoticeListener>();

  subscribe(listener: ProjectNoticeListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  report(notice: ProjectNotice): void {
    for (const listener of [...this.listeners]) listener(notice);
  }
}
