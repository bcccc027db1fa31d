import { lazy, Suspense } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { ThemeProvider } from "@/features/shell/theme";
import { Toaster } from "@/features/shell/Toaster";
import { DeepLinkListener } from "@/features/shell/DeepLinkListener";
import { WindowButtons } from "@/features/shell/WindowButtons";
import { RequireAuth } from "@/features/shell/RequireAuth";

const AuthPage = lazy(() => import("@/features/auth/AuthPage"));
const ProjectsPage = lazy(() => import("@/features/projects/ProjectsPage"));
const EditorPage = lazy(() => import("@/features/editor/EditorPage"));

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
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
  return (
    <ThemeProvider>
      <Toaster />
      <DeepLinkListener />
      <WindowButtons />
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </ThemeProvider>
  );
}
