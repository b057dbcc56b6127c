// The page in Debian's chromium, served and from file://: a container
// through the file input, its counts and cards, playing and stepping, the
// shown change's RGBA (the worker's buffer, not the canvas, which is not
// exact below full alpha) against the native library's, a saved PNG and
// ZIP against the native converter's files, a damaged container's message,
// the page at 360 px; the workbench: zoom, inspector, exports against the
// kit's files, editing and the saved container against pack's; and a
// screenshot of an edit in progress.
//
// Usage: node browser.mjs SITE_DIR SINGLE_HTML NATIVE_BUILD WORK_DIR [--screenshot PNG] [--bench]
//   MIRABON_CHROMIUM names the browser (default: chromium on the PATH)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { createHash } from "node:crypto";
import { convert_natively, read_reference, same_bytes } from "./common.mjs";

const require = createRequire(import.meta.url);
const puppeteer = require("puppeteer-core");
const { unzipSync } = require("fflate");
const axe_source = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at < 0 ? null : args.splice(at, name === "--bench" ? 1 : 2)[name === "--bench" ? 0 : 1];
};
const screenshot = option("--screenshot");
const bench = option("--bench") !== null;
const [site, single, native, work] = args.map((p) => path.resolve(p));
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
fs.mkdirSync(work, { recursive: true });
execFileSync(path.join(native, "web/test/web_make_cases"), [work]);
fs.copyFileSync(path.join(root, "examples/demo.gfo3"), path.join(work, "demo.gfo3"));

function chromium() {
  if (process.env.MIRABON_CHROMIUM) return process.env.MIRABON_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

// The folder served on the loopback, as a static host would.
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".txt": "text/plain" };
// Under /fixtures/, the test's containers, for the page to fetch and drop.
const server = http.createServer((req, res) => {
  let name = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/$/, "/index.html");
  const from = name.startsWith("/fixtures/") ? work : site;
  name = name.replace(/^\/fixtures\//, "/");
  const file = path.join(from, path.normalize(name));
  if (!file.startsWith(from) || !fs.existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
  res.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

// This machine's network is closed, and root has no sandbox.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mirabon-chromium-"));
const browser = await puppeteer.launch({
  executablePath: chromium(),
  headless: true,
  args: [...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []), "--headless", "--disable-gpu",
    "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", `--user-data-dir=${profile}`],
});

let failures = 0;
// MIRABON_WEB_ONLY=REGEX runs only the tests whose names match, for work
// on one of them; the run then says it was partial.
const only = process.env.MIRABON_WEB_ONLY ? new RegExp(process.env.MIRABON_WEB_ONLY) : null;
async function test(name, body) {
  if (only && !only.test(name)) return;
  try {
    await body();
    console.log(`ok ${name}`);
  } catch (error) {
    ++failures;
    console.error(`FAIL ${name}: ${error.stack || error}`);
  }
}

async function open_page(url, downloads) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.on("pageerror", (e) => console.error("page error: " + e.message));
  page.failed_requests = [];
  page.on("response", (r) => r.status() >= 400 && page.failed_requests.push(`${r.status()} ${r.url()}`));
  page.on("requestfailed", (r) => page.failed_requests.push(`failed ${r.url()}`));
  const cdp = await page.createCDPSession();
  fs.rmSync(downloads, { recursive: true, force: true });
  fs.mkdirSync(downloads, { recursive: true });
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.goto(url);
  return page;
}

async function load(page, file) {
  const loads = await page.evaluate(() => window.viewer.loads);
  const input = await page.$("#file");
  await input.uploadFile(file);
  await page.waitForFunction((name, before) => window.viewer.loads > before && window.viewer.name === name && window.viewer.read,
    { timeout: 60000 }, path.basename(file), loads);
}

// The version switch, which reads a file whose name says neither again.
async function switch_version(page, version) {
  const loads = await page.evaluate(() => window.viewer.loads);
  await page.select("#version", version);
  await page.waitForFunction((before) => window.viewer.loads > before && window.viewer.read, { timeout: 60000 }, loads);
}

// A container dropped on the page, as a user drags it there: from the
// fixtures when served, else from bytes handed over.
async function drop(page, file, served, others = []) {
  const loads = await page.evaluate(() => window.viewer.loads);
  const name = path.basename(file);
  const files = [file, ...others].map((f) => [path.basename(f), served ? null : fs.readFileSync(f).toString("base64")]);
  await page.evaluate(async (files) => {
    const transfer = new DataTransfer();
    for (const [name, bytes] of files) {
      const data = bytes === null ? await (await fetch("/fixtures/" + name)).blob()
                                  : Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      transfer.items.add(new File([data], name));
    }
    document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, files);
  await page.waitForFunction((name, before) => window.viewer.loads > before && window.viewer.name === name && window.viewer.read,
    { timeout: 60000 }, name, loads);
}

// The change shown, once it is the one asked for, with its pixels.
async function shown(page, set, change) {
  await page.waitForFunction((s, c) => window.viewer.shown && window.viewer.shown.set === s && window.viewer.shown.change === c,
    { timeout: 30000 }, set, change);
  return page.evaluate(() => {
    const s = window.viewer.shown;
    let text = "";
    for (let i = 0; i < s.rgba.length; i += 0x8000) text += String.fromCharCode(...s.rgba.subarray(i, i + 0x8000));
    return { set: s.set, change: s.change, width: s.width, height: s.height, name: s.name, rgba: btoa(text),
             canvas_style: document.getElementById("canvas").style.width };
  });
}

function as_native(reference, image) {
  const r = reference.find((x) => x.set === image.set && x.change === image.change);
  assert.ok(r && r.status === 0, `a native image for set ${image.set} change ${image.change}`);
  assert.equal(image.width, r.width);
  assert.equal(image.height, r.height);
  assert.ok(same_bytes(Buffer.from(image.rgba, "base64"), r.rgba), `set ${image.set} change ${image.change}: RGBA as native`);
}

// A PNG dropped on the image, as a user drags it there, until the page
// has answered the edit.
async function drop_png_on(page, bytes) {
  const before = await page.evaluate(() => window.viewer.edit_done || 0);
  await page.evaluate(async (b64) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], "replacement.png", { type: "image/png" }));
    document.getElementById("stage").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes.toString("base64"));
  await page.waitForFunction((b) => (window.viewer.edit_done || 0) > b && window.viewer.shown, { timeout: 60000 }, before);
}

async function downloaded(dir, name) {
  const file = path.join(dir, name);
  for (let i = 0; i < 200 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fs.existsSync(file), `${name} downloaded`);
  return fs.readFileSync(file);
}

const demo = path.join(work, "demo.gfo3");
const damaged = path.join(work, "damaged.gfo3");
const reference = read_reference(path.join(native, "web/test/web_reference"), demo, 3, demo + ".ref");
const native_files = convert_natively(path.join(native, "mirabon"), demo, path.join(work, "demo.out")).files;
// The kit's palette files for the example.
const native_palettes = new Map();
{
  const dir = path.join(work, "demo.palettes");
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(demo, path.join(dir, "demo.gfo3"));
  execFileSync(path.join(native, "mirabon-kit"), ["extract", "-q", "--palettes", "demo.gfo3"], { cwd: dir });
  for (const f of fs.readdirSync(dir)) if (/_palette_/.test(f)) native_palettes.set(f, fs.readFileSync(path.join(dir, f)));
}

// The kit's animations of the example at 30 frames a second.
const native_webps = new Map();
{
  const dir = path.join(work, "demo.webp");
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(demo, path.join(dir, "demo.gfo3"));
  execFileSync(path.join(native, "mirabon-kit"), ["animate", "--fps", "30", "demo.gfo3"], { cwd: dir, stdio: "ignore" });
  for (const f of fs.readdirSync(dir)) if (f.endsWith(".webp")) native_webps.set(f, fs.readFileSync(path.join(dir, f)));
}

// The same, written: a test's own PNG of an image.
function encode_png(width, height, rgba) {
  const { zlibSync } = require("fflate");
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const v of b) c = table[(c ^ v) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) raw.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", Buffer.from(zlibSync(raw))), chunk("IEND", Buffer.alloc(0))]);
}

// An 8-bit RGBA PNG with every row unfiltered, as the sheet is written.
function decode_png(bytes) {
  const { unzlibSync } = require("fflate");
  let at = 8, width = 0, height = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at), type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      assert.deepEqual([...body.subarray(8)], [8, 6, 0, 0, 0]);
    }
    if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = unzlibSync(new Uint8Array(Buffer.concat(data)));
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; ++y) {
    assert.equal(raw[y * (width * 4 + 1)], 0);
    rgba.set(raw.subarray(y * (width * 4 + 1) + 1, (y + 1) * (width * 4 + 1)), y * width * 4);
  }
  return { width, height, rgba };
}
// What mirabon-kit pack makes of a saved container's images and palettes
// (its indexed PNGs carry each palette as edited in their PLTE), packed
// into the original.
function packed_as(saved, original, folder) {
  const dir = path.join(work, folder), name = path.basename(original);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, "images"), { recursive: true });
  fs.writeFileSync(path.join(dir, "images", name), saved);
  execFileSync(path.join(native, "mirabon-kit"), ["extract", "-q", "--indexed", name], { cwd: path.join(dir, "images") });
  fs.rmSync(path.join(dir, "images", name));
  fs.copyFileSync(original, path.join(dir, name));
  try {
    execFileSync(path.join(native, "mirabon-kit"), ["pack", "--images", "images", "--palettes-from-images", name, "packed.gfo3"],
      { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    assert.fail(`pack refused the page's edits: ${e.stderr}`);
  }
  return fs.readFileSync(path.join(dir, "packed.gfo3"));
}

const damaged_reference = read_reference(path.join(native, "web/test/web_reference"), damaged, 3, damaged + ".ref");
const damaged_native = convert_natively(path.join(native, "mirabon"), damaged, path.join(work, "damaged.out"));

const address = `http://127.0.0.1:${server.address().port}/`;
for (const [how, url] of [["served", address], ["file://", "file://" + single]]) {
  const downloads = path.join(work, "downloads-" + (how === "served" ? "served" : "file"));
  const page = await open_page(url, downloads);

  await test(`${how}: every control has a label`, async () => {
    const unnamed = await page.evaluate(() => [...document.querySelectorAll("input, select, button")]
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute("aria-label") && !e.textContent.trim())
      .map((e) => e.id));
    assert.deepEqual(unnamed, []);
  });

  await test(`${how}: the counts and a card per set with its frame range`, async () => {
    await load(page, demo);
    assert.match(await page.$eval("#counts", (e) => e.textContent), /version 3, 7 palettes, 8 textures, 3 sets/);
    assert.match(await page.$eval("#library", (e) => e.textContent), /^: libmirabon \d+\.\d+$/);
    const cards = await page.$$eval(".card", (cs) => cs.map((c) => c.querySelector(".range").textContent));
    assert.deepEqual(cards, ["frames 0–16 · 5 images", "frames 0–18 · 4 images", "frames 0–18 · 4 images"]);
    const thumbs = await page.$$eval(".card canvas", (cs) => cs.map((c) => `${c.width}x${c.height}`));
    assert.deepEqual(thumbs, ["64x64", "20x28", "100x50"]);
  });

  await test(`${how}: the first change as native, then stepping`, async () => {
    as_native(reference, await shown(page, 0, 0));
    await page.keyboard.press("ArrowRight");
    as_native(reference, await shown(page, 0, 1));
    await page.click("#next");
    as_native(reference, await shown(page, 0, 2));
    await page.click("#prev");
    as_native(reference, await shown(page, 0, 1));
  });

  await test(`${how}: another set, playing and pausing`, async () => {
    await page.click("#card-1");
    as_native(reference, await shown(page, 1, 0));
    await page.evaluate(() => { document.getElementById("fps").value = "30"; });
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Space");
    await page.waitForFunction(() => window.viewer.change >= 2, { timeout: 10000 });
    await page.click("#play");
    const paused = await page.evaluate(() => [window.viewer.playing, window.viewer.change]);
    assert.equal(paused[0], false);
    as_native(reference, await shown(page, 1, paused[1]));
  });

  await test(`${how}: the timeline: its keyframes, the scrubber, the end without looping`, async () => {
    await page.click("#card-0");
    await shown(page, 0, 0);
    // Drawn on a canvas, one lit column per change here.
    assert.deepEqual(await page.$eval("#keys", (k) => [k.tagName, k.children.length]), ["CANVAS", 0]);
    assert.equal(await page.evaluate(() => window.viewer.marks), 5);
    assert.equal(await page.$eval("#scrub", (e) => e.max), "16");
    // Set 0 changes at frames 0, 4, 8, 12 and 16: frame 13 is the fourth.
    await page.$eval("#scrub", (e) => {
      e.value = "13";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    as_native(reference, await shown(page, 0, 3));
    assert.equal(await page.$eval("#frame-out", (e) => e.textContent), "13");
    await page.click("#loop");
    await page.$eval("#fps", (e) => { e.value = "240"; });
    await page.click("#play");
    await page.waitForFunction(() => !window.viewer.playing, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => [window.viewer.frame, window.viewer.change]), [16, 4]);
    as_native(reference, await shown(page, 0, 4));
    await page.click("#loop");
  });

  await test(`${how}: fitted at first, zoomed by the keys and the wheel around the pointer, panned by a drag`, async () => {
    const view = () => page.evaluate(() => ({ ...window.viewer.view }));
    const box = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop, e.clientWidth, e.clientHeight]; });
    let v = await view();
    // 64 x 64 in the stage, centred, whole.
    assert.equal(v.fitted, true);
    assert.ok(Math.abs(v.scale - Math.min(32, box[2] / 64, box[3] / 64)) < 1e-9, `scale ${v.scale}`);
    const point = [box[0] + box[2] * 0.3, box[1] + box[3] * 0.6];
    await page.mouse.move(point[0], point[1]);
    const under = () => page.evaluate((px, py) => {
      const v = window.viewer.view;
      return [v.x + px / v.scale, v.y + py / v.scale];
    }, point[0] - box[0], point[1] - box[1]);
    const before = await under();
    await page.keyboard.press("-");
    v = await view();
    const after_key = await under();
    assert.ok(Math.abs(after_key[0] - before[0]) < 1e-3 && Math.abs(after_key[1] - before[1]) < 1e-3, `the texel under the pointer stays: ${before} ${after_key} ${JSON.stringify(v)} ${await page.evaluate(() => window.viewer.pointer_at)}`);
    await page.mouse.wheel({ deltaY: -100 });
    assert.ok((await view()).scale > v.scale, "the wheel zooms in");
    const after_wheel = await under();
    // The wheel event gives the pointer in whole pixels.
    assert.ok(Math.abs(after_wheel[0] - before[0]) < 0.05, `around the pointer: ${before} ${after_wheel} ${JSON.stringify(await view())}`);
    await page.keyboard.press("1");
    assert.equal((await view()).scale, 1);
    // A drag of 40 px at 1 x moves the view by 40 texels.
    const from = await view();
    await page.mouse.down();
    await page.mouse.move(point[0] - 40, point[1] - 10, { steps: 4 });
    await page.mouse.up();
    const to = await view();
    assert.ok(Math.abs(to.x - from.x - 40) < 1e-3 && Math.abs(to.y - from.y - 10) < 1e-3, `panned ${to.x - from.x}, ${to.y - from.y}`);
    assert.equal(await page.$eval("#canvas", (c) => getComputedStyle(c).imageRendering), "pixelated");
    await page.keyboard.press("0");
    assert.equal((await view()).fitted, true);
  });

  await test(`${how}: the pixel under the pointer, as native`, async () => {
    const v = await page.evaluate(() => ({ ...window.viewer.view }));
    const box = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop]; });
    // The texel (10, 20) of set 0's first image.
    await page.mouse.move(box[0] + (10.5 - v.x) * v.scale, box[1] + (20.5 - v.y) * v.scale);
    const r = reference.find((x) => x.set === 0 && x.change === 0);
    const at = 4 * (20 * r.width + 10);
    const [red, green, blue, alpha] = r.rgba.subarray(at, at + 4);
    assert.match(await page.$eval("#pixel", (e) => e.textContent), new RegExp(`^x 10, y 20: .*R ${red} G ${green} B ${blue} A ${alpha}$`));
    await page.mouse.move(1, 1);
    assert.equal(await page.$eval("#pixel", (e) => e.textContent), "–");
  });

  await test(`${how}: the background behind the image`, async () => {
    await page.select("#background", "black");
    assert.equal(await page.$eval("#stage", (e) => getComputedStyle(e).backgroundColor), "rgb(0, 0, 0)");
    await page.select("#background", "colour");
    assert.equal(await page.$eval("#background-colour", (e) => e.hidden), false);
    assert.equal(await page.$eval("#stage", (e) => getComputedStyle(e).backgroundColor), "rgb(255, 0, 255)");
    await page.select("#background", "checker");
    assert.match(await page.$eval("#stage", (e) => getComputedStyle(e).backgroundImage), /linear-gradient/);
  });

  await test(`${how}: the palette in force as swatches, as native`, async () => {
    await page.click("#card-1");
    await shown(page, 1, 0);
    const entries = await page.$$eval("#swatches span", (s) => s.map((e) => e.dataset.text));
    const r = reference.find((x) => x.set === 1 && x.change === 0);
    const expected = [];
    for (let i = 0; i < r.palette.length / 4; ++i) {
      const [red, green, blue, alpha] = r.palette.subarray(4 * i, 4 * i + 4);
      expected.push(`index ${i}: R ${red} G ${green} B ${blue} A ${alpha}`);
    }
    assert.equal(entries.length, 16);
    assert.deepEqual(entries, expected);
    await page.hover("#swatches span:nth-child(3)");
    assert.equal(await page.$eval("#swatch-out", (e) => e.textContent), expected[2]);
  });

  await test(`${how}: the saved PNG is the converter's file`, async () => {
    await page.click("#card-2");
    const image = await shown(page, 2, 0);
    as_native(reference, image);
    await page.click("#save-png");
    const bytes = await downloaded(downloads, image.name);
    assert.ok(same_bytes(bytes, native_files.get(image.name)), `${image.name} as the converter writes it`);
  });

  await test(`${how}: the saved ZIP holds every converter file`, async () => {
    await page.click("#save-zip");
    const files = unzipSync(new Uint8Array(await downloaded(downloads, "demo.zip")));
    assert.deepEqual(Object.keys(files).sort(), [...native_files.keys()].sort());
    for (const [name, bytes] of native_files) assert.ok(same_bytes(files[name], bytes), name);
  });

  await test(`${how}: a damaged container's message, with what was read before`, async () => {
    await load(page, damaged);
    await page.waitForSelector("#error:not([hidden])");
    const message = await page.$eval("#error-text", (e) => e.textContent);
    const r = damaged_reference.find((x) => x.status !== 0);
    assert.equal(message, r.message);
    assert.ok(damaged_native.stderr.includes(message.trim()), "the converter's own words");
    const cards = await page.$$eval(".card", (cs) => cs.map((c) => [c.querySelector("canvas").width, !!c.querySelector(".bad")]));
    assert.deepEqual(cards, [[40, false], [40, false], [1, true]]);
  });

  await test(`${how}: 2048 × 2048 changes of every format, as native`, async () => {
    const cases = path.join(work, "cases.gfo3");
    const references = read_reference(path.join(native, "web/test/web_reference"), cases, 3, cases + ".ref");
    await load(page, cases);
    // Sets 6, 13 and 20 hold the 2048 x 2048 textures, 8-bit, 4-bit and grey.
    for (const set of [6, 13, 20]) {
      await page.click(`#card-${set}`);
      // The first change's image resizes the stage and moves the buttons
      // under it: a click before it lands could miss.
      await page.waitForFunction((s) => window.viewer.shown && window.viewer.shown.set === s && window.viewer.shown.change === 0,
        { timeout: 30000 }, set);
      await page.click("#next");
      await page.waitForFunction((s) => window.viewer.shown && window.viewer.shown.set === s && window.viewer.shown.change === 1,
        { timeout: 30000 }, set);
      const digest = await page.evaluate(async () => {
        const s = window.viewer.shown;
        const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", s.rgba));
        return [s.width, s.height, Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("")];
      });
      const r = references.find((x) => x.set === set && x.change === 1);
      assert.deepEqual(digest, [2048, 2048, createHash("sha256").update(r.rgba).digest("hex")], `set ${set}`);
    }
  });

  await test(`${how}: a texture over the limit is refused with a message`, async () => {
    await load(page, path.join(work, "large.gfo3"));
    assert.match(await page.$eval("#status", (e) => e.textContent), /8193 × 8192: the page shows textures of up to 67108864 pixels/);
    const notes = await page.$$eval(".card", (cs) => cs.map((c) => (c.querySelector(".bad") || {}).textContent || ""));
    assert.deepEqual(notes, ["", "too large to show here"]);
    await page.click("#card-1");
    await page.waitForFunction(() => window.viewer.set === 1 && window.viewer.shown === null);
    await page.click("#card-0");
    assert.equal((await shown(page, 0, 0)).width, 16);
    assert.equal(await page.$eval("#error", (e) => e.hidden), true);
  });

  await test(`${how}: the version switch, for a name that says neither`, async () => {
    const renamed = path.join(work, "cases-two.container");
    fs.copyFileSync(path.join(work, "cases.gfo2"), renamed);
    await page.select("#version", "2");
    await load(page, renamed);
    assert.match(await page.$eval("#counts", (e) => e.textContent), /version 2, 2 palettes, 14 textures, 7 sets/);
    assert.match(await page.$eval("#status", (e) => e.textContent), /neither \.gfo2 nor \.gfo3: read as version 2/);
    assert.equal(await page.$eval("#error", (e) => e.hidden), true);
    await switch_version(page, "3");
  });

  await test(`${how}: a container dropped on the page`, async () => {
    await drop(page, demo, how === "served");
    assert.match(await page.$eval("#counts", (e) => e.textContent), /^demo.gfo3: version 3, 7 palettes, 8 textures, 3 sets/);
    as_native(reference, await shown(page, 0, 0));
  });

  await test(`${how}: the inspector's index, and the entries the image uses marked`, async () => {
    await page.click("#card-1");
    await shown(page, 1, 0);
    const check = await page.evaluate(() => {
      const s = window.viewer.shown;
      const used = new Set(s.indices);
      const marked = [...document.querySelectorAll("#swatches .used")].map((e) => Number(e.dataset.index));
      // Each texel's colour is its entry's.
      let wrong = 0;
      for (let i = 0; i < s.indices.length; ++i)
        for (let c = 0; c < 4; ++c) if (s.rgba[4 * i + c] !== s.palette[4 * s.indices[i] + c]) ++wrong;
      return { wrong, used: [...used].sort((a, b) => a - b), marked, count: s.indices.length, w: s.width, h: s.height };
    });
    assert.equal(check.count, check.w * check.h);
    assert.equal(check.wrong, 0);
    assert.deepEqual(check.marked, check.used);
    const v = await page.evaluate(() => ({ ...window.viewer.view }));
    const box = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop]; });
    await page.mouse.move(box[0] + (3.5 - v.x) * v.scale, box[1] + (5.5 - v.y) * v.scale);
    const entry = await page.evaluate(() => window.viewer.shown.indices[5 * window.viewer.shown.width + 3]);
    assert.match(await page.$eval("#pixel", (e) => e.textContent), new RegExp(`^x 3, y 5: index ${entry}, R`));
    assert.deepEqual(await page.$$eval("#swatches .here", (s) => s.map((e) => e.id)), [`swatch-${entry}`]);
    await page.mouse.move(1, 1);
  });

  await test(`${how}: one set's images as a ZIP, the converter's files`, async () => {
    await page.click("#save-set-zip");
    const files = unzipSync(new Uint8Array(await downloaded(downloads, "demo_set_01.zip")));
    const expected = [...native_files.keys()].filter((n) => n.startsWith("demo.gfo3_01_"));
    assert.deepEqual(Object.keys(files).sort(), expected.sort());
    for (const name of expected) assert.ok(same_bytes(files[name], native_files.get(name)), name);
  });

  await test(`${how}: the animated WebP is the file mirabon-kit animate writes`, async () => {
    await page.click("#card-1");
    await shown(page, 1, 0);
    await page.$eval("#fps", (e) => { e.value = "30"; });
    await page.click("#save-webp");
    const bytes = await downloaded(downloads, "demo.gfo3_01.webp");
    await page.$eval("#fps", (e) => { e.value = "60"; });
    assert.ok(same_bytes(bytes, native_webps.get("demo.gfo3_01.webp")), "as the kit's at --fps 30");
  });

  await test(`${how}: the sprite sheet's cells are the converter's images; its JSON names them and their times`, async () => {
    await page.click("#card-2");
    await shown(page, 2, 0);
    await page.$eval("#fps", (e) => { e.value = "30"; });
    await page.click("#save-sheet");
    const sheet = decode_png(await downloaded(downloads, "demo_set_02.png"));
    const json = JSON.parse(await downloaded(downloads, "demo_set_02.json"));
    await page.$eval("#fps", (e) => { e.value = "60"; });
    assert.equal(json.image, "demo_set_02.png");
    assert.deepEqual([json.width, json.height, json.fps], [sheet.width, sheet.height, 30]);
    const changes = reference.filter((r) => r.set === 2);
    assert.equal(json.frames.length, changes.length);
    for (const [k, f] of json.frames.entries()) {
      const r = changes[k];
      assert.equal(f.change, r.change);
      assert.ok(native_files.has(f.name), f.name);
      assert.deepEqual([f.w, f.h], [r.width, r.height]);
      for (let y = 0; y < f.h; ++y) {
        const row = sheet.rgba.subarray(((f.y + y) * sheet.width + f.x) * 4, ((f.y + y) * sheet.width + f.x + f.w) * 4);
        assert.ok(same_bytes(row, r.rgba.subarray(y * f.w * 4, (y + 1) * f.w * 4)), `${f.name} row ${y}`);
      }
      const next = k + 1 < json.frames.length ? json.frames[k + 1].frame : 19;
      assert.equal(f.start_ms, Math.round((f.frame * 1000) / 30));
      assert.equal(f.start_ms + f.duration_ms, Math.round((next * 1000) / 30));
    }
  });

  await test(`${how}: the palette as extract --palettes writes it, and copied as hex`, async () => {
    const number = await page.evaluate(() => window.viewer.shown.palette_number);
    const padded = String(number).padStart(3, "0");
    for (const [button, extension] of [["#save-gpl", "gpl"], ["#save-txt", "txt"]]) {
      await page.click(button);
      const name = `demo.gfo3_palette_${padded}.${extension}`;
      assert.ok(same_bytes(await downloaded(downloads, name), native_palettes.get(name)), name);
    }
    await page.click("#copy-hex");
    const r = reference.find((x) => x.set === 2 && x.change === 0);
    let expected = "";
    for (let i = 0; i < r.palette.length; i += 4) expected += "#" + Buffer.from(r.palette.subarray(i, i + 4)).toString("hex").toUpperCase() + "\n";
    assert.equal(await page.evaluate(() => window.viewer.copied), expected);
  });

  await test(`${how}: Next past the last change goes round to the first, Previous before the first to the last`, async () => {
    await page.click("#card-0");
    await shown(page, 0, 0);
    await page.click("#prev");
    as_native(reference, await shown(page, 0, 4));
    await page.click("#next");
    as_native(reference, await shown(page, 0, 0));
  });

  await test(`${how}: looping holds the last frame for a frame of its own`, async () => {
    const due = await page.evaluate(() => [16, 17, 33, 34].map((ms) => window.viewer.frame_after(0, ms, 1000, 16, true)));
    assert.deepEqual(due.map((d) => d.frame), [16, 0, 16, 0]);
    const stop = await page.evaluate(() => window.viewer.frame_after(5, 12, 1000, 16, false));
    assert.deepEqual(stop, { frame: 16, ended: true });
    // Playing at 10 frames a second, the last frame (16) is shown before frame 0 again.
    await page.evaluate(() => { document.getElementById("fps").value = "10"; });
    await page.$eval("#scrub", (e) => { e.value = "14"; e.dispatchEvent(new Event("input", { bubbles: true })); });
    await page.click("#play");
    await page.waitForFunction(() => window.viewer.frame === 16, { timeout: 10000, polling: "raf" });
    await page.waitForFunction(() => window.viewer.frame === 0, { timeout: 10000, polling: "raf" });
    await page.click("#play");
    await page.evaluate(() => { document.getElementById("fps").value = "60"; });
  });

  await test(`${how}: space plays whatever button was clicked last; Enter still presses it`, async () => {
    fs.rmSync(path.join(downloads, "demo.zip"), { force: true });
    await page.click("#save-zip");
    await downloaded(downloads, "demo.zip");
    fs.rmSync(path.join(downloads, "demo.zip"));
    await page.waitForFunction(() => window.viewer.job === null);
    await page.keyboard.press("Space");
    assert.equal(await page.evaluate(() => [window.viewer.playing, window.viewer.job, document.activeElement.id].join()), "true,,save-zip");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(fs.existsSync(path.join(downloads, "demo.zip")), false, "no second ZIP");
    await page.keyboard.press("Space");
    assert.equal(await page.evaluate(() => window.viewer.playing), false);
    await page.focus("#next");
    const before = await page.evaluate(() => window.viewer.change);
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => window.viewer.change), (before + 1) % 5);
  });

  await test(`${how}: every control by the keyboard alone`, async () => {
    await page.click("#card-0");
    await shown(page, 0, 0);
    // Tab reaches every control, the palette as one stop.
    await page.evaluate(() => document.activeElement.blur());
    const reached = [];
    for (let i = 0; i < 40; ++i) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => document.activeElement.id.replace(/^swatch-\d+$/, "swatches")));
    }
    for (const id of ["file", "version", "card-0", "card-2", "scrub", "prev", "play", "next", "loop", "fps", "zoom", "fit",
      "swatches", "background", "save-png", "save-zip"])
      assert.ok(reached.includes(id), `${id} is reached by Tab (${reached.join(" ")})`);
    // The loop: space on the box, and L anywhere.
    await page.focus("#loop");
    const loop = () => page.$eval("#loop", (e) => e.checked);
    const was = await loop();
    await page.keyboard.press("Space");
    assert.equal(await loop(), !was);
    assert.equal(await page.evaluate(() => window.viewer.playing), false);
    await page.focus("#next");
    await page.keyboard.press("l");
    assert.equal(await loop(), was);
    // The zoom slider's arrows zoom, and leave the change alone.
    await page.focus("#zoom");
    const zoom = await page.$eval("#zoom", (e) => Number(e.value));
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await page.evaluate(() => [Number(document.getElementById("zoom").value), window.viewer.change]), [zoom - 1, 0]);
    // The timeline's arrows step one frame.
    await page.focus("#scrub");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await page.evaluate(() => [window.viewer.frame, window.viewer.change]), [2, 0]);
    // The palette: one stop, its arrows move along the entries, the readout follows.
    await page.focus("#swatches [tabindex='0']");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.id), "swatch-17");
    assert.match(await page.$eval("#swatch-out", (e) => e.textContent), /^index 17: R \d+ G \d+ B \d+ A \d+/);
    // A button's space plays; arrows on it step.
    await page.focus("#fit");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => window.viewer.change), 1);
    await page.keyboard.press("Space");
    assert.equal(await page.evaluate(() => window.viewer.playing), true);
    await page.keyboard.press("Space");
    // The background by its list.
    await page.focus("#background");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.$eval("#background", (e) => e.value), "black");
    await page.select("#background", "checker");
  });

  await test(`${how}: axe-core finds nothing`, async () => {
    await page.evaluate(axe_source);
    const found = await page.evaluate(async () => (await window.axe.run(document)).violations
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).slice(0, 5).join(", ")}`));
    assert.deepEqual(found, []);
  });

  await test(`${how}: "Save all" stops at the first failure, as the converter does`, async () => {
    // The second of three sets is damaged: the converter writes the first.
    const early = path.join(work, "damaged-early.gfo3");
    const native_run = convert_natively(path.join(native, "mirabon"), early, path.join(work, "damaged-early.out"));
    assert.equal(native_run.files.size, 1);
    await load(page, early);
    await page.click("#save-zip");
    const files = unzipSync(new Uint8Array(await downloaded(downloads, "damaged-early.zip")));
    assert.deepEqual(Object.keys(files).sort(), [...native_run.files.keys()].sort());
    for (const [name, bytes] of native_run.files) assert.ok(same_bytes(files[name], bytes), name);
    assert.match(await page.$eval("#status", (e) => e.textContent), /^1 image saved in damaged-early.zip/);
    assert.ok(native_run.stderr.includes((await page.$eval("#error-text", (e) => e.textContent)).trim()), "the converter's words");
  });

  await test(`${how}: the ZIP is named after the file it was made from`, async () => {
    const cases = path.join(work, "cases.gfo3");
    await load(page, cases);
    fs.rmSync(path.join(downloads, "demo.zip"), { force: true });
    await page.click("#save-zip");
    await load(page, demo);
    const files = unzipSync(new Uint8Array(await downloaded(downloads, "cases.zip")));
    assert.equal(Object.keys(files).length, 63);
    assert.equal(fs.existsSync(path.join(downloads, "demo.zip")), false);
  });

  await test(`${how}: the version switch reads the open file again; every set empty gets a hint`, async () => {
    const renamed = path.join(work, "cases-again.container");
    fs.copyFileSync(path.join(work, "cases.gfo2"), renamed);
    await page.select("#version", "3");
    await load(page, renamed);
    assert.match(await page.$eval("#status", (e) => e.textContent), /Every set came out empty: it may be a version 2 file/);
    const loads = await page.evaluate(() => window.viewer.loads);
    await page.select("#version", "2");
    await page.waitForFunction((before) => window.viewer.loads > before && window.viewer.read, { timeout: 60000 }, loads);
    assert.match(await page.$eval("#counts", (e) => e.textContent), /version 2, 2 palettes, 14 textures, 7 sets/);
    assert.doesNotMatch(await page.$eval("#status", (e) => e.textContent), /empty/);
    await switch_version(page, "3");
  });

  await test(`${how}: one of each: "1 set", "1 texture"; a second dropped file is named; the input names a dropped file`, async () => {
    await drop(page, path.join(work, "edge.gfo3"), how === "served", [damaged]);
    assert.match(await page.$eval("#counts", (e) => e.textContent), /^edge.gfo3: version 3, 0 palettes, 1 texture, 1 set$/);
    assert.match(await page.$eval("#status", (e) => e.textContent), /^edge.gfo3: 1 set read\. One container at a time: 1 other file dropped with it was not opened\.$/);
    assert.equal(await page.$eval("#file", (e) => e.files.length && e.files[0].name), "edge.gfo3");
  });

  await test(`${how}: 8192 × 8192, the page's limit, is shown; its thumbnail is card-sized, its canvas the stage's`, async () => {
    const image = await page.waitForFunction(() => window.viewer.shown && window.viewer.shown.width, { timeout: 60000 });
    assert.equal(await image.jsonValue(), 8192);
    assert.equal(await page.evaluate(() => window.viewer.too_large), null);
    assert.deepEqual(await page.$eval("#card-0 canvas", (c) => [c.width, c.height]), [128, 128]);
    const sizes = await page.evaluate(() => {
      const c = document.getElementById("canvas"), s = document.getElementById("stage");
      return [c.width, c.height, Math.round(s.clientWidth * devicePixelRatio), Math.round(s.clientHeight * devicePixelRatio)];
    });
    assert.deepEqual(sizes.slice(0, 2), sizes.slice(2));
    // Fitted: the whole texture in view, below 1 x.
    assert.ok(await page.evaluate(() => window.viewer.view.fitted && window.viewer.view.scale < 0.2));
    // Its texel (4100, 600): block (8, 1) of 512, value 9, grey 144 as the
    // library shows it.
    const digest = await page.evaluate(() => {
      const s = window.viewer.shown, i = 4 * (600 * 8192 + 4100);
      return Array.from(s.rgba.subarray(i, i + 4));
    });
    assert.deepEqual(digest, [144, 144, 144, 255]);
  });

  await test(`${how}: the page at 360 px wide`, async () => {
    await page.setViewport({ width: 360, height: 740 });
    await new Promise((r) => setTimeout(r, 100));
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 360) console.error(await page.evaluate(() => [...document.querySelectorAll("*")]
      .filter((e) => e.getBoundingClientRect().right > 360).map((e) => `${e.tagName}#${e.id}.${e.className} ${e.getBoundingClientRect().right}`).join("\n")));
    assert.ok(wide <= 360, `${wide} px wide`);
    await page.setViewport({ width: 1100, height: 900 });
  });

  await test(`${how}: nothing asked for is missing (no favicon.ico)`, async () => {
    assert.deepEqual(page.failed_requests, []);
  });

  if (how === "served") {
    await test("image, controls and palette on one screen at 1280 × 800 and 1920 × 1080", async () => {
      await load(page, demo);
      await shown(page, 0, 0);
      for (const [width, height] of [[1280, 800], [1920, 1080]]) {
        await page.setViewport({ width, height });
        await page.evaluate(() => window.scrollTo(0, 0));
        await new Promise((r) => setTimeout(r, 100));
        const outside = await page.evaluate((width, height) => ["stage", "scrub", "prev", "play", "next", "loop", "zoom",
          "swatches", "pixel", "save-png", "save-zip", "card-2"].filter((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height);
        }).map((id) => `${id} ${JSON.stringify(document.getElementById(id).getBoundingClientRect())}`), width, height);
        assert.deepEqual(outside, [], `at ${width} × ${height}`);
        const stage = await page.$eval("#stage", (e) => [e.clientWidth, e.clientHeight]);
        assert.ok(stage[0] >= width / 2 && stage[1] >= height / 2, `a stage of ${stage} at ${width} × ${height}`);
      }
      await page.setViewport({ width: 1100, height: 900 });
    });

    await test("65,535 changes: the marks are one canvas, stepping shows each change, playing paints", async () => {
      await load(page, path.join(work, "changes.gfo3"));
      await shown(page, 0, 0);
      assert.deepEqual(await page.$eval("#keys", (k) => [k.tagName, k.children.length]), ["CANVAS", 0]);
      assert.equal(await page.evaluate(() => window.viewer.marks), await page.$eval("#keys", (k) => k.width));
      await page.evaluate(() => document.activeElement.blur());
      for (let k = 1; k <= 20; ++k) {
        await page.keyboard.press("ArrowRight");
        await shown(page, 0, k);
      }
      await page.keyboard.press("ArrowLeft");
      await shown(page, 0, 19);
      // Playing paints change after change; its rate is the benchmark's.
      const before = await page.evaluate(() => window.viewer.painted);
      await page.click("#play");
      await page.waitForFunction((b) => window.viewer.painted >= b + 3 && window.viewer.change > 19, { timeout: 30000 }, before);
      await page.click("#play");
      assert.equal(await page.evaluate(() => window.viewer.playing), false);
    });
  }

  if (how === "served") {
    await test("editing: pencil, fill, eyedropper, recolour with its preview, undo and redo, kept across sets", async () => {
      await page.setViewport({ width: 1600, height: 1000 });
      await load(page, demo);
      await page.click("#card-1");
      await shown(page, 1, 0);
      const texel = async (x, y) => {
        const v = await page.evaluate(() => ({ ...window.viewer.view }));
        const box = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop]; });
        return [box[0] + (x + 0.5 - v.x) * v.scale, box[1] + (y + 0.5 - v.y) * v.scale];
      };
      const at = (x, y) => page.evaluate((x, y) => {
        const s = window.viewer.shown, i = y * s.width + x;
        return [s.indices[i], ...s.rgba.subarray(4 * i, 4 * i + 4), ...s.palette.subarray(4 * s.indices[i], 4 * s.indices[i] + 4)];
      }, x, y);
      const after_edit = async (action) => {
        const before = await page.evaluate(() => window.viewer.edit_done || 0);
        await action();
        await page.waitForFunction((b) => (window.viewer.edit_done || 0) > b && window.viewer.shown, { timeout: 30000 }, before);
      };
      const original = await page.evaluate(() => Array.from(window.viewer.shown.indices));
      const width = await page.evaluate(() => window.viewer.shown.width);
      // The pencil: entry 3 at (2, 2), then a stroke along row 5.
      await page.click("#swatch-3");
      await page.click("#tool-pencil");
      await after_edit(async () => page.mouse.click(...(await texel(2, 2))));
      let got = await at(2, 2);
      assert.equal(got[0], 3);
      assert.deepEqual(got.slice(1, 5), got.slice(5, 9), "the texel shows its entry's colour");
      await after_edit(async () => {
        await page.mouse.move(...(await texel(1, 5)));
        await page.mouse.down();
        await page.mouse.move(...(await texel(8, 5)), { steps: 3 });
        await page.mouse.up();
      });
      for (let x = 1; x <= 8; ++x) assert.equal((await at(x, 5))[0], 3, `row 5, x ${x}`);
      // The eyedropper takes (2, 2)'s entry back; the fill paints entry 5
      // over what is joined to (0, 0).
      await page.click("#tool-picker");
      await page.mouse.click(...(await texel(2, 2)));
      assert.equal(await page.evaluate(() => window.viewer.swatch), 3);
      await page.click("#swatch-5");
      await page.click("#tool-fill");
      await page.waitForFunction(() => window.viewer.swatch === 5, { timeout: 5000 });
      const region = await page.evaluate(() => {
        const s = window.viewer.shown, from = s.indices[0], seen = new Set([0]), todo = [0];
        while (todo.length) {
          const i = todo.pop(), x = i % s.width;
          for (const j of [x > 0 ? i - 1 : -1, x + 1 < s.width ? i + 1 : -1, i - s.width, i + s.width])
            if (j >= 0 && j < s.indices.length && !seen.has(j) && s.indices[j] === from) { seen.add(j); todo.push(j); }
        }
        return [...seen];
      });
      await after_edit(async () => page.mouse.click(...(await texel(0, 0))));
      const filled = await page.evaluate(() => Array.from(window.viewer.shown.indices));
      for (const i of region) assert.equal(filled[i], 5);
      assert.equal(filled.filter((v, i) => v !== original[i]).length >= region.length, true);
      // Undo and redo, by the keys.
      const edits = await page.evaluate(() => window.viewer.edits);
      await after_edit(() => page.keyboard.down("Control").then(() => page.keyboard.press("z")).then(() => page.keyboard.up("Control")));
      assert.equal((await at(0, 0))[0], original[0]);
      await after_edit(() => page.keyboard.down("Control").then(() => page.keyboard.press("y")).then(() => page.keyboard.up("Control")));
      assert.equal((await at(0, 0))[0], 5);
      assert.equal(await page.evaluate(() => window.viewer.edits), edits);
      // Recolour entry 5: pure red is held; a colour neither form holds is
      // refused, or rounded when asked.
      const preview = async (hex, alpha) => {
        await page.$eval("#entry-colour", (e, hex) => { e.value = hex; }, hex);
        await page.$eval("#entry-alpha", (e, a) => { e.value = String(a); e.dispatchEvent(new Event("input", { bubbles: true })); }, alpha);
        await page.waitForFunction(() => window.viewer.preview && window.viewer.preview.asked === window.viewer.previews_asked,
          { timeout: 30000 });
        return page.$eval("#recolour-preview", (e) => e.textContent);
      };
      const nearest = (on) => page.$eval("#nearest", (e, on) => { e.checked = on; }, on);
      // 5-5-5 holds 248 as its top red, not 255.
      assert.equal(await preview("#f80000", 255), "Entry 5 would store 0xFC00 (opaque 5-5-5): R 248 G 0 B 0 A 255.");
      assert.equal(await preview("#c050a0", 96), "Entry 5 would store 0x3A5C (3-bit alpha with 4-4-4): R 192 G 80 B 160 A 96.");
      assert.match(await preview("#ff0000", 255), /^Refused: .*\(255, 0, 0, 255\)/);
      assert.match(await preview("#010203", 255), /^Refused: /);
      await nearest(true);
      assert.match(await preview("#010203", 255), /^Entry 5 would store 0x8000 \(opaque 5-5-5\): R 0 G 0 B 0 A 255\.$/);
      await nearest(false);
      await preview("#f80000", 255);
      await after_edit(() => page.click("#recolour"));
      assert.deepEqual((await at(0, 0)).slice(1, 5), [248, 0, 0, 255]);
      // Another set and back: the edits stand.
      await page.click("#card-0");
      await shown(page, 0, 0);
      await page.click("#card-1");
      await shown(page, 1, 0);
      assert.deepEqual(await at(0, 0), [5, 248, 0, 0, 255, 248, 0, 0, 255]);
      assert.equal((await at(2, 2))[0], 3);
      // Leaving now asks first.
      assert.equal(await page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }), true);
      await page.evaluate(axe_source);
      const found = await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id));
      assert.deepEqual(found, [], "axe-core while editing");
    });

    await test("the saved container is byte for byte what mirabon-kit pack makes of the same edits", async () => {
      // An edit in progress, for the README.
      if (screenshot) {
        await page.mouse.move(...(await page.evaluate(() => {
          const s = document.getElementById("stage").getBoundingClientRect(), v = window.viewer.view;
          return [s.left + (6.5 - v.x) * v.scale, s.top + (9.5 - v.y) * v.scale];
        })));
        await page.screenshot({ path: screenshot });
      }
      fs.rmSync(path.join(downloads, "demo.gfo3"), { force: true });
      await page.click("#save-container");
      const saved = await downloaded(downloads, "demo.gfo3");
      assert.ok(same_bytes(saved, packed_as(saved, demo, "pack")), "the page's container as pack's");
      assert.ok(!same_bytes(saved, fs.readFileSync(demo)), "and it is edited");
      assert.equal(await page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }), false, "saved: leaving asks nothing");
    });

    await test("a PNG dropped on the image replaces it; one with a colour no entry holds is refused, naming the pixel", async () => {
      await page.click("#card-2");
      await shown(page, 2, 0);
      const r = reference.find((x) => x.set === 2 && x.change === 0);
      const rgba = Buffer.from(r.rgba);
      // (3, 4) takes the colour of an opaque entry it does not show now (a
      // fully transparent pixel would keep its texel).
      const now = Buffer.from(r.rgba.subarray(4 * (4 * r.width + 3), 4 * (4 * r.width + 3) + 4));
      let entry = null;
      for (let i = 0; i < r.palette.length && !entry; i += 4)
        if (r.palette[i + 3] === 255 && !now.equals(Buffer.from(r.palette.subarray(i, i + 4)))) entry = r.palette.subarray(i, i + 4);
      rgba.set(entry, 4 * (4 * r.width + 3));
      const drop_png = (bytes) => drop_png_on(page, bytes);
      await drop_png(encode_png(r.width, r.height, rgba));
      const pixel = await page.evaluate(() => Array.from(window.viewer.shown.rgba.subarray(4 * (4 * window.viewer.shown.width + 3), 4 * (4 * window.viewer.shown.width + 3) + 4)));
      assert.deepEqual(pixel, Array.from(entry), await page.$eval("#error-text", (e) => e.textContent));
      assert.equal(await page.$eval("#error", (e) => e.hidden), true);
      rgba.set([1, 2, 3, 77], 4 * (6 * r.width + 9));
      const edits = await page.evaluate(() => window.viewer.edits);
      await drop_png(encode_png(r.width, r.height, rgba));
      assert.equal(await page.$eval("#error", (e) => e.hidden), false);
      assert.match(await page.$eval("#error-text", (e) => e.textContent), /\(9, 6\)|x 9.*y 6|9,6/);
      assert.equal(await page.evaluate(() => window.viewer.edits), edits, "refused: no edit");
    });

    await test("opening another file with edits not saved asks first: declined keeps them, accepted opens it", async () => {
      const edits = await page.evaluate(() => window.viewer.edits);
      assert.ok(edits > 0 && await page.evaluate(() => window.viewer.saved_edits !== window.viewer.edits), "edits not saved");
      const asked = [];
      let answer = false;
      const on_dialog = (d) => {
        asked.push([d.type(), d.message()]);
        (answer ? d.accept() : d.dismiss());
      };
      page.on("dialog", on_dialog);
      try {
        const loads = await page.evaluate(() => window.viewer.loads);
        await (await page.$("#file")).uploadFile(damaged);
        await page.waitForFunction(() => /not opened/.test(document.getElementById("status").textContent), { timeout: 30000 });
        assert.equal(asked.length, 1);
        assert.equal(asked[0][0], "confirm");
        assert.match(asked[0][1], /demo\.gfo3.*damaged\.gfo3/);
        assert.deepEqual(await page.evaluate(() => [window.viewer.loads, window.viewer.name, window.viewer.edits]),
          [loads, "demo.gfo3", edits], "declined: the file and its edits stay");
        await page.evaluate(() => { document.activeElement.blur(); });
        await shown(page, 2, 0);
        answer = true;
        await load(page, demo);
        assert.equal(asked.length, 2, "accepted: asked once more");
        assert.equal(await page.evaluate(() => window.viewer.edits), 0);
        // Nothing to lose: nothing asked.
        await drop(page, demo, true);
        assert.equal(asked.length, 2, "no edits: nothing asked");
      } finally {
        page.off("dialog", on_dialog);
      }
    });
  }

  // Editing as an editor must: every step kept in order, at any size, by
  // the keyboard too, with lines that tell the truth.
  if (how === "served") {
    const accept = (d) => d.accept();
    page.on("dialog", accept);
    await page.setViewport({ width: 1280, height: 800 });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // Every request answered and the change shown drawn again.
    const settle = () => page.waitForFunction(() => waiting.size === 0 && !pending_show && !wanted_show &&
      !window.viewer.awaiting_edit && window.viewer.shown, { timeout: 60000, polling: 20 });
    const texel = async (x, y) => {
      const v = await page.evaluate(() => ({ ...window.viewer.view }));
      const box = await page.$eval("#stage", (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop]; });
      return [box[0] + (x + 0.5 - v.x) * v.scale, box[1] + (y + 0.5 - v.y) * v.scale];
    };
    const indices_at = (points) => page.evaluate((points) => points.map(([x, y]) => window.viewer.shown.indices[y * window.viewer.shown.width + x]), points);
    const rgba_at = (x, y) => page.evaluate((x, y) => {
      const s = window.viewer.shown, i = 4 * (y * s.width + x);
      return Array.from(s.rgba.subarray(i, i + 4));
    }, x, y);
    const choose = async (set) => {
      await page.click(`#card-${set}`);
      await page.waitForFunction((s) => window.viewer.shown && window.viewer.shown.set === s && window.viewer.shown.change === 0,
        { timeout: 60000 }, set);
      await settle();
    };
    const entry = (n) => page.evaluate((n) => { choose_swatch(n, false); }, n);
    const leaving_asks = () => page.evaluate(() => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    // The view at a scale, texel (0, 0) at the stage's top left.
    const top_left = (scale) => page.evaluate((scale) => {
      zoom_to(scale);
      Object.assign(window.viewer.view, { x: 0, y: 0 });
      redraw();
    }, scale);
    const drop_png = async (bytes) => {
      await drop_png_on(page, bytes);
      await settle();
    };
    const save_now = async (name) => {
      fs.rmSync(path.join(downloads, name), { force: true });
      await page.click("#save-container");
      return downloaded(downloads, name);
    };
    const cases = path.join(work, "cases.gfo3");

    await test("quick pencil clicks are each kept, in order, at a click's pace and at none", async () => {
      for (const [file, set, gap] of [[demo, 0, 0], [cases, 6, 150], [cases, 6, 0]]) {
        await drop(page, file, true);
        await choose(set);
        await top_left(8);
        await page.click("#tool-pencil");
        await entry(7);
        const points = [[1, 2], [2, 2], [3, 2], [4, 2], [5, 2]];
        const before = await indices_at(points);
        for (const [x, y] of points) {
          await page.mouse.click(...(await texel(x, y)));
          if (gap) await sleep(gap);
        }
        await settle();
        assert.deepEqual(await indices_at(points), [7, 7, 7, 7, 7], `${path.basename(file)} set ${set}, ${gap} ms apart`);
        assert.equal(await page.evaluate(() => window.viewer.edits), before.filter((v) => v !== 7).length);
        // Undone one by one, the last click first.
        await page.click("#undo");
        await settle();
        const last = before.length - 1 - [...before].reverse().findIndex((v) => v !== 7);
        assert.deepEqual(await indices_at(points), before.map((v, k) => (k === last ? v : 7)));
      }
    });

    await test("a recolour after a dropped PNG recolours its texels too; a PNG after a recolour is matched against the new colours", async () => {
      await drop(page, demo, true);
      await choose(1);
      const s = await page.evaluate(() => ({ w: window.viewer.shown.width, h: window.viewer.shown.height,
        rgba: Array.from(window.viewer.shown.rgba), palette: Array.from(window.viewer.shown.palette),
        indices: Array.from(window.viewer.shown.indices) }));
      const opaque = [];
      for (let e = 0; e < s.palette.length / 4; ++e) if (s.palette[4 * e + 3] === 255) opaque.push(e);
      // (3, 4) takes an opaque entry it does not show now.
      const e1 = opaque.find((e) => e !== s.indices[4 * s.w + 3]);
      const rgba = Buffer.from(s.rgba);
      rgba.set(s.palette.slice(4 * e1, 4 * e1 + 4), 4 * (4 * s.w + 3));
      await drop_png(encode_png(s.w, s.h, rgba));
      assert.equal((await indices_at([[3, 4]]))[0], e1, await page.$eval("#error-text", (e) => e.textContent));
      // Recolour that entry: taken, and the dropped texel shows it.
      await entry(e1);
      await page.$eval("#entry-colour", (e) => { e.value = "#f80000"; });
      await page.$eval("#entry-alpha", (e) => { e.value = "255"; });
      await page.click("#recolour");
      await settle();
      assert.equal(await page.$eval("#error", (e) => e.hidden), true, await page.$eval("#error-text", (e) => e.textContent));
      assert.deepEqual(await rgba_at(3, 4), [248, 0, 0, 255]);
      // Another entry recoloured, then a PNG showing its new colour at (5, 6).
      const e2 = opaque.find((e) => e !== e1 && e !== s.indices[6 * s.w + 5]);
      await entry(e2);
      await page.$eval("#entry-colour", (e) => { e.value = "#00f800"; });
      await page.click("#recolour");
      await settle();
      const now = Buffer.from(await page.evaluate(() => Array.from(window.viewer.shown.rgba)));
      now.set([0, 248, 0, 255], 4 * (6 * s.w + 5));
      await drop_png(encode_png(s.w, s.h, now));
      assert.equal(await page.$eval("#error", (e) => e.hidden), true, await page.$eval("#error-text", (e) => e.textContent));
      assert.deepEqual(await indices_at([[5, 6], [3, 4]]), [e2, e1]);
      const saved = await save_now("demo.gfo3");
      assert.ok(same_bytes(saved, packed_as(saved, demo, "pack-ordered")), "saved as pack packs its images");
    });

    await test("unsaved is the state against the saved one: saved, undone, another edit asks; back to the saved one does not", async () => {
      await drop(page, demo, true);
      await choose(1);
      await page.click("#tool-pencil");
      await entry(2);
      await top_left(8);
      const [a] = await indices_at([[1, 1]]);
      await page.mouse.click(...(await texel(1, 1)));
      await settle();
      await save_now("demo.gfo3");
      assert.equal(await leaving_asks(), false, "saved");
      assert.match(await page.$eval("#edits", (e) => e.textContent), / Saved\.$/);
      await page.click("#undo");
      await settle();
      assert.equal(await leaving_asks(), true, "undone after the save");
      await page.click("#redo");
      await settle();
      assert.equal(await leaving_asks(), false, "redone: the saved state again");
      await page.click("#undo");
      await settle();
      await entry(a === 9 ? 10 : 9);
      await page.mouse.click(...(await texel(2, 1)));
      await settle();
      assert.equal(await page.evaluate(() => window.viewer.edits), 1, "one edit, as many as were saved");
      assert.equal(await leaving_asks(), true, "a different edit after the undo");
      assert.match(await page.$eval("#edits", (e) => e.textContent), /Not saved\./);
    });

    await test("a new edit clears redo: redo after it brings nothing undone back", async () => {
      await drop(page, demo, true);
      await choose(1);
      await page.click("#tool-pencil");
      await top_left(8);
      const [p1, p2] = await indices_at([[1, 1], [2, 2]]);
      await entry(p1 === 4 ? 5 : 4);
      const first = await page.evaluate(() => window.viewer.swatch);
      await page.mouse.click(...(await texel(1, 1)));
      await settle();
      await page.click("#undo");
      await settle();
      await entry(p2 === 6 ? 8 : 6);
      const second = await page.evaluate(() => window.viewer.swatch);
      await page.mouse.click(...(await texel(2, 2)));
      await settle();
      assert.equal(await page.$eval("#redo", (e) => e.disabled), true);
      await page.evaluate(async () => edited(await request({ type: "redo" })));
      await settle();
      assert.deepEqual(await indices_at([[1, 1], [2, 2]]), [p1, second], `the undone ${first} stays undone`);
    });

    await test("a fill stays in its region: a row's first texel is not joined to the row above's last", async () => {
      await drop(page, demo, true);
      await choose(1);
      const { w, h } = await page.evaluate(() => ({ w: window.viewer.shown.width, h: window.viewer.shown.height }));
      await page.evaluate(() => fit());
      // Columns 0 and w-1 of entry 1 walled in by columns of entry 2, drawn
      // with the line tool.
      await page.click("#tool-line");
      for (const [x, e] of [[1, 2], [w - 2, 2], [0, 1], [w - 1, 1]]) {
        await entry(e);
        await page.mouse.move(...(await texel(x, 0)));
        await page.mouse.down();
        await page.mouse.move(...(await texel(x, h - 1)), { steps: 3 });
        await page.mouse.up();
        await settle();
      }
      const column = (x) => Array.from({ length: h }, (_, y) => [x, y]);
      assert.deepEqual(await indices_at(column(0)), Array(h).fill(1), "the line tool's column");
      const before = await page.evaluate(() => Array.from(window.viewer.shown.indices));
      await page.click("#tool-fill");
      await entry(3);
      await page.mouse.click(...(await texel(0, 0)));
      await settle();
      const after = await page.evaluate(() => Array.from(window.viewer.shown.indices));
      const changed = after.map((v, i) => (v !== before[i] ? i : -1)).filter((i) => i >= 0);
      assert.deepEqual(changed, Array.from({ length: h }, (_, y) => y * w), "column 0 only");
      // The rectangle tool's outline.
      await page.click("#tool-rectangle");
      await entry(5);
      await page.mouse.move(...(await texel(3, 3)));
      await page.mouse.down();
      await page.mouse.move(...(await texel(6, 5)), { steps: 2 });
      await page.mouse.up();
      await settle();
      assert.deepEqual(await indices_at([[3, 3], [6, 3], [3, 5], [6, 5], [4, 4], [5, 4]]).then((v) => v.slice(0, 4)), [5, 5, 5, 5]);
    });

    await test("the entry colour box shows the palette shown, after switching sets; Recolour then changes nothing", async () => {
      await drop(page, demo, true);
      await choose(0);
      await entry(3);
      await choose(1);
      const [palette, edits] = await page.evaluate(() => [Array.from(window.viewer.shown.palette.subarray(12, 16)), window.viewer.edits]);
      const hex = "#" + palette.slice(0, 3).map((v) => v.toString(16).padStart(2, "0")).join("");
      assert.deepEqual([await page.$eval("#entry-colour", (e) => e.value), await page.$eval("#entry-alpha", (e) => Number(e.value))], [hex, palette[3]]);
      await page.click("#recolour");
      await settle();
      assert.equal(await page.evaluate(() => window.viewer.edits), edits);
      assert.deepEqual(await page.evaluate(() => Array.from(window.viewer.shown.palette.subarray(12, 16))), palette);
    });

    await test("the palette stays where it is under the pointer, whatever the image's name", async () => {
      // Containers of 9 to 30 letters: some give an image name that fills
      // its line in the details at 1280 px.
      for (let letters = 4; letters <= 25; ++letters) {
        const name = "anim-sprites-of-the-level".slice(0, letters) + ".gfo3";
        const file = path.join(work, name);
        fs.copyFileSync(demo, file);
        await drop(page, file, true);
        await choose(0);
        await page.mouse.move(1, 1);
        const where = () => page.$eval("#swatch-9", (e) => { const r = e.getBoundingClientRect(); return [r.x, r.y]; });
        const first = await where();
        await page.mouse.move(...(await texel(5, 5)));
        assert.deepEqual(await where(), first, `${name}: over the image`);
        await page.hover("#swatch-25");
        assert.deepEqual(await where(), first, `${name}: over the palette`);
        await page.mouse.click(first[0] + 3, first[1] + 3);
        assert.equal(await page.evaluate(() => window.viewer.swatch), 9, name);
      }
    });

    await test("at 1280 × 800, a 256-entry palette and a long name: image, tools, palette and Save on one screen", async () => {
      assert.equal(await page.evaluate(() => window.viewer.shown.palette.length), 1024);
      await page.evaluate(() => window.scrollTo(0, 0));
      const outside = await page.evaluate(() => ["stage", "tool-pencil", "tool-line", "tool-rectangle", "tool-fill", "tool-picker",
        "swatches", "swatch-255", "current-colour", "recolour", "undo", "redo", "save-container", "replace", "load-palette", "save-png"].filter((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= 1280 && r.bottom <= 800);
      }).map((id) => `${id} ${JSON.stringify(document.getElementById(id).getBoundingClientRect())}`));
      assert.deepEqual(outside, []);
    });

    await test("the previous file goes when the new one's first set shows nothing", async () => {
      await drop(page, demo, true);
      await choose(0);
      const renamed = path.join(work, "two-read-as-three.container");
      fs.copyFileSync(path.join(work, "cases.gfo2"), renamed);
      await page.select("#version", "3");
      await drop(page, renamed, true);
      assert.deepEqual(await page.evaluate(() => [window.viewer.shown, document.getElementById("name").textContent,
        document.getElementById("swatches").children.length]), [null, "–", 0]);
      assert.doesNotMatch(await page.$eval("#change", (e) => e.textContent), / of /);
    });

    await test("status lines: a refusal goes with the next edit; after Save the line says saved; the preview shows all its words", async () => {
      await drop(page, demo, true);
      await choose(1);
      await page.$eval("#nearest", (e) => { e.checked = false; });
      await entry(4);
      await page.$eval("#entry-colour", (e) => { e.value = "#ff0000"; });
      await page.$eval("#entry-alpha", (e) => { e.value = "255"; e.dispatchEvent(new Event("input", { bubbles: true })); });
      await page.waitForFunction(() => window.viewer.preview && window.viewer.preview.asked === window.viewer.previews_asked);
      const box = await page.$eval("#recolour-preview", (e) => [e.scrollHeight, e.clientHeight, e.textContent]);
      assert.ok(box[0] <= box[1] + 1, `the preview whole: ${box}`);
      assert.match(box[2], /Round to the nearest/);
      await page.click("#recolour");
      await settle();
      assert.match(await page.$eval("#status", (e) => e.textContent), /refused/);
      await page.$eval("#entry-colour", (e) => { e.value = "#f80000"; });
      await page.click("#recolour");
      await settle();
      assert.doesNotMatch(await page.$eval("#status", (e) => e.textContent), /refused/);
      assert.equal(await page.$eval("#error", (e) => e.hidden), true);
      await save_now("demo.gfo3");
      assert.doesNotMatch(await page.$eval("#edits", (e) => e.textContent), /not saved/i);
      assert.match(await page.$eval("#status", (e) => e.textContent), /saved with 1 edit/);
    });

    await test("a damaged container is not edited, as pack refuses it, and its message stays", async () => {
      await drop(page, damaged, true);
      await page.waitForSelector("#error:not([hidden])");
      await choose(0);
      await page.click("#tool-pencil");
      await entry(9);
      await top_left(4);
      const [before] = await indices_at([[1, 1]]);
      await page.mouse.click(...(await texel(1, 1)));
      await settle();
      assert.equal(await page.$eval("#error", (e) => e.hidden), false);
      assert.match(await page.$eval("#error-text", (e) => e.textContent), /damaged part/);
      assert.deepEqual([await page.evaluate(() => window.viewer.edits), (await indices_at([[1, 1]]))[0]], [0, before]);
      fs.rmSync(path.join(downloads, "damaged.gfo3"), { force: true });
      await page.click("#save-container");
      await sleep(300);
      assert.equal(fs.existsSync(path.join(downloads, "damaged.gfo3")), false, "nothing saved");
      await page.evaluate(axe_source);
      assert.deepEqual(await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id)), [],
        "axe-core with the damaged container's message");
    });

    await test("edits the worker is sent are checked: bad entries, positions, colours, kinds and changes change nothing", async () => {
      await drop(page, demo, true);
      await choose(1);
      const before = await page.evaluate(() => Array.from(window.viewer.shown.indices));
      const answers = await page.evaluate(async () => {
        const s = window.viewer.shown, out = [];
        for (const op of [
          { kind: "stroke", set: s.set, change: s.change, texels: [0], entry: 300 },
          { kind: "stroke", set: s.set, change: s.change, texels: [0], entry: -1 },
          { kind: "stroke", set: s.set, change: s.change, texels: [0], entry: 1.5 },
          { kind: "stroke", set: s.set, change: s.change, texels: [-1, 1e12, NaN, "3"], entry: 1 },
          { kind: "stroke", set: s.set, change: s.change, texels: "0", entry: 1 },
          { kind: "fill", set: s.set, change: s.change, x: -1, y: 0, entry: 1 },
          { kind: "fill", set: s.set, change: s.change, x: 0.5, y: 0, entry: 1 },
          { kind: "fill", set: s.set, change: s.change, x: 0, y: 0, entry: 999 },
          { kind: "recolour", set: s.set, change: s.change, entry: 2, rgba: [1, 2], nearest: true },
          { kind: "recolour", set: s.set, change: s.change, entry: 9999, rgba: [0, 0, 0, 255], nearest: true },
          { kind: "recolour", set: s.set, change: s.change, entry: 2, rgba: [300, 0, 0, 255], nearest: true },
          { kind: "palette_file", set: s.set, change: s.change, format: 1, bytes: new Uint8Array([0xff, 0]), name: "x.txt" },
          { kind: "png", set: s.set, change: s.change, png: new Uint8Array([137, 80, 78, 71]) },
          { kind: "stroke", set: 99, change: 0, texels: [0], entry: 1 },
          { kind: "stroke", set: s.set, change: 1e9, texels: [0], entry: 1 },
          { kind: "nonsense" },
        ]) {
          const a = await request({ type: "edit", op });
          out.push([a.type, !!(a.refused || a.unchanged || a.type === "failed")]);
        }
        return out;
      });
      for (const [k, [type, refused]] of answers.entries()) assert.ok(refused, `op ${k}: ${type}`);
      await page.evaluate(async () => edited(await request({ type: "undo_limit", bytes: 256 * 1024 * 1024 })));
      await settle();
      assert.equal(await page.evaluate(() => window.viewer.edits), 0);
      assert.deepEqual(await page.evaluate(() => Array.from(window.viewer.shown.indices)), before);
      await page.evaluate(axe_source);
      assert.deepEqual(await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id)), [],
        "axe-core with a refusal shown");
    });

    await test("8192 × 8192: a click's step holds its texel only, a fill its mask; undo memory has a bound, and the page says so", async () => {
      await drop(page, path.join(work, "paint.gfo3"), true);
      await choose(0);
      assert.equal(await page.evaluate(() => window.viewer.shown.width), 8192);
      // The entries used, counted in the worker.
      assert.equal(await page.$$eval("#swatches .used", (s) => s.length), 256);
      await top_left(4);
      await page.click("#tool-pencil");
      await entry(200);
      await page.mouse.click(...(await texel(1, 1)));
      await settle();
      assert.ok(await page.evaluate(() => window.viewer.undo_bytes) < 4096, "a click's step is small");
      await page.click("#tool-fill");
      await entry(201);
      await page.mouse.click(...(await texel(10, 10)));
      await settle();
      // Block (0, 0) of 64 but the painted texel; block (1, 0) untouched.
      assert.deepEqual(await indices_at([[0, 0], [63, 63], [1, 1], [64, 0], [0, 64]]), [201, 201, 200, 1, 7]);
      assert.ok(await page.evaluate(() => window.viewer.undo_bytes) < 9 * 1024 * 1024, "a fill's step is its mask");
      await page.click("#undo");
      await settle();
      assert.deepEqual(await indices_at([[0, 0], [63, 63], [1, 1]]), [0, 0, 200]);
      await page.click("#redo");
      await settle();
      // Held to a few bytes, the oldest steps go first and the page says so.
      await page.evaluate(async () => edited(await request({ type: "undo_limit", bytes: 1024 })));
      assert.match(await page.$eval("#edits", (e) => e.textContent), /oldest step can no longer be undone/);
      assert.equal(await page.evaluate(() => window.viewer.edits), 1);
      await page.evaluate(async () => edited(await request({ type: "undo_limit", bytes: 256 * 1024 * 1024 })));
      const saved = await save_now("paint.gfo3");
      assert.ok(same_bytes(saved, packed_as(saved, path.join(work, "paint.gfo3"), "pack-paint")), "saved as pack packs it");
    });

    await test("by the keyboard: the stage's cursor paints, fills, picks and pans; Replace image… and Load palette… open pickers", async () => {
      await drop(page, demo, true);
      await choose(1);
      await page.click("#tool-pencil");
      await entry(6);
      await page.focus("#stage");
      const cursor = () => page.evaluate(() => ({ ...window.viewer.cursor }));
      assert.ok(await page.evaluate(() => window.viewer.cursor !== null && document.getElementById("stage").tabIndex === 0), "a cursor texel");
      await page.evaluate(() => place_cursor(0, 0));
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.down("Shift");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.up("Shift");
      assert.deepEqual(await cursor(), { x: 2, y: 8 });
      assert.match(await page.$eval("#pixel", (e) => e.textContent), /^x 2, y 8: index/);
      await page.keyboard.press("Enter");
      await settle();
      assert.equal((await indices_at([[2, 8]]))[0], 6);
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("i");
      assert.equal(await page.evaluate(() => window.viewer.swatch), (await indices_at([[2, 7]]))[0]);
      await entry(11);
      await page.focus("#stage");
      await page.keyboard.press("f");
      await settle();
      assert.equal((await indices_at([[2, 7]]))[0], 11);
      await top_left(16);
      const y = await page.evaluate(() => window.viewer.view.y);
      await page.focus("#stage");
      await page.keyboard.press("PageDown");
      assert.ok(await page.evaluate(() => window.viewer.view.y) > y, "PageDown pans down");
      await page.keyboard.press("Home");
      assert.ok(await page.evaluate(() => window.viewer.view.x) < 0, "Home pans left");
      // The chosen entry marked, and the current colour named.
      assert.deepEqual(await page.$$eval("#swatches [aria-selected=true]", (s) => s.map((e) => e.id)), ["swatch-11"]);
      assert.match(await page.$eval("#current-colour", (e) => e.getAttribute("aria-label")), /entry 11/);
      // Every tool by Tab and the arrows.
      await page.focus("#tool-look");
      for (let k = 0; k < 5; ++k) await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.querySelector("input[name=tool]:checked").value), "rectangle");
      await page.evaluate(axe_source);
      await page.focus("#stage");
      assert.deepEqual(await page.evaluate(async () => (await window.axe.run(document)).violations.map((v) => v.id)), [], "axe-core, the stage focused");
      // Replace image… through its picker.
      const s = await page.evaluate(() => ({ w: window.viewer.shown.width, h: window.viewer.shown.height, rgba: Array.from(window.viewer.shown.rgba),
                                              palette: Array.from(window.viewer.shown.palette) }));
      const png_file = path.join(work, "replacement.png");
      const rgba = Buffer.from(s.rgba);
      rgba.set(s.palette.slice(4 * 6, 4 * 6 + 4), 0);
      fs.writeFileSync(png_file, encode_png(s.w, s.h, rgba));
      const edits = await page.evaluate(() => window.viewer.edits);
      const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.click("#replace")]);
      await chooser.accept([png_file]);
      await page.waitForFunction((e) => window.viewer.edits > e, { timeout: 30000 }, edits);
      await settle();
      assert.equal((await indices_at([[0, 0]]))[0], 6);
      // Load palette…: a .gpl as extract writes it, one colour changed; a
      // broken one refused naming its line.
      const number = await page.evaluate(() => window.viewer.shown.palette_number);
      const gpl = native_palettes.get(`demo.gfo3_palette_${String(number).padStart(3, "0")}.gpl`).toString();
      const lines = gpl.split("\n");
      const at = lines.findIndex((l) => /^\s*\d+\s+\d+\s+\d+/.test(l));
      lines[at + 1] = "240 240 0\tchanged";
      const good = path.join(work, "loaded.gpl"), bad = path.join(work, "broken.gpl");
      fs.writeFileSync(good, lines.join("\n"));
      fs.writeFileSync(bad, lines.slice(0, at + 3).join("\n") + "\nnot a colour\n");
      const old_palette = await page.evaluate(() => Array.from(window.viewer.shown.palette));
      const [picker] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.click("#load-palette")]);
      await picker.accept([good]);
      await page.waitForFunction((e) => window.viewer.edits > e + 1, { timeout: 30000 }, edits);
      await settle();
      // Entry 1 changed, its alpha kept (a .gpl has none, as pack takes it);
      // every other entry as it was.
      const new_palette = await page.evaluate(() => Array.from(window.viewer.shown.palette));
      assert.deepEqual(new_palette.slice(4, 8), [240, 240, 0, old_palette[7]]);
      assert.deepEqual([...new_palette.slice(0, 4), ...new_palette.slice(8)], [...old_palette.slice(0, 4), ...old_palette.slice(8)]);
      const [again] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.click("#load-palette")]);
      await again.accept([bad]);
      await page.waitForSelector("#error:not([hidden])");
      assert.match(await page.$eval("#error-text", (e) => e.textContent), /^broken\.gpl: line \d+/);
      const saved = await save_now("demo.gfo3");
      assert.ok(same_bytes(saved, packed_as(saved, demo, "pack-keys")), "saved as pack packs it");
      // A PNG chosen as a container: what to do instead.
      const loads = await page.evaluate(() => window.viewer.loads);
      await (await page.$("#file")).uploadFile(png_file);
      await page.waitForFunction(() => /is an image, not a container/.test(document.getElementById("status").textContent), { timeout: 10000 });
      assert.equal(await page.evaluate(() => window.viewer.loads), loads);
      assert.match(await page.$eval("#status", (e) => e.textContent), /Replace image…/);
    });

    page.off("dialog", accept);
    await page.setViewport({ width: 1100, height: 900 });
  }

  // From dropping a 10 MB container to its first image, and the page's
  // longest task meanwhile.
  if (bench && how === "served") {
    const big = path.join(work, "big.gfo3");
    const runs = [];
    for (let i = 0; i < 5; ++i) {
      await drop(page, big, true);
      await page.waitForFunction(() => window.viewer.metrics.first_image_ms >= 0, { timeout: 60000 });
      runs.push(await page.evaluate(() => ({ ...window.viewer.metrics, tasks: undefined })));
    }
    const first = runs.map((r) => r.first_image_ms).sort((a, b) => a - b);
    const longest = Math.max(...runs.map((r) => r.longest_task_ms));
    const gap = Math.max(...runs.map((r) => r.longest_frame_gap_ms));
    const size = (fs.statSync(big).size / 1e6).toFixed(1);
    console.log(`browser: ${size} MB container dropped to its first image: median ${first[2].toFixed(0)} ms ` +
      `(${first.map((v) => v.toFixed(0)).join(" ")})`);
    // The browser reports only tasks over 50 ms; none is 0 here.
    console.log(`browser: longest main-thread task while it decodes: ${longest ? longest.toFixed(0) + " ms" : "none over 50 ms"} ` +
      `${longest <= 50 ? "PASS" : "FAIL"} (goal: none over 50 ms); longest wait between painted frames ${gap.toFixed(0)} ms`);
    // The same while reading the realistic workload and the 8192 x 8192
    // texture, to their first image and every thumbnail.
    const others = [["edge.gfo3", path.join(work, "edge.gfo3")]];
    if (process.env.MIRABON_REALISTIC) others.unshift(["realistic", process.env.MIRABON_REALISTIC]);
    for (const [what, file] of others) {
      if (path.dirname(file) !== work) fs.copyFileSync(file, path.join(work, path.basename(file)));
      await drop(page, path.join(work, path.basename(file)), true);
      await page.waitForFunction(() => window.viewer.metrics.first_image_ms >= 0, { timeout: 120000 });
      await new Promise((r) => setTimeout(r, 300));
      const worst = await page.evaluate(() => window.viewer.metrics.longest_task_ms);
      console.log(`browser: longest main-thread task reading ${what}: ${worst ? worst.toFixed(0) + " ms" : "none over 50 ms"} ` +
        `${worst <= 50 ? "PASS" : "FAIL"} (goal: none over 50 ms)`);
    }
    // A change a step on 65,535 changes, each its own image.
    await drop(page, path.join(work, "changes.gfo3"), true);
    await shown(page, 0, 0);
    await page.evaluate(() => { document.activeElement.blur(); window.viewer.metrics.steps = []; });
    for (let k = 1; k <= 60; ++k) {
      await page.keyboard.press("ArrowRight");
      await shown(page, 0, k);
    }
    const steps = (await page.evaluate(() => window.viewer.metrics.steps)).sort((a, b) => a - b);
    console.log(`browser: a step on 65,535 changes, key to image drawn: median ${steps[steps.length >> 1].toFixed(1)} ms, ` +
      `worst ${steps[steps.length - 1].toFixed(1)} ms ${steps[steps.length >> 1] < 20 ? "PASS" : "FAIL"} (goal: under 20 ms)`);
    const painted = await page.evaluate(async () => {
      const before = window.viewer.painted;
      document.getElementById("play").click();
      await new Promise((r) => setTimeout(r, 2000));
      document.getElementById("play").click();
      return window.viewer.painted - before;
    });
    console.log(`browser: playing 65,535 changes at 60 a second: ${painted} images painted in 2 s (goal: about 120)`);
    // A container save of the 10 MB container with one edit, against pack.
    await drop(page, big, true);
    await shown(page, 0, 0);
    await page.evaluate(async () => {
      const s = window.viewer.shown;
      await send_edit({ kind: "stroke", set: s.set, change: s.change, texels: [0], entry: (s.indices[0] + 1) & 255 });
    });
    const saves = [];
    for (let i = 0; i < 3; ++i)
      saves.push(await page.evaluate(async () => {
        const start = performance.now();
        await request({ type: "save_container" });
        return performance.now() - start;
      }));
    saves.sort((a, b) => a - b);
    const dir = path.join(work, "bench-pack");
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(path.join(dir, "images"), { recursive: true });
    const saved = await page.evaluate(async () => {
      const answer = await request({ type: "save_container" });
      let text = "";
      for (let i = 0; i < answer.bytes.length; i += 0x8000) text += String.fromCharCode(...answer.bytes.subarray(i, i + 0x8000));
      return btoa(text);
    });
    fs.writeFileSync(path.join(dir, "images", "big.gfo3"), Buffer.from(saved, "base64"));
    execFileSync(path.join(native, "mirabon-kit"), ["extract", "-q", "--indexed", "big.gfo3"], { cwd: path.join(dir, "images") });
    fs.rmSync(path.join(dir, "images", "big.gfo3"));
    fs.copyFileSync(big, path.join(dir, "big.gfo3"));
    const packs = [];
    for (let i = 0; i < 3; ++i) {
      fs.rmSync(path.join(dir, "packed.gfo3"), { force: true });
      const start = process.hrtime.bigint();
      execFileSync(path.join(native, "mirabon-kit"), ["pack", "--images", "images", "--palettes-from-images", "big.gfo3", "packed.gfo3"],
        { cwd: dir, stdio: "ignore" });
      packs.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    packs.sort((a, b) => a - b);
    const same = same_bytes(fs.readFileSync(path.join(dir, "packed.gfo3")), Buffer.from(saved, "base64"));
    console.log(`browser: saving the 10 MB container with one edit: page ${saves[1].toFixed(0)} ms (in the worker), ` +
      `native pack ${packs[1].toFixed(0)} ms (reading 40 PNGs too); the same bytes: ${same ? "PASS" : "FAIL"}`);
  }
  // Editing at the page's limit and on the workloads: the longest
  // main-thread task while a texture is opened, painted, filled, undone,
  // redone and saved (the long-task observer sees tasks over 50 ms), and the
  // browser's memory (every process's resident set) after opening and
  // after 50 edits.
  if (bench && how === "served") {
    const accept = (d) => d.accept();
    page.on("dialog", accept);
    // Proportional set sizes, so memory shared between processes counts once.
    const resident = () => {
      const kids = new Map();
      for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
        try {
          const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
          const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
          if (!kids.has(ppid)) kids.set(ppid, []);
          kids.get(ppid).push(Number(pid));
        } catch (e) { /* gone meanwhile */ }
      }
      let bytes = 0;
      const todo = [browser.process().pid];
      while (todo.length) {
        const pid = todo.pop();
        try {
          const rss = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
          if (rss) bytes += Number(rss[1]) * 1024;
        } catch (e) { /* gone meanwhile */ }
        todo.push(...(kids.get(pid) || []));
      }
      return bytes;
    };
    const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;
    const verdict = (ms) => (ms <= 50 ? "PASS" : "FAIL");
    const task = (ms) => (ms ? `${ms.toFixed(0)} ms` : "none over 50 ms");
    const cases = [["8192 × 8192", path.join(work, "paint.gfo3")], ["65,535 changes", path.join(work, "changes.gfo3")]];
    if (process.env.MIRABON_REALISTIC) cases.push(["realistic", path.join(work, path.basename(process.env.MIRABON_REALISTIC))]);
    // Each on a page of its own, so what it costs is read from the browser
    // before it opens anything.
    const main_page = page;
    for (const [what, file] of cases) {
      const page = await open_page(address, downloads);
      page.on("dialog", accept);
      const settle = () => page.waitForFunction(() => waiting.size === 0 && !pending_show && !wanted_show &&
        !window.viewer.awaiting_edit && window.viewer.shown, { timeout: 120000, polling: 20 });
      const longest = () => page.evaluate(() => {
        const worst = window.viewer.metrics.longest_task_ms;
        window.viewer.metrics.longest_task_ms = 0;
        return worst;
      });
      await new Promise((r) => setTimeout(r, 500));
      const empty = resident();
      await page.evaluate(() => { window.viewer.metrics.longest_task_ms = 0; });
      await drop(page, file, true);
      // The first set whose first image is indexed.
      const set = await page.evaluate(() => window.viewer.sets.findIndex((c) => c.length && c[0].texture >= 0));
      await page.click(`#card-${set}`);
      await page.waitForFunction((s) => window.viewer.shown && window.viewer.shown.set === s && window.viewer.shown.change === 0,
        { timeout: 120000 }, set);
      await settle();
      await new Promise((r) => setTimeout(r, 500));
      const opening = await longest();
      if (global.gc) global.gc();
      const opened = resident();
      const { w, h, indexed } = await page.evaluate(() => ({ w: window.viewer.shown.width, h: window.viewer.shown.height,
                                                            indexed: window.viewer.shown.indexed }));
      if (!indexed) {
        console.log(`browser: editing ${what}: its first image has no palette, not edited`);
        continue;
      }
      await page.focus("#stage");
      // A run that grows past 8 GiB stops rather than take the machine.
      const guard = () => {
        if (resident() > 8 * 1024 * 1048576) throw new Error(`editing ${what}: the browser holds ${mib(resident())}: stopped`);
      };
      const at_cursor = async (key, k) => {
        guard();
        await page.evaluate((x, y, e) => { place_cursor(x, y); choose_swatch(e, false); document.getElementById("stage").focus(); },
          (k * 97) % w, (k * 89) % h, k % 7);
        await page.keyboard.press(key);
        await settle();
      };
      const phases = [];
      for (let k = 0; k < 25; ++k) await at_cursor("p", k);
      phases.push(["paint", await longest()]);
      for (let k = 25; k < 50; ++k) await at_cursor("f", k);
      phases.push(["fill", await longest()]);
      const edits = await page.evaluate(() => window.viewer.edits);
      const edited_memory = resident();
      for (let k = 0; k < 10; ++k) {
        await page.evaluate(() => undo());
        await settle();
      }
      phases.push(["undo", await longest()]);
      for (let k = 0; k < 10; ++k) {
        await page.evaluate(() => redo());
        await settle();
      }
      phases.push(["redo", await longest()]);
      await page.evaluate(async () => { await request({ type: "save_container" }); });
      await new Promise((r) => setTimeout(r, 300));
      phases.push(["save", await longest()]);
      const worst = Math.max(opening, ...phases.map((p) => p[1]));
      console.log(`browser: editing ${what} (${w} × ${h}): longest main-thread task opening ${task(opening)}, ` +
        phases.map(([p, ms]) => `${p} ${task(ms)}`).join(", ") + ` ${verdict(worst)} (goal: none over 50 ms)`);
      // The browser as a whole, and what this page added to it.
      const ratio = (edited_memory - empty) / (opened - empty);
      console.log(`browser: editing ${what}: browser memory ${mib(opened)} opened, ${mib(edited_memory)} after ${edits} edits; ` +
        `this page's part ${mib(opened - empty)} opened, ${mib(edited_memory - empty)} edited (${ratio.toFixed(2)} x) ` +
        `${edited_memory <= 2 * opened && ratio <= 2 ? "PASS" : "FAIL"} (goal: within 2 x)`);
      await page.evaluate(async () => edited(await request({ type: "save_container" })));
      await page.close();
    }
    main_page.off("dialog", accept);
  }
  await page.close();
}

await browser.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
if (failures) {
  console.error(`${failures} failures`);
  process.exit(1);
}
console.log("browser: every check passed");
