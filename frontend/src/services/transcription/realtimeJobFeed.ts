// The hosted backend's change feed of one job's row: a channel per job that
// reports its subscription status and every update of the row.
import { getSupabase } from "@/remote/supabase";

export interface JobFeedHandlers {
  /** "SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT" or "CLOSED". */
  onStatus(status: string): void;
  onChange(): void;
}

/** Subscribes to the job's feed; the answer removes the channel. */
export type JobFeed = (jobId: string, handlers: JobFeedHandlers) => { remove(): void };

export const subscribeJobFeed: JobFeed = (jobId, handlers) => {
  const supabase = getSupabase();
  const channel = supabase
    .channel(`subtitle-job-${jobId}`)
    .on(
      "postgres_changes",
      { event: "UPDATE", schema: "public", table: "subtitle_jobs", filter: `id=eq.${jobId}` },
      () => handlers.onChange(),
    )
    .subscribe((status) => handlers.onStatus(String(status)));
  return {
    remove: () => {
      void supabase.removeChannel(channel);
    },
  };
};
