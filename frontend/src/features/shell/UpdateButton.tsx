import { Download } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useUpdateStore } from "@/stores/updateStore";
import { installUpdate } from "./updateFlow";

export function updateButtonLabel(status: string, version: string | undefined): string {
  return status === "downloading" ? "Updating..." : `Update v${version ?? ""}`;
}

/** Shown while an update is available, downloading or failed. */
export function UpdateButton() {
  const status = useUpdateStore((s) => s.status);
  const version = useUpdateStore((s) => s.updateInfo?.version);
  if (status !== "available" && status !== "downloading" && status !== "error") return null;
  return (
    <Button
      variant="secondary"
      size="sm"
      disabled={status === "downloading"}
      onClick={() => {
        void installUpdate();
      }}
    >
      <Download className="size-3.5" />
      {updateButtonLabel(status, version)}
    </Button>
  );
}
