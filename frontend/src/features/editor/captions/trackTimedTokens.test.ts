import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import type { WordTimingArtifact } from "@/services/jobServiceClient";
import { jobsWithoutWords, timedTokensByTrack, useTrackTimedTokens } from "./trackTimedTokens";

const mapping = (trackId: string, jobId: string): SubtitleTrackMapping => ({
  trackId,
  jobId,
  mediaId: `m-${trackId}`,
  projectId: "p",
  mediaFingerprint: "f",
  sourceLanguage: "en",
});
const words = (...tokens: string[]) =>
  ({ tokens: tokens.map((token, i) => ({ token, type: "word", start: i, end: i + 0.5 })) }) as unknown as WordTimingArtifact;

afterEach(() => useSubtitleJobStore.setState({ cachedWordArtifacts: {} }));

describe("timed words for splits", () => {
  const mappings = [mapping("a", "j1"), mapping("b", "j2"), mapping("c", "j2"), mapping("hidden", "j3")];
  const listed = new Set(["a", "b", "c"]);

  it("gives each listed track its job's tokens and names the jobs still without words", () => {
    const artifacts = { j1: words("hi", "there"), j3: words("x") };
    const tokens = timedTokensByTrack(mappings, listed, artifacts);
    expect([...tokens.keys()]).toEqual(["a"]);
    expect(tokens.get("a")!.map((t) => t.token)).toEqual(["hi", "there"]);
    expect(jobsWithoutWords(mappings, listed, artifacts)).toEqual(["j2"]);
    // An artifact without tokens gives the track none (splits go on the text alone).
    expect(timedTokensByTrack(mappings, listed, { j1: { tokens: [] } }).size).toBe(0);
  });

  it("loads missing words once per change of the set of such jobs and ignores failures", async () => {
    useSubtitleJobStore.setState({ cachedWordArtifacts: { j1: words("hi") } });
    const load = vi.fn((jobId: string) => (jobId === "j4" ? Promise.reject(new Error("offline")) : Promise.resolve(null)));
    const { result, rerender } = renderHook(({ m }) => useTrackTimedTokens(m, listed, load), { initialProps: { m: mappings } });
    expect(load.mock.calls).toEqual([["j2"]]);
    rerender({ m: [...mappings] });
    expect(load).toHaveBeenCalledTimes(1);

    act(() => useSubtitleJobStore.getState().setCachedWordArtifact("j2", words("one", "two")));
    expect([...result.current.keys()].sort()).toEqual(["a", "b", "c"]);
    expect(result.current.get("c")!.map((t) => t.token)).toEqual(["one", "two"]);

    rerender({ m: [...mappings, mapping("a", "j4")] });
    await act(async () => {});
    expect(load.mock.calls.map((c) => c[0])).toEqual(["j2", "j4"]);
    expect(result.current.get("a")!.map((t) => t.token)).toEqual(["hi"]);
  });
});
