import { Toaster as Sonner } from "sonner";
import { useTheme } from "./theme";

/** Toasts at the top centre, 20 px from the edge, in rich colours and the current theme. */
export function Toaster() {
  const { resolvedTheme } = useTheme();
  return <Sonner position="top-center" offset={20} richColors theme={resolvedTheme} />;
}
