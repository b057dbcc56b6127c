// The WebAssembly build against the native library and converter: for the
// example and the generated containers, every change's status, message,
// palette and RGBA equal the native library's, and every PNG is byte for
// byte the file the native converter writes, under the same name.
//
// Usage: node exact.mjs MIRABON_JS NATIVE_BUILD WORK_DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { load_module, convert_natively, read_reference, same_bytes } from "./common.mjs";

const [mirabon_js, native, work] = process.argv.slice(2).map((p) => path.resolve(p));
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
fs.mkdirSync(work, { recursive: true });
execFileSync(path.join(native, "web/test/web_make_cases"), [work]);
fs.copyFileSync(path.join(root, "examples/demo.gfo3"), path.join(work, "demo.gfo3"));

const api = await load_module(mirabon_js);
let failures = 0;
function check(ok, what) {
  if (!ok) {
    ++failures;
    console.error("FAIL " + what);
  }
}

// Every change as the wasm sees it, against the reference record by record;
// the PNGs collected by the converter's names.
function compare(name, version) {
  const input = path.join(work, name);
  const reference = read_reference(path.join(native, "web/test/web_reference"), input, version, input + ".ref");
  const bytes = fs.readFileSync(input);
  assert.equal(api.open(bytes, version).status, 0, name + " opens");
  const info = api.info();
  const pngs = new Map();
  let at = 0, failed = false;
  for (let set = 0; set < info.sets; ++set) {
    const listed = api.changes(set);
    if (listed.status !== 0) {
      const r = reference[at++];
      check(r.change === 0xffffffff && r.status === listed.status && r.message === listed.message, `${name} set ${set}: listing`);
      continue;
    }
    listed.changes.forEach((change, k) => {
      const r = reference[at++];
      const where = `${name} set ${set} change ${k}`;
      const palette = api.palette(set, k);
      let status = palette.status, message = palette.message, rgba = null;
      if (status === 0) {
        const shown = api.render(set, k, r.width, r.height);
        ({ status, message, rgba } = shown);
        check(status !== 0 || same_bytes(palette.rgba, r.palette), where + ": palette");
      }
      check(r.set === set && r.change === k, where + ": the reference is in step");
      check(status === r.status && message === r.message, `${where}: status ${status} "${message}", native ${r.status} "${r.message}"`);
      if (status === 0) {
        check(same_bytes(rgba, r.rgba), where + ": RGBA");
        const png = api.png(set, k);
        check(png.status === 0, where + ": PNG");
        if (!failed) pngs.set(api.image_name(name, set, change.frame), png.png);
      } else if (change.texture >= 0) {
        failed = true;
      }
    });
  }
  check(at === reference.length, `${name}: ${reference.length} reference records, ${at} compared`);
  return pngs;
}

const cases = [["demo.gfo3", 3], ["cases.gfo2", 2], ["cases.gfo3", 3], ["damaged.gfo3", 3], ["damaged-early.gfo3", 3]];
for (const [name, version] of cases) {
  const pngs = compare(name, version);
  const native_run = convert_natively(path.join(native, "mirabon"), path.join(work, name), path.join(work, name + ".out"));
  // The converter stops at the first failure: what it wrote is what the
  // wasm gives for every change up to there.
  check([...native_run.files.keys()].every((f) => pngs.has(f)), `${name}: a native file the wasm has no image for`);
  if (native_run.status === 0) check(native_run.files.size === pngs.size, `${name}: ${pngs.size} images, native ${native_run.files.size}`);
  for (const [f, bytes] of native_run.files) check(same_bytes(pngs.get(f) ?? null, bytes), `${name}: ${f} differs`);
  console.log(`${name}: ${pngs.size} images from the wasm, ${native_run.files.size} native files, all compared`);
}
// Every set's animation as the kit writes it, at two rates; for the
// damaged container, the sets before the damage and the refusal of it.
for (const [name, version] of [["demo.gfo3", 3], ["cases.gfo2", 2], ["damaged.gfo3", 3]]) {
  for (const fps of [60, 7]) {
    const dir = path.join(work, `${name}.animate.${fps}`);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(path.join(work, name), path.join(dir, name));
    try {
      execFileSync(path.join(native, "mirabon-kit"), ["animate", "--fps", String(fps), name], { cwd: dir, stdio: "ignore" });
    } catch (e) {
      // A damaged set ends the kit's run; the sets before it are written.
    }
    api.open(fs.readFileSync(path.join(work, name)), version);
    const sets = api.info().sets;
    let compared = 0;
    for (let set = 0; set < sets; ++set) {
      const file = path.join(dir, `${name}_${String(set).padStart(2, "0")}.webp`);
      const made = api.animate(name, set, fps);
      if (fs.existsSync(file)) {
        check(made.outcome === 0 && same_bytes(made.webp, fs.readFileSync(file)), `${name} set ${set} at ${fps}: WebP as the kit's`);
        ++compared;
      } else {
        check(made.outcome !== 0, `${name} set ${set} at ${fps}: the kit wrote no WebP, the wasm made one`);
      }
    }
    console.log(`${name}: ${compared} animations at ${fps} a second as the kit's`);
  }
}

if (failures > 0) {
  console.error(`${failures} failures`);
  process.exit(1);
}
console.log("exact: every RGBA, palette, message and PNG as native");
