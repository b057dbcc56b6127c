// Puts the page together from web/page/, the module and fflate:
//   OUT/site/                  the files to serve, as they are
//   OUT/mirabon-viewer.html    the same in one file: styles and scripts
//                              inlined, the worker's scripts in a text
//                              block the page starts its worker from
//
// Usage: node assemble.mjs MIRABON_JS OUT
import fs from "node:fs";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const [mirabon_js, out] = process.argv.slice(2).map((p) => path.resolve(p));
const page = path.join(here, "page");
const fflate = path.join(here, "node_modules/fflate");

const files = {
  "index.html": fs.readFileSync(path.join(page, "index.html"), "utf8"),
  "viewer.css": fs.readFileSync(path.join(page, "viewer.css"), "utf8"),
  "viewer.js": fs.readFileSync(path.join(page, "viewer.js"), "utf8"),
  "api.js": fs.readFileSync(path.join(page, "api.js"), "utf8"),
  "worker.js": fs.readFileSync(path.join(page, "worker.js"), "utf8"),
  "fflate.js": fs.readFileSync(path.join(fflate, "umd/index.js"), "utf8"),
  "mirabon.js": fs.readFileSync(mirabon_js, "utf8"),
  "fflate-LICENSE.txt": fs.readFileSync(path.join(fflate, "LICENSE"), "utf8"),
};

const site = path.join(out, "site");
fs.rmSync(site, { recursive: true, force: true });
fs.mkdirSync(site, { recursive: true });
for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(site, name), text);

// Text inside a script element ends at the first "</script"; none of ours
// may hold one.
function inline(name) {
  if (/<\/script/i.test(files[name])) throw new Error(`${name} holds "</script" and cannot be inlined`);
  return files[name];
}
const worker = ["api.js", "fflate.js", "mirabon.js", "worker.js"].map(inline).join("\n;\n");
let html = files["index.html"]
  .replace('<link rel="stylesheet" href="viewer.css">', () => `<style>\n${files["viewer.css"]}</style>`)
  .replace('<script src="api.js"></script>', () => `<script>\n${inline("api.js")}</script>`)
  .replace('<script src="viewer.js"></script>', () =>
    `<script type="text/plain" id="worker-source">\n${worker}</script>\n<script>\n${inline("viewer.js")}</script>`);
if (/(src|href)="(?!#|data:)/.test(html.replace(/<script type="text\/plain"[\s\S]*?<\/script>/, "")))
  throw new Error("the single file still refers to another file");
// fflate's licence goes with its code.
const licence = files["fflate-LICENSE.txt"].replace(/--/g, "- -");
html = html.replace("<!doctype html>", () => `<!doctype html>\n<!-- fflate is inlined below, under its licence:\n\n${licence}\n-->`);
fs.writeFileSync(path.join(out, "mirabon-viewer.html"), html);
