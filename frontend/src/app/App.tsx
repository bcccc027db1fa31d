import { lazy, Suspense, useEffect, useLayoutEffect } from "react";
import { BrowserRouter, Navigate, Route, Routes, useLocation } from "react-router";
import { removeStaticSignIn } from "@/features/auth/staticSignIn";
import { ThemeProvider } from "@/features/shell/theme";
import { Toaster } from "@/features/shell/Toaster";
import { DeepLinkListener } from "@/features/shell/DeepLinkListener";
import { WindowButtons } from "@/features/shell/WindowButtons";
import { RequireAuth } from "@/features/shell/RequireAuth";
import { TitleTooltips } from "@/components/ui/tooltip";

const loadAuthPage = () => import("@/features/auth/AuthPage");
const AuthPage = lazy(loadAuthPage);
const ProjectsPage = lazy(() => import("@/features/projects/ProjectsPage"));
const EditorPage = lazy(() => import("@/features/editor/EditorPage"));

/** The static sign-in form of index.html stays only while the sign-in page is on its way. */
function StaticSignInOnlyForSignIn() {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    if (pathname !== "/auth") removeStaticSignIn();
  }, [pathname]);
  return null;
}

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
      <StaticSignInOnlyForSignIn />
      <Routes>
        <Route path="/auth" element={<AuthPage />} />
        <Route path="/" element={<Navigate to="/projects" replace />} />
        <Route
          path="/projects"
          element={
            <RequireAuth>
              <ProjectsPage />
            </RequireAuth>
          }
        />
        <Route
          path="/editor/:project_id"
          element={
            <RequireAuth>
              <EditorPage />
            </RequireAuth>
          }
        />
        <Route path="*" element={null} />
      </Routes>
    </Suspense>
  );
}

export function App() {
  // Most starts end on the sign-in screen or pass through it: fetch its script while
  // the session is being restored instead of after.
  useEffect(() => {
    void loadAuthPage();
  }, []);
  return (
    <ThemeProvider>
      <Toaster />
      <TitleTooltips />
      <DeepLinkListener />
      <WindowButtons />
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </ThemeProvider>
  );
}
