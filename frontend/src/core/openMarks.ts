// The steps of opening a stored project, as User Timing marks named
// "project-open:<step>" (the last of each name is kept): the open's benchmark reads
// them to show where an open's time goes.
export type OpenStep = "record" | "project" | "hydrated" | "media" | "drawn";

const OPEN_MARK_PREFIX = "project-open:";

export function markOpenStep(step: OpenStep): void {
  const name = OPEN_MARK_PREFIX + step;
  performance.clearMarks(name);
  performance.mark(name);
}
