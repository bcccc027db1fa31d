import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAuthStore } from "@/stores/authStore";

export function FullWindowLoading() {
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-3 text-muted-foreground">
      <div className="size-8 animate-spin rounded-full border-2 border-primary border-t-transparent" role="status" />
      <p className="text-sm">Loading...</p>
    </div>
  );
}

/** Shows its screen only when signed in; sends everyone else to /auth. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const isLoading = useAuthStore((s) => s.isLoading);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  if (isLoading) return <FullWindowLoading />;
  if (!isAuthenticated) return <Navigate to="/auth" replace />;
  return <>{children}</>;
}
