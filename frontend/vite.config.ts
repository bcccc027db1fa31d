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

// The first frame first. The stylesheet is inlined into the page (one request less
// before anything can be drawn: while the shell starts, each request to it waits
// tens of milliseconds). While index.html shows its static sign-in form, the scripts
// (and their preloads) start only after the form's first frame: fetching and
// compiling a megabyte of modules would otherwise hold that frame back. Other starts
// load them at once.
function scriptsAfterTheFirstFrame(): Plugin {
  return {
    name: "tessaline-scripts-after-the-first-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || ctx.path !== "/index.html") return html;
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>\s*/.exec(html);
        if (!entry) throw new Error("no entry script in index.html");
        const preloads: string[] = [];
        let out = html.replace(entry[0], "").replace(/<link rel="modulepreload" crossorigin href="([^"]+)">\s*/g, (_m, href: string) => {
          preloads.push(href);
          return "";
        });
        const loader = `<script>
      (function () {
        var load = function () {
          ${JSON.stringify(preloads)}.forEach(function (href) {
            var link = document.createElement("link");
            link.rel = "modulepreload";
            link.crossOrigin = "";
            link.href = href;
            document.head.appendChild(link);
          });
          var script = document.createElement("script");
          script.type = "module";
          script.crossOrigin = "";
          script.src = ${JSON.stringify(entry[1])};
          document.head.appendChild(script);
        };
        if (document.documentElement.classList.contains("boot-sign-in")) requestAnimationFrame(function () { setTimeout(load, 0); });
        else load();
      })();
    </script>
  </body>`;
        out = out.replace("</body>", loader);
        out = out.replace(/<link rel="stylesheet" crossorigin href="\/([^"]+\.css)">/, (link, file: string) => {
          const asset = ctx.bundle![file];
          if (!asset || asset.type !== "asset") return link;
          const css = typeof asset.source === "string" ? asset.source : new TextDecoder().decode(asset.source);
          return `<style>${css.replaceAll("</style", "<\\/style")}</style>`;
        });
        return out;
      },
    },
  };
}

// The page is served by the desktop shell from the embedded build, or by this
// dev server on 127.0.0.1:1420 to a development build of the shell.
export default defineConfig({
  plugins: [react(), tailwindcss(), preloadSignInPage(), scriptsAfterTheFirstFrame()],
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
