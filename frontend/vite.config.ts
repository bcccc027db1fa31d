import { createServer, defineConfig, type HtmlTagDescriptor, type Plugin, type ResolvedConfig, type ViteDevServer } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import Beasties from "beasties";
import { fileURLToPath, URL } from "node:url";

// The sign-in form that index.html shows before any script (its empty
// #boot-sign-in): the sign-in page's own markup, rendered with react-dom/server
// through Vite's module loading, so the page's aliases, settings and classes are
// the ones the page itself has. The dev server renders it on each request; a build
// renders it once through a short-lived server of the same configuration.
function signInFormFromThePage(): Plugin {
  const entry = "/src/features/auth/signInMarkup.tsx";
  let config: ResolvedConfig;
  let devServer: ViteDevServer | undefined;
  const fill = async (server: ViteDevServer, html: string) => {
    const module = (await server.ssrLoadModule(entry)) as { withSignInForm: (html: string) => string };
    return module.withSignInForm(html);
  };
  return {
    name: "tessaline-sign-in-form-from-the-page",
    configResolved(resolved) {
      config = resolved;
    },
    configureServer(server) {
      devServer = server;
    },
    transformIndexHtml: {
      order: "pre",
      async handler(html, ctx) {
        if (ctx.path !== "/index.html") return html;
        if (devServer) return fill(devServer, html);
        const server = await createServer({
          configFile: config.configFile,
          root: config.root,
          mode: config.mode,
          logLevel: "error",
          appType: "custom",
          server: { middlewareMode: true, hmr: false, ws: false, watch: null },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          return await fill(server, html);
        } finally {
          await server.close();
        }
      },
    },
  };
}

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

// The stylesheet's rules that the first frame of index.html uses: those whose
// selectors match its markup (the static sign-in form, the page's own elements),
// in either theme and in any state of the form's controls (a rule for a focused or
// hovered field counts when the field is there), with the @font-face rules of the
// families those rules name, all of their character ranges (a field may take any
// text before the scripts come), and the keyframes they animate with; and the font
// files that its text is set in (the faces of those families whose character
// ranges the text uses). Beasties decides both; it sees the theme classes of both
// themes on the root at once.
class FirstFrameRules extends Beasties {
  getDocumentChars(): undefined {
    return undefined;
  }
}

async function firstFrameStyle(page: string, css: string): Promise<{ rules: string; fonts: string[] }> {
  const body = /<body[^>]*>[\s\S]*<\/body>/.exec(page);
  if (!body) throw new Error("index.html has no body");
  const document = `<!doctype html><html class="light dark boot-sign-in"><head><style>${css.replaceAll("</style", "<\\/style")}</style></head>${body[0]}</html>`;
  const options = { external: false, reduceInlineStyles: true, mergeStylesheets: false, keyframes: "critical", compress: true, logLevel: "warn" } as const;
  const withRules = await new FirstFrameRules({ ...options, inlineFonts: true, preloadFonts: false }).process(document);
  const withFonts = await new Beasties({ ...options, inlineFonts: false, preloadFonts: true }).process(document);
  const rules = /<style>([\s\S]*?)<\/style>/.exec(withRules)?.[1] ?? "";
  const fonts = [...withFonts.matchAll(/<link\b[^>]*\brel="preload"[^>]*>/g)].map((link) => /\bhref="([^"]+)"/.exec(link[0])![1]!);
  return { rules, fonts };
}

// The first frame first. Only the stylesheet's rules that the first frame uses are
// inlined into the page (one request less before anything can be drawn: while the
// shell starts, each request to it waits tens of milliseconds), and the fonts its
// text is set in are preloaded from the top of the page (index.html lays its form
// out once they have come). The whole stylesheet comes with the scripts: it is
// fetched beside them, and the entry runs once it applies, so no screen of the
// application is drawn without it; over the inlined rules it changes nothing of
// what they drew. While index.html shows its static sign-in form, the scripts (and
// their preloads) start only after the form's first frame: fetching and compiling
// a megabyte of modules would otherwise hold that frame back. Other starts load
// them at once.
function scriptsAfterTheFirstFrame(): Plugin {
  return {
    name: "tessaline-scripts-after-the-first-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      async handler(html, ctx) {
        if (!ctx.bundle || ctx.path !== "/index.html") return html;
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>\s*/.exec(html);
        if (!entry) throw new Error("no entry script in index.html");
        const stylesheet = /<link rel="stylesheet" crossorigin href="\/([^"]+\.css)">\s*/.exec(html);
        if (!stylesheet) throw new Error("no stylesheet in index.html");
        const asset = ctx.bundle[stylesheet[1]!];
        if (!asset || asset.type !== "asset") throw new Error(`no asset ${stylesheet[1]}`);
        const css = typeof asset.source === "string" ? asset.source : new TextDecoder().decode(asset.source);
        const preloads: string[] = [entry[1]!];
        let out = html
          .replace(entry[0], "")
          .replace(stylesheet[0], "")
          .replace(/<link rel="modulepreload" crossorigin href="([^"]+)">\s*/g, (_m, href: string) => {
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
          var started = false;
          var start = function () {
            if (started) return;
            started = true;
            var script = document.createElement("script");
            script.type = "module";
            script.crossOrigin = "";
            script.src = ${JSON.stringify(entry[1])};
            document.head.appendChild(script);
          };
          var sheet = document.createElement("link");
          sheet.rel = "stylesheet";
          sheet.crossOrigin = "";
          sheet.href = ${JSON.stringify(`/${stylesheet[1]}`)};
          sheet.onload = sheet.onerror = start;
          document.head.appendChild(sheet);
        };
        if (document.documentElement.classList.contains("boot-sign-in")) {
          var once = function () {
            if (once.done) return;
            once.done = true;
            setTimeout(load, 0);
          };
          document.addEventListener("tessaline:sign-in-form-shown", once);
          // Whatever becomes of the static form, the page comes.
          setTimeout(once, 1000);
        } else load();
      })();
    </script>
  </body>`;
        out = out.replace("</body>", loader);
        const { rules, fonts } = await firstFrameStyle(out, css);
        const fontLinks = fonts.map((href) => `\n    <link rel="preload" as="font" crossorigin href="${href}" />`).join("");
        out = out.replace(/<meta charset="UTF-8" \/>/, (meta) => meta + fontLinks);
        if (fonts.length && !out.includes(fontLinks)) throw new Error("no <meta charset> in index.html for the font preloads");
        return out.replace("</head>", `<style>${rules.replaceAll("</style", "<\\/style")}</style>\n  </head>`);
      },
    },
  };
}

// The page is served by the desktop shell from the embedded build, or by this
// dev server on 127.0.0.1:1420 to a development build of the shell.
export default defineConfig({
  plugins: [react(), tailwindcss(), signInFormFromThePage(), preloadSignInPage(), scriptsAfterTheFirstFrame()],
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
