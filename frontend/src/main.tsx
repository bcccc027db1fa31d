import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
import "@fontsource/jetbrains-mono/400.css";
import "@fontsource/jetbrains-mono/500.css";
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { initializeAuth } from "./features/auth/accountFlow";
import { runUpdateCheck } from "./features/shell/updateFlow";
import { installContextMenuRule } from "./lib/contextMenu";
import { askPlatformOnce } from "./lib/platform";

void initializeAuth();
void runUpdateCheck();
installContextMenuRule();
askPlatformOnce();

const root = document.getElementById("root");
if (!root) throw new Error("#root not found in index.html");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
