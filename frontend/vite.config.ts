import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath, URL } from "node:url";

// The page is served by the desktop shell from the embedded build, or by this
// dev server on 127.0.0.1:1420 to a development build of the shell.
export default defineConfig({
  plugins: [react(), tailwindcss()],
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
