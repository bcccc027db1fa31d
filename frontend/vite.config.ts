import { defineConfig, type HtmlTagDescriptor, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath, URL } from "node:url";

// Most starts end on the sign-in page: its chunk and everything that chunk imports
// are fetched alongside the entry's own chunks instead of after the first render.
function preloadSignInPage(): Plugin {
  const page = "/src/features/auth/AuthPage.tsx";
  return {
    name: "tessaline-preload-sign-in-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle;
        // Only the application's own page; test pages built with this configuration
        // have other entries.
        if (!bundle || ctx.path !== "/index.html") return html;
        const chunks = Object.values(bundle).flatMap((c) => (c.type === "chunk" ? [c] : []));
        const start = chunks.find((c) => c.facadeModuleId?.replaceAll("\\", "/").endsWith(page));
        if (!start) throw new Error(`no chunk for ${page}`);
        const files: string[] = [];
        const visit = (fileName: string) => {
          if (files.includes(fileName)) return;
          files.push(fileName);
          for (const name of chunks.find((c) => c.fileName === fileName)?.imports ?? []) visit(name);
        };
        visit(start.fileName);
        const tags: HtmlTagDescriptor[] = files
          .filter((file) => !html.includes(`/${file}"`))
          .map((file) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` }, injectTo: "head" }));
        return { html, tags };
      },
    },
  };
}

// The page is served by the desktop shell from the embedded build, or by this
// dev server on 127.0.0.1:1420 to a development build of the shell.
export default defineConfig({
  plugins: [react(), tailwindcss(), preloadSignInPage()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  // Only VITE_* settings reach the page.
  envPrefix: "VITE_",
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: process.env.TESSALINE_FRONTEND_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        // The libraries in five long-lived chunks; the entry's static imports of the
        // first four are preloaded by the page.
        codeSplitting: {
          groups: [
            { name: "vendor-react", test: /node_modules[\\/](react|react-dom|react-router|scheduler|cookie|set-cookie-parser)[\\/]/, priority: 50 },
            { name: "vendor-supabase", test: /node_modules[\\/](@supabase|tslib|iceberg-js)[\\/]/, priority: 40 },
            { name: "vendor-icons", test: /node_modules[\\/]lucide-react[\\/]/, priority: 40 },
            { name: "vendor-forms", test: /node_modules[\\/](react-hook-form|@hookform|zod)[\\/]/, priority: 40 },
            { name: "vendor-ui", test: /node_modules[\\/](radix-ui|@radix-ui|sonner|@floating-ui|aria-hidden|react-remove-scroll|react-remove-scroll-bar|react-style-singleton|use-callback-ref|use-sidecar|get-nonce|detect-node-es|tslib)[\\/]/, priority: 30 },
            { name: "platform", test: /src[\\/](components[\\/]ui|lib[\\/]platform|features[\\/]shell[\\/]ThemeToggle|features[\\/]auth[\\/]useAuth)/, priority: 20 },
          ],
        },
      },
    },
  },
});
