// The page in Debian's chromium, served and from file://: a container
// through the file input, its counts and cards, playing and stepping, the
// shown change's RGBA (the worker's buffer, not the canvas, which is not
// exact below full alpha) against the native library's, a saved PNG and
// ZIP against the native converter's files, a damaged container's message,
// the page at 360 px, and a screenshot.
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
async function test(name, body) {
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

// A container dropped on the page, as a user drags it there: from the
// fixtures when served, else from bytes handed over.
async function drop(page, file, served) {
  const loads = await page.evaluate(() => window.viewer.loads);
  const name = path.basename(file);
  const bytes = served ? null : fs.readFileSync(file).toString("base64");
  await page.evaluate(async (name, bytes) => {
    const data = bytes === null ? await (await fetch("/fixtures/" + name)).blob()
                                : Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], name));
    document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, name, bytes);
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
    assert.equal(await page.$$eval("#keys span", (k) => k.length), 5);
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

  await test(`${how}: zoom by the keys, with hard edges`, async () => {
    await page.keyboard.press("+");
    await page.keyboard.press("+");
    const image = await page.evaluate(() => ({
      width: document.getElementById("canvas").style.width,
      natural: document.getElementById("canvas").width,
      rendering: getComputedStyle(document.getElementById("canvas")).imageRendering,
    }));
    assert.equal(image.width, `${image.natural * 6}px`);
    assert.equal(image.rendering, "pixelated");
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
    await page.select("#version", "3");
  });

  await test(`${how}: a container dropped on the page`, async () => {
    await drop(page, demo, how === "served");
    assert.match(await page.$eval("#counts", (e) => e.textContent), /^demo.gfo3: version 3, 7 palettes, 8 textures, 3 sets/);
    as_native(reference, await shown(page, 0, 0));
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

  if (how === "served" && screenshot) {
    await test("a screenshot", async () => {
      await page.click("#card-1");
      await shown(page, 1, 0);
      await page.click("#next");
      await shown(page, 1, 1);
      await page.hover("#swatches span:nth-child(6)");
      await page.screenshot({ path: screenshot, fullPage: true });
    });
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
