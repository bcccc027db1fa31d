import { describe, expect, it } from "vitest";
import { missingServiceSettings, missingServicesMessage } from "./config";

describe("the remote services' build settings", () => {
  const all = {
    VITE_HOSTED_BACKEND_URL: "https://backend.example",
    VITE_HOSTED_BACKEND_ANON_KEY: "key",
    VITE_JOB_SERVICE_URL: "https://jobs.example:8080",
  };
  it.each([
    ["all set", all, []],
    ["no key (the default build)", { ...all, VITE_HOSTED_BACKEND_ANON_KEY: "" }, ["TESSALINE_BACKEND_ANON_KEY"]],
    ["blank values", { ...all, VITE_HOSTED_BACKEND_URL: "  ", VITE_JOB_SERVICE_URL: undefined }, ["TESSALINE_BACKEND_URL", "TESSALINE_JOB_SERVICE_URL"]],
    ["none", {}, ["TESSALINE_BACKEND_URL", "TESSALINE_BACKEND_ANON_KEY", "TESSALINE_JOB_SERVICE_URL"]],
  ])("%s", (_what, env, missing) => {
    expect(missingServiceSettings(env)).toEqual(missing);
  });

  it("names what is missing and how to run without it", () => {
    const text = missingServicesMessage(["TESSALINE_BACKEND_ANON_KEY"]);
    expect(text).toContain("TESSALINE_BACKEND_ANON_KEY is not set");
    expect(text).toContain("bash scripts/run.sh");
    expect(missingServicesMessage(["A", "B"])).toContain("A, B are not set");
  });
});
