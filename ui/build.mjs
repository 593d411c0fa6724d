// Builds the page into dist/: the markup, one script bundle and one style sheet, under the
// fixed paths the markup names.
import { build } from "esbuild";
import { copyFile, mkdir, rm } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? join(here, "dist");

await rm(out, { recursive: true, force: true });
await mkdir(join(out, "assets"), { recursive: true });
await build({
  entryPoints: [join(here, "src/main/main.ts")],
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  legalComments: "none",
  outfile: join(out, "assets/index-DITfSrPw.js"),
  logLevel: "warning",
});
await build({
  entryPoints: [join(here, "styles.css")],
  bundle: true,
  minify: true,
  outfile: join(out, "assets/index-B8A3Uwq1.css"),
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(out, "index.html"));
