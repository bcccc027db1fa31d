import { useEffect, useRef, useState } from "react";
import { DropdownMenu } from "radix-ui";
import { Languages, Loader2 } from "lucide-react";
import { toast } from "sonner";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { readPreference, writePreference } from "@/native/preferences";
import { appServices } from "@/app/composition";
import { languagesInUse, MAX_TRANSLATION_LANGUAGES } from "@/services/translation/translationEngine";
import { offeredLanguages, parseStoredChoice, pushRecentLanguage } from "./translateChoices";

const TARGET_KEY = "translation-target-language";
const RECENT_KEY = "translation-recent-languages";
const isString = (v: unknown): v is string => typeof v === "string";
const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isString);

export function TranslateMenu({ projectId }: { projectId: string }) {
  const mappings = useSubtitleJobStore((s) => s.subtitleTrackMap);
  const own = Object.values(mappings).filter((m) => m?.projectId === projectId);
  const [target, setTarget] = useState("none");
  const [recent, setRecent] = useState<string[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [progress, setProgress] = useState<null | { done: number; total: number }>(null);
  const running = useRef(false);

  useEffect(() => {
    let current = true;
    void Promise.all([readPreference(TARGET_KEY).catch(() => null), readPreference(RECENT_KEY).catch(() => null)]).then(([t, r]) => {
      if (!current) return;
      setTarget(parseStoredChoice(t, "none", isString));
      setRecent(parseStoredChoice(r, [], isStringList));
      setLoaded(true);
    });
    return () => {
      current = false;
    };
  }, []);
  useEffect(() => {
    if (!loaded) return;
    void writePreference(TARGET_KEY, JSON.stringify(target)).catch(() => {});
    void writePreference(RECENT_KEY, JSON.stringify(recent)).catch(() => {});
  }, [loaded, target, recent]);

  if (own.length === 0) return null;
  if (progress) {
    return (
      <button type="button" disabled className="flex h-7 items-center gap-1.5 rounded-md border border-border px-2.5 text-xs opacity-70">
        <Loader2 className="size-3.5 animate-spin" />
        {progress.total > 0 ? `Translating ${Math.min(progress.done, progress.total)}/${progress.total}...` : "Translating..."}
      </button>
    );
  }
  const inUse = languagesInUse(projectId);
  const options = offeredLanguages(new Set(own.map((m) => m.sourceLanguage)), recent, inUse);
  const choose = async (code: string) => {
    if (running.current) return;
    if (inUse.size >= MAX_TRANSLATION_LANGUAGES && !inUse.has(code)) {
      toast.error("Translation limit reached (3 languages per project). Please create a new project for additional translations.");
      return;
    }
    setTarget(code);
    setRecent((r) => pushRecentLanguage(r, code));
    running.current = true;
    setProgress({ done: 0, total: 0 });
    try {
      await appServices().translation.translateSubtitles(projectId, code, { onBatchProgress: (done, total) => setProgress({ done, total }) });
    } catch (error) {
      console.error("Translation failed:", error);
    } finally {
      running.current = false;
      setProgress(null);
    }
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button type="button" className="flex h-7 items-center gap-1.5 rounded-md border border-border px-2.5 text-xs hover:bg-accent">
          <Languages className="size-3.5" />
          Translate
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className="z-50 max-h-96 min-w-48 overflow-y-auto rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg">
          {options.map((l) => (
            <DropdownMenu.Item
              key={l.code}
              onSelect={() => void choose(l.code)}
              className="flex cursor-pointer select-none items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-popover-hover"
            >
              <span className="flex-1">{l.name}</span>
              {l.mark && <span className="text-[11px] text-muted-foreground">{l.mark}</span>}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
