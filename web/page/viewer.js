// The page: hands the container to the worker, shows what comes back, and
// plays the chosen set at its own timing. Everything stays in the browser.
"use strict";

const $ = (id) => document.getElementById(id);
const MAX_CACHE_BYTES = 96 * 1024 * 1024;
const MAX_SCALE = 32;

// All the page knows; window.viewer for the tests to read.
const viewer = {
  loads: 0, opening: 0, name: "", file: null, info: null, sets: [], set: -1, change: -1, frame: 0,
  playing: false, shown: null, failure: null, read: false, note: "",
  // The view of the shown image: CSS pixels per texel, and the texel at the
  // stage's top left; fitted while the user has not zoomed or panned.
  view: { scale: 1, x: 0, y: 0, fitted: true, width: 0, height: 0 },
  pointer: null,  // the texel under the pointer, {x, y}
  swatch: 0,      // the chosen palette entry
  job: null,      // the save in progress: {id, what}
  painted: 0,     // images drawn, for the tests and the benchmark
  metrics: { opened_at: 0, first_image_ms: -1, longest_task_ms: 0, longest_frame_gap_ms: 0, tasks: [], steps: [] },
};
window.viewer = viewer;

const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

// ---- The worker --------------------------------------------------------

function make_worker() {
  const inline = document.getElementById("worker-source");
  if (!inline) return new Worker("worker.js");
  const url = URL.createObjectURL(new Blob([inline.textContent], { type: "text/javascript" }));
  return new Worker(url);
}
const worker = make_worker();
let next_id = 1;
const waiting = new Map();
const progress_of = new Map();
let pending_show = null;  // the one render in flight
let wanted_show = null;   // the one asked for meanwhile

function request(message, on_progress) {
  message.id = next_id++;
  if (on_progress) progress_of.set(message.id, on_progress);
  return new Promise((resolve) => {
    waiting.set(message.id, resolve);
    worker.postMessage(message);
  });
}

worker.onmessage = (event) => {
  const m = event.data;
  if (m.type === "progress") {
    const report = progress_of.get(m.id);
    return report && report(m.done, m.total);
  }
  if (m.id !== undefined && waiting.has(m.id)) {
    const resolve = waiting.get(m.id);
    waiting.delete(m.id);
    progress_of.delete(m.id);
    return resolve(m);
  }
  // What is left over from the container before is dropped.
  if (m.load !== undefined && m.load !== viewer.loads) return;
  if (m.type === "opened") return opened(m);
  if (m.type === "set") return add_set(m);
  if (m.type === "thumbnail") return thumbnail(m);
  if (m.type === "read") return finished_reading();
  if (m.type === "failed") return failed(m);
};

// ---- Opening -------------------------------------------------------------

function status(text) {
  $("status").textContent = text;
}

function show_failure(text) {
  viewer.failure = text;
  $("error").hidden = !text;
  $("error-text").textContent = text || "";
}

function version_for(name) {
  return mirabon_version_of_name(name) || Number($("version").value);
}

// Another file replaces the edits: with edits not saved, the user is asked
// first, and declining keeps them and the file open. Answers whether the
// file is being opened.
async function open_file(file, note) {
  if (!file) return false;
  // A PNG is an image to put into the container, not a container.
  if (/\.png$/i.test(file.name) || file.type === "image/png") {
    status(`${file.name} is an image, not a container: open the container, choose the change, then drop the PNG on the image ` +
           "or use Replace image… to put it in.");
    return false;
  }
  if (unsaved() && !window.confirm(`Edits of ${viewer.name} not saved: open ${file.name} and drop them?`)) {
    status(`${file.name} not opened: the edits of ${viewer.name} are kept.`);
    return false;
  }
  viewer.metrics.opened_at = performance.now();
  viewer.metrics.first_image_ms = -1;
  viewer.metrics.longest_task_ms = 0;
  viewer.metrics.tasks = [];
  viewer.metrics.longest_frame_gap_ms = 0;
  status(`Reading ${file.name}…`);
  const mine = ++viewer.opening;
  const bytes = await file.arrayBuffer();
  // A file chosen meanwhile is the one opened.
  if (mine !== viewer.opening) return true;
  Object.assign(viewer, { edits: 0, undone: 0, unsaved: false, dropped: 0, damaged: false, failure_is_refusal: false });
  $("undo").disabled = $("redo").disabled = true;
  $("edits").textContent = NO_EDITS;
  Object.assign(viewer, { name: file.name, file, info: null, sets: [], set: -1, change: -1, shown: null, read: false,
                          too_large: null, note: note || "" });
  viewer.loads += 1;
  watch_frames();
  clear_cache();
  pause();
  show_failure(null);
  $("cards").textContent = "";
  draw_nothing(null);
  $("counts").textContent = "";
  $("container").hidden = true;
  $("viewer").hidden = true;
  $("tools").hidden = true;
  worker.postMessage({ type: "open", load: viewer.loads, name: file.name, bytes, version: version_for(file.name) }, [bytes]);
  return true;
}

function opened(m) {
  viewer.info = m.info;
  $("library").textContent = `: libmirabon ${m.library}`;
  const i = m.info;
  $("counts").textContent = `${m.name}: version ${i.version}, ${plural(i.palettes, "palette")}, ` +
    `${plural(i.textures, "texture")}, ${plural(i.sets, "set")}`;
  $("container").hidden = false;
  status(`Reading the sets of ${m.name}…`);
}

function frame_range(changes) {
  if (changes.length === 0) return "no changes";
  const first = changes[0].frame, last = changes[changes.length - 1].frame;
  return first === last ? `frame ${first}` : `frames ${first}–${last}`;
}

function add_set(m) {
  const changes = new Array(m.packed.length / 3);
  for (let i = 0; i < changes.length; ++i) changes[i] = { frame: m.packed[3 * i], palette: m.packed[3 * i + 1], texture: m.packed[3 * i + 2] };
  m.changes = changes;
  viewer.sets[m.set] = changes;
  const item = document.createElement("li");
  const card = document.createElement("button");
  card.type = "button";
  card.className = "card";
  card.id = `card-${m.set}`;
  card.setAttribute("aria-pressed", "false");
  let images = 0;
  for (const c of m.changes) if (c.texture >= 0) ++images;
  const thumb = document.createElement("canvas");
  thumb.width = thumb.height = 1;
  thumb.setAttribute("aria-hidden", "true");
  const title = document.createElement("strong");
  title.textContent = `Set ${m.set}`;
  const range = document.createElement("span");
  range.className = "range";
  range.textContent = `${frame_range(m.changes)} · ${plural(images, "image")}`;
  card.append(thumb, title, range);
  card.addEventListener("click", () => choose_set(m.set));
  item.append(card);
  $("cards").append(item);
  if (viewer.set < 0) choose_set(m.set);
}

function thumbnail(m) {
  const canvas = document.querySelector(`#card-${m.set} canvas`);
  if (!canvas) return;
  canvas.width = m.width;
  canvas.height = m.height;
  canvas.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(m.rgba.buffer), m.width, m.height), 0, 0);
}

function finished_reading() {
  viewer.read = true;
  const assumed = !mirabon_version_of_name(viewer.name);
  let text = `${viewer.name}: ${plural(viewer.sets.length, "set")} read.`;
  if (assumed) text += ` The name says neither .gfo2 nor .gfo3: read as version ${viewer.info.version}, as the switch above says.`;
  if (viewer.sets.length && viewer.sets.every((changes) => changes.length === 0)) {
    const other = viewer.info.version === 3 ? 2 : 3;
    text += assumed ? ` Every set came out empty: it may be a version ${other} file. Choose ${other} in the switch above to read it again.`
                    : " Every set came out empty.";
  }
  if (viewer.note) text += " " + viewer.note;
  if (!viewer.too_large) status(text);
}

// The converter's own words; whatever was read before stays on the page.
// A texture over the page's limit is only noted: the reading goes on.
function failed(m) {
  if (m.too_large) return too_large(m);
  viewer.read = true;
  if (m.what === "thumbnail" || m.what === "set") {
    const card = document.querySelector(`#card-${m.set}`);
    if (card) {
      const bad = document.createElement("span");
      bad.className = "bad";
      bad.textContent = "cannot be shown";
      card.append(bad);
    }
  }
  show_failure(m.message || m.status_text || "the container cannot be read");
  status(`${viewer.name}: reading stopped at a damaged part.`);
}

function too_large(m) {
  const card = document.querySelector(`#card-${m.set}`);
  if (card && !card.querySelector(".bad")) {
    const note = document.createElement("span");
    note.className = "bad";
    note.textContent = "too large to show here";
    card.append(note);
  }
  viewer.too_large = m.message;
  status(m.message);
}

// ---- Showing a change ---------------------------------------------------------

// An image's bitmap and the bitmaps of the regions edits drew over it.
function close_image(image) {
  image.bitmap.close();
  if (image.reduced) image.reduced.bitmap.close();
  for (const p of image.patches || []) p.bitmap.close();
  image.patches = [];
}

// Rendered changes kept for looping, the oldest dropped first.
const cache = new Map();
let cache_bytes = 0;
function clear_cache() {
  for (const image of cache.values()) {
    image.cached = false;
    if (image !== viewer.shown) close_image(image);
  }
  cache.clear();
  cache_bytes = 0;
}
function remember(key, image) {
  cache.set(key, image);
  image.cached = true;
  cache_bytes += image.rgba.length;
  for (const [old, value] of cache) {
    if (cache_bytes <= MAX_CACHE_BYTES || old === key) break;
    cache.delete(old);
    value.cached = false;
    cache_bytes -= value.rgba.length;
    if (value !== viewer.shown) close_image(value);
  }
}

// The change in force at a frame: the last one at or before it.
function change_at(frame) {
  const changes = viewer.sets[viewer.set] || [];
  let low = 0, high = changes.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (changes[middle].frame <= frame) low = middle + 1;
    else high = middle;
  }
  return low - 1;
}

function choose_set(set) {
  if (!viewer.sets[set]) return;
  viewer.set = set;
  for (const card of document.querySelectorAll(".card")) {
    const pressed = String(card.id === `card-${set}`);
    if (card.getAttribute("aria-pressed") !== pressed) card.setAttribute("aria-pressed", pressed);
  }
  $("scrub").max = String(last_frame());
  $("viewer").hidden = false;
  $("tools").hidden = false;
  draw_marks();
  viewer.change = -2;
  const changes = viewer.sets[set];
  go_to_frame(changes.length ? changes[0].frame : 0);
}

// Every change's mark on the timeline, drawn once per set: a pixel column
// is lit when any change falls in it, however many do.
function draw_marks() {
  const canvas = $("keys");
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio)), height = Math.max(1, Math.round(10 * ratio));
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, width, height);
  const changes = viewer.sets[viewer.set] || [];
  const last = last_frame();
  const lit = new Uint8Array(width);
  for (const c of changes) lit[last > 0 ? Math.round((c.frame / last) * (width - 1)) : 0] = 1;
  context.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--accent") || "#165d9c";
  const mark = Math.max(1, Math.round(2 * ratio));
  for (let x = 0; x < width; ) {
    if (!lit[x]) {
      ++x;
      continue;
    }
    let end = x;
    while (end < width && lit[end]) ++end;
    const left = Math.max(0, x - (mark >> 1));
    context.fillRect(left, 0, Math.min(width, end + mark - (mark >> 1)) - left, height);
    x = end;
  }
  viewer.marks = lit.reduce((n, v) => n + v, 0);
}

function go_to_frame(frame) {
  viewer.frame = frame;
  $("scrub").value = String(frame);
  $("frame-out").textContent = String(frame);
  const index = change_at(frame);
  if (index !== viewer.change) show_change(index);
}

function show_change(index) {
  viewer.change = index;
  const changes = viewer.sets[viewer.set];
  const listed = changes[index];
  if (!listed || listed.texture < 0) return draw_nothing(listed);
  const key = `${viewer.set}/${index}`;
  if (cache.has(key)) return draw(cache.get(key));
  wanted_show = { type: "show", load: viewer.loads, set: viewer.set, change: index, listed };
  if (!pending_show) pump();
}

// One render in flight; while it runs only the latest wish is kept.
async function pump() {
  while (wanted_show) {
    pending_show = wanted_show;
    wanted_show = null;
    const asked = pending_show;
    const image = await request(asked);
    if (asked.load !== viewer.loads) {
      if (image.bitmap) close_image(image);
      continue;
    }
    if (image.type === "shown") {
      remember(`${image.set}/${image.change}`, image);
      if (image.set === viewer.set && image.change === viewer.change) draw(image);
    } else if (image.set === viewer.set && image.change === viewer.change) {
      draw_nothing(null, image.message);
      if (image.too_large) too_large(image);
      else show_failure(image.message);
    }
  }
  pending_show = null;
}

function draw_nothing(listed, why) {
  viewer.shown = null;
  viewer.cursor = null;
  redraw();
  $("name").textContent = "–";
  $("change").textContent = listed ? `frame ${listed.frame}: no texture in force yet` : why || "–";
  $("texture").textContent = "–";
  $("palette-note").textContent = "–";
  $("pixel").textContent = "–";
  $("swatches").textContent = "";
}

function draw(image) {
  const before = viewer.shown;
  viewer.shown = image;
  // An image no longer shown nor kept (an edit cleared the cache) lets its
  // bitmap go at once rather than whenever it is collected.
  if (before && before !== image && before.bitmap && !before.cached) close_image(before);
  if (!before || before.width !== image.width || before.height !== image.height) {
    viewer.view.width = image.width;
    viewer.view.height = image.height;
    fit();
  } else {
    redraw();
  }
  viewer.painted += 1;
  if (viewer.awaiting_edit) {
    viewer.awaiting_edit = false;
    viewer.edit_done = (viewer.edit_done || 0) + 1;
  }
  const changes = viewer.sets[image.set];
  $("name").textContent = image.name;
  $("name").title = image.name;
  $("change").textContent = `${image.change + 1} of ${changes.length}, from frame ${image.frame}`;
  const kind = image.indexed ? `${image.bits}-bit indexed` : `${image.bits}-bit intensity`;
  $("texture").textContent = `${image.width} × ${image.height}, ${kind}`;
  if (!before || before.palette !== image.palette || before.set !== image.set || before.change !== image.change) show_palette(image);
  inspect();
  if (viewer.metrics.first_image_ms < 0) viewer.metrics.first_image_ms = performance.now() - viewer.metrics.opened_at;
  if (viewer.step_started !== undefined) {
    viewer.metrics.steps.push(performance.now() - viewer.step_started);
    viewer.step_started = undefined;
  }
}

// ---- The stage: fit, zoom around a point, pan ---------------------------------

function stage_size() {
  const stage = $("stage");
  return { width: Math.max(1, stage.clientWidth), height: Math.max(1, stage.clientHeight) };
}

// Keeps at least a quarter of the stage on the image.
function clamp_view() {
  const v = viewer.view, s = stage_size();
  const seen_x = s.width / v.scale, seen_y = s.height / v.scale;
  v.x = Math.min(Math.max(v.x, -seen_x * 0.75), v.width - seen_x * 0.25);
  v.y = Math.min(Math.max(v.y, -seen_y * 0.75), v.height - seen_y * 0.25);
}

function fit() {
  const v = viewer.view, s = stage_size();
  if (!v.width || !v.height) return redraw();
  v.scale = Math.min(MAX_SCALE, s.width / v.width, s.height / v.height);
  v.x = (v.width - s.width / v.scale) / 2;
  v.y = (v.height - s.height / v.scale) / 2;
  v.fitted = true;
  show_zoom();
  redraw();
}

function min_scale() {
  const v = viewer.view, s = stage_size();
  return Math.min(1, s.width / Math.max(1, v.width), s.height / Math.max(1, v.height)) / 2;
}

// The texel at (px, py) of the stage stays where it is.
function zoom_to(scale, px, py) {
  const v = viewer.view, s = stage_size();
  if (px === undefined) [px, py] = [s.width / 2, s.height / 2];
  scale = Math.min(MAX_SCALE, Math.max(min_scale(), scale));
  const tx = v.x + px / v.scale, ty = v.y + py / v.scale;
  v.scale = scale;
  v.x = tx - px / scale;
  v.y = ty - py / scale;
  v.fitted = false;
  clamp_view();
  show_zoom();
  redraw();
}

// Zoom steps of a quarter of a doubling; the keys take four at a time.
const scale_of_step = (step) => Math.pow(2, step / 4);
const step_of_scale = (scale) => Math.round(Math.log2(scale) * 4);
function zoom_by(steps, px, py) {
  zoom_to(scale_of_step(step_of_scale(viewer.view.scale) + steps), px, py);
}

function show_zoom() {
  const scale = viewer.view.scale;
  $("zoom").value = String(step_of_scale(scale));
  const percent = scale >= 1 ? Math.round(scale * 100) : Number((scale * 100).toPrecision(2));
  $("zoom-out").textContent = `${percent}%${viewer.view.fitted ? " (fit)" : ""}`;
}

function redraw() {
  const canvas = $("canvas"), s = stage_size();
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(s.width * ratio), height = Math.round(s.height * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, width, height);
  const image = viewer.shown;
  if (!image || !image.bitmap) return;
  const v = viewer.view;
  // Only the texels in view are drawn, each a block of the same colour.
  const x0 = Math.max(0, Math.floor(v.x)), y0 = Math.max(0, Math.floor(v.y));
  const x1 = Math.min(image.width, Math.ceil(v.x + s.width / v.scale)), y1 = Math.min(image.height, Math.ceil(v.y + s.height / v.scale));
  if (x1 <= x0 || y1 <= y0) return;
  context.imageSmoothingEnabled = false;
  const k = v.scale * ratio;
  const reduced = image.reduced;
  if (reduced && k * reduced.factor <= 1) {
    // Smaller than its reduced bitmap: that one, each of its texels standing
    // for factor x factor of the texture's.
    const f = reduced.factor;
    const rx0 = Math.floor(x0 / f), ry0 = Math.floor(y0 / f);
    const rx1 = Math.min(reduced.bitmap.width, Math.ceil(x1 / f)), ry1 = Math.min(reduced.bitmap.height, Math.ceil(y1 / f));
    context.drawImage(reduced.bitmap, rx0, ry0, rx1 - rx0, ry1 - ry0, (rx0 * f - v.x) * k, (ry0 * f - v.y) * k,
                      (rx1 - rx0) * f * k, (ry1 - ry0) * f * k);
  } else {
    context.drawImage(image.bitmap, x0, y0, x1 - x0, y1 - y0, (x0 - v.x) * k, (y0 - v.y) * k, (x1 - x0) * k, (y1 - y0) * k);
  }
  // The regions edits changed since, in their order, where they are in view.
  for (const p of image.patches || []) {
    const px0 = Math.max(x0, p.x), py0 = Math.max(y0, p.y), px1 = Math.min(x1, p.x + p.w), py1 = Math.min(y1, p.y + p.h);
    if (px1 <= px0 || py1 <= py0) continue;
    context.drawImage(p.bitmap, px0 - p.x, py0 - p.y, px1 - px0, py1 - py0, (px0 - v.x) * k, (py0 - v.y) * k, (px1 - px0) * k, (py1 - py0) * k);
  }
  // The keyboard's cursor texel, dark inside light so it shows on any colour.
  const c = viewer.cursor;
  if (c && document.activeElement === $("stage")) {
    const size = Math.max(k, 6 * ratio);
    const left = (c.x - v.x) * k - (size - k) / 2, top = (c.y - v.y) * k - (size - k) / 2;
    context.lineWidth = 2 * ratio;
    context.strokeStyle = "#fff";
    context.strokeRect(left - ratio, top - ratio, size + 2 * ratio, size + 2 * ratio);
    context.strokeStyle = "#000";
    context.strokeRect(left + ratio, top + ratio, size - 2 * ratio, size - 2 * ratio);
  }
}

// The texel under a point of the stage, or null off the image.
function texel_at(px, py) {
  const v = viewer.view, image = viewer.shown;
  if (!image) return null;
  const x = Math.floor(v.x + px / v.scale), y = Math.floor(v.y + py / v.scale);
  return x >= 0 && y >= 0 && x < image.width && y < image.height ? { x, y } : null;
}

// ---- The pixel inspector and the palette ---------------------------------------

function inspect() {
  const image = viewer.shown, at = viewer.pointer;
  for (const old of $("swatches").querySelectorAll(".here")) old.classList.remove("here");
  if (!image || !at || at.x >= image.width || at.y >= image.height) {
    $("pixel").textContent = "–";
    return;
  }
  const i = at.y * image.width + at.x;
  const [r, g, b, a] = image.rgba.subarray(4 * i, 4 * i + 4);
  let index = "";
  if (image.indices) {
    const entry = image.indices[i];
    index = image.indexed ? `index ${entry}, ` : `value ${entry}, `;
    const swatch = $(`swatch-${entry}`);
    if (swatch) swatch.classList.add("here");
  }
  $("pixel").textContent = `x ${at.x}, y ${at.y}: ${index}R ${r} G ${g} B ${b} A ${a}`;
}

function show_palette(image) {
  const box = $("swatches");
  // A swatch with the focus keeps it when the list is drawn again.
  const focused = box.contains(document.activeElement);
  box.textContent = "";
  const entries = image.palette.length / 4;
  $("palette-note").textContent = entries ? `${entries} entries` : "none (intensity)";
  $("swatch-out").textContent = "";
  const used = image.used || new Uint8Array(256);
  if (viewer.swatch >= entries) viewer.swatch = 0;
  for (let i = 0; i < entries; ++i) {
    const [r, g, b, a] = image.palette.subarray(4 * i, 4 * i + 4);
    const swatch = document.createElement("span");
    swatch.className = "checker";
    swatch.id = `swatch-${i}`;
    swatch.setAttribute("role", "option");
    swatch.tabIndex = i === viewer.swatch ? 0 : -1;
    swatch.setAttribute("aria-selected", String(i === viewer.swatch));
    swatch.style.backgroundImage = `linear-gradient(rgba(${r},${g},${b},${a / 255}), rgba(${r},${g},${b},${a / 255}))`;
    swatch.dataset.text = `index ${i}: R ${r} G ${g} B ${b} A ${a}`;
    if (used[i]) swatch.classList.add("used");
    swatch.dataset.index = String(i);
    swatch.setAttribute("aria-label", swatch.dataset.text + (used[i] ? ", used by this image" : ""));
    swatch.title = swatch.getAttribute("aria-label");
    box.append(swatch);
  }
  if (focused && entries) $(`swatch-${viewer.swatch}`).focus();
  show_entry_colour();
}

function choose_swatch(i, focus) {
  const box = $("swatches");
  const entries = box.children.length;
  if (!entries) return;
  i = Math.min(entries - 1, Math.max(0, i));
  const old = $(`swatch-${viewer.swatch}`);
  if (old) {
    old.tabIndex = -1;
    old.setAttribute("aria-selected", "false");
  }
  viewer.swatch = i;
  const swatch = $(`swatch-${i}`);
  swatch.tabIndex = 0;
  swatch.setAttribute("aria-selected", "true");
  $("swatch-out").textContent = swatch.dataset.text;
  if (focus) swatch.focus();
  show_entry_colour();
}

$("swatches").addEventListener("mouseover", (e) => {
  if (e.target.dataset && e.target.dataset.text) $("swatch-out").textContent = e.target.dataset.text;
});
$("swatches").addEventListener("click", (e) => {
  if (e.target.dataset && e.target.dataset.index) choose_swatch(Number(e.target.dataset.index), true);
});
$("swatches").addEventListener("focusin", (e) => {
  if (e.target.dataset && e.target.dataset.index) choose_swatch(Number(e.target.dataset.index), false);
});
// The list owns its arrows: a row of sixteen, Home and End.
$("swatches").addEventListener("keydown", (e) => {
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -16, ArrowDown: 16 };
  let to = null;
  if (e.key in moves) to = viewer.swatch + moves[e.key];
  else if (e.key === "Home") to = 0;
  else if (e.key === "End") to = $("swatches").children.length - 1;
  if (to === null) return;
  e.preventDefault();
  e.stopPropagation();
  choose_swatch(to, true);
});

// ---- Playing -------------------------------------------------------------------

let timer = 0;
let started_at = 0, started_frame = 0;

function last_frame() {
  const changes = viewer.sets[viewer.set] || [];
  return changes.length ? changes[changes.length - 1].frame : 0;
}

// The frame due after `elapsed` ms from `start`: the last frame holds for
// one frame of its own before a loop starts again; without the loop the
// playing ends on it.
function frame_after(start, elapsed, fps, last, loop) {
  const length = last + 1;
  const frame = start + Math.floor((elapsed * fps) / 1000);
  if (frame < length) return { frame, ended: false };
  return loop ? { frame: frame % length, ended: false } : { frame: last, ended: true };
}
viewer.frame_after = frame_after;

function fps() {
  return Math.min(240, Math.max(1, Number($("fps").value) || 60));
}

function tick(now) {
  if (!viewer.playing) return;
  const due = frame_after(started_frame, now - started_at, fps(), last_frame(), $("loop").checked);
  if (due.frame !== viewer.frame) go_to_frame(due.frame);
  if (due.ended) return pause();
  timer = requestAnimationFrame(tick);
}

function play() {
  if (viewer.set < 0) return;
  viewer.playing = true;
  started_at = performance.now();
  started_frame = viewer.frame >= last_frame() ? 0 : viewer.frame;
  $("play").textContent = "Pause";
  timer = requestAnimationFrame(tick);
}

function pause() {
  viewer.playing = false;
  cancelAnimationFrame(timer);
  $("play").textContent = "Play";
}

// One change on or back, round to the other end.
function step(by) {
  pause();
  const changes = viewer.sets[viewer.set] || [];
  if (!changes.length) return;
  let index = viewer.change + by;
  if (index < 0) index = changes.length - 1;
  if (index >= changes.length) index = 0;
  viewer.step_started = performance.now();
  go_to_frame(changes[index].frame);
}

// ---- Saving ------------------------------------------------------------------

function save(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

const stem_of = (name) => name.replace(/\.[^.]*$/, "") || "images";

async function save_png() {
  const shown = viewer.shown;
  if (!shown) return;
  const answer = await request({ type: "png", set: shown.set, change: shown.change, listed: viewer.sets[shown.set][shown.change] });
  if (answer.type === "png") save(answer.png, answer.name, "image/png");
  else show_failure(answer.message);
}

// A save that takes a while: its progress shown, Cancel stops it. One at
// a time.
async function long_save(message, what) {
  if (viewer.job) return null;
  $("work").hidden = false;
  $("work-progress").value = 0;
  status(`${what}…`);
  const answer = request(message, (done, total) => {
    $("work-progress").max = Math.max(1, total);
    $("work-progress").value = done;
    status(`${what}: ${done} of ${total}`);
  });
  viewer.job = { id: message.id, what };
  const result = await answer;
  viewer.job = null;
  $("work").hidden = true;
  if (result.type === "cancelled") {
    status(`${what}: cancelled.`);
    return null;
  }
  return result;
}

async function save_zip() {
  if (!viewer.sets.length) return;
  const answer = await long_save({ type: "zip", sets: viewer.sets }, "Packing the images");
  if (!answer) return;
  if (answer.type !== "zip") return show_failure(answer.message);
  const name = `${stem_of(answer.name)}.zip`;
  save(answer.zip, name, "application/zip");
  status(`${plural(answer.count, "image")} saved in ${name}.`);
  if (answer.failure) show_failure(answer.failure);
}

async function save_set_zip() {
  if (viewer.set < 0) return;
  const set = viewer.set;
  const answer = await long_save({ type: "zip", sets: viewer.sets, only: set }, `Packing the images of set ${set}`);
  if (!answer) return;
  if (answer.type !== "zip") return show_failure(answer.message);
  const name = `${stem_of(answer.name)}_set_${String(set).padStart(2, "0")}.zip`;
  save(answer.zip, name, "application/zip");
  status(`${plural(answer.count, "image")} saved in ${name}.`);
  if (answer.failure) show_failure(answer.failure);
}

// The set as `mirabon-kit animate --fps N` writes it, N the page's rate.
async function save_webp() {
  if (viewer.set < 0) return;
  status(`Animating set ${viewer.set}…`);
  const answer = await request({ type: "webp", set: viewer.set, fps: fps() });
  if (answer.type !== "webp") return show_failure(answer.message);
  save(answer.webp, answer.name, "image/webp");
  status(`Set ${viewer.set} saved as ${answer.name}.`);
}

async function save_sheet() {
  if (viewer.set < 0) return;
  const answer = await request({ type: "sheet", set: viewer.set, changes: viewer.sets[viewer.set], fps: fps() });
  if (answer.type !== "sheet") return show_failure(answer.message);
  save(answer.png, `${answer.name}.png`, "image/png");
  save(answer.json, `${answer.name}.json`, "application/json");
  status(`Sprite sheet saved as ${answer.name}.png, its frames in ${answer.name}.json.`);
}

async function save_palette(format) {
  const image = viewer.shown;
  if (!image || !image.indexed) return status("The image shown has no palette.");
  const answer = await request({ type: "palette_file", format, palette: image.palette_number, rgba: image.palette });
  if (answer.type !== "palette_file") return show_failure(answer.message);
  save(answer.text, answer.name, "text/plain");
  status(`Palette ${image.palette_number} saved as ${answer.name}.`);
}

// The palette in force, one #RRGGBBAA a line, entry order.
function palette_hex(image) {
  const lines = [];
  for (let i = 0; i < image.palette.length; i += 4)
    lines.push("#" + Array.from(image.palette.subarray(i, i + 4), (b) => b.toString(16).padStart(2, "0")).join("").toUpperCase());
  return lines.join("\n") + "\n";
}
async function copy_hex() {
  const image = viewer.shown;
  if (!image || !image.indexed) return status("The image shown has no palette.");
  const text = palette_hex(image);
  viewer.copied = text;
  try {
    await navigator.clipboard.writeText(text);
    status(`${plural(image.palette.length / 4, "colour")} copied as hex.`);
  } catch (error) {
    status("The browser refused the clipboard: the colours are not copied.");
  }
}

// ---- Editing ---------------------------------------------------------------------

// The worker keeps the edits, in order, and the state they make; the page
// sends each operation as it is made (the texels of a stroke, where a fill
// starts, an entry's new colour, a dropped image, a palette file) and never
// what it shows. After each the change shown is asked for again.
Object.assign(viewer, { edits: 0, undone: 0, unsaved: false, dropped: 0 });
const NO_EDITS = "No edits. Drop a PNG on the image, or use Replace image…, to replace it.";
function edited(answer) {
  Object.assign(viewer, { edits: answer.edits, undone: answer.undone, unsaved: answer.unsaved, dropped: answer.dropped,
                          undo_bytes: answer.undo_bytes });
  $("undo").disabled = !answer.edits;
  $("redo").disabled = !answer.undone;
  let line = answer.edits ? `${plural(answer.edits, "edit")} to undo${answer.undone ? `, ${answer.undone} to redo` : ""}.`
                          : answer.undone ? `Nothing to undo, ${answer.undone} to redo.` : NO_EDITS;
  line += answer.unsaved ? " Not saved." : answer.edits || answer.undone ? " Saved." : "";
  if (answer.dropped) line += ` The ${plural(answer.dropped, "oldest step")} can no longer be undone (undo memory is held to ${Math.round(answer.undo_limit / 1048576)} MiB).`;
  $("edits").textContent = line;
  if (answer.refused) {
    show_failure(answer.refused);
    status(answer.damaged ? "No edit: the container has a damaged part." : "The edit was refused: the container cannot hold it.");
  } else {
    // A damaged container's message stays; only a refusal is taken back.
    if (!viewer.damaged && viewer.failure && viewer.failure_is_refusal) show_failure(null);
    if (!answer.unchanged) status(`${viewer.name}: edited.`);
  }
  viewer.failure_is_refusal = !!answer.refused && !answer.damaged;
  if (answer.damaged) viewer.damaged = true;
  if (answer.unchanged || answer.refused) {
    viewer.edit_done = (viewer.edit_done || 0) + 1;
    return redraw();
  }
  const shown = viewer.shown;
  // Texels changed in the image shown: only their region is drawn again,
  // so an edit costs what it changed, not the image's size.
  const r = answer.region;
  if (r && shown && shown.set === viewer.set && shown.texture === r.texture && (shown.patches || []).length < 64) {
    clear_cache();
    patches = patches.then(() => draw_region(shown, r));
    return;
  }
  clear_cache();
  viewer.change = -1;
  // An edit is done for the page once the image shown is drawn again.
  if (shown && shown.set === viewer.set) {
    viewer.awaiting_edit = true;
    go_to_frame(viewer.frame);
  } else {
    viewer.edit_done = (viewer.edit_done || 0) + 1;
  }
}

// The regions asked for one after the other, so they are drawn in the
// order the edits were made.
let patches = Promise.resolve();
async function draw_region(image, r) {
  const p = await request({ type: "patch", set: image.set, change: image.change, region: r });
  if (p.type !== "patch") {
    viewer.change = -1;
    viewer.awaiting_edit = true;
    return go_to_frame(viewer.frame);
  }
  for (let row = 0; row < p.h; ++row) {
    const at = (p.y + row) * image.width + p.x;
    image.indices.set(p.indices.subarray(row * p.w, (row + 1) * p.w), at);
    image.rgba.set(p.rgba.subarray(row * p.w * 4, (row + 1) * p.w * 4), at * 4);
  }
  if (!image.patches) image.patches = [];
  image.patches.push({ bitmap: p.bitmap, x: p.x, y: p.y, w: p.w, h: p.h });
  if (p.used) image.used = p.used;
  if (image === viewer.shown) {
    redraw();
    for (const swatch of $("swatches").children) {
      const used = !!(image.used && image.used[Number(swatch.dataset.index)]);
      if (swatch.classList.contains("used") === used) continue;
      swatch.classList.toggle("used", used);
      swatch.setAttribute("aria-label", swatch.dataset.text + (used ? ", used by this image" : ""));
      swatch.title = swatch.getAttribute("aria-label");
    }
    inspect();
  } else {
    close_image(image);
  }
  viewer.edit_done = (viewer.edit_done || 0) + 1;
}

async function send_edit(op) {
  const answer = await request({ type: "edit", op });
  if (answer.type === "edited") return edited(answer);
  // The worker failed on it (a message it could not take): said, and the
  // stage shows the state again.
  show_failure(answer.message || "The edit failed.");
  status("The edit was not made.");
  viewer.edit_done = (viewer.edit_done || 0) + 1;
  redraw();
}
async function undo() {
  if (viewer.edits) edited(await request({ type: "undo" }));
}
async function redo() {
  if (viewer.undone) edited(await request({ type: "redo" }));
}

// The texels on the line between two, so a fast stroke has no gaps.
function line_texels(from, to, out) {
  let { x, y } = from;
  const dx = Math.abs(to.x - x), dy = -Math.abs(to.y - y), sx = x < to.x ? 1 : -1, sy = y < to.y ? 1 : -1;
  let error = dx + dy;
  for (;;) {
    out.push({ x, y });
    if (x === to.x && y === to.y) break;
    const twice = 2 * error;
    if (twice >= dy) { error += dy; x += sx; }
    if (twice <= dx) { error += dx; y += sy; }
  }
  return out;
}
// The outline of the rectangle with corners a and b.
function rectangle_texels(a, b, out) {
  const [x0, x1] = [Math.min(a.x, b.x), Math.max(a.x, b.x)], [y0, y1] = [Math.min(a.y, b.y), Math.max(a.y, b.y)];
  for (let x = x0; x <= x1; ++x) out.push({ x, y: y0 }, { x, y: y1 });
  for (let y = y0 + 1; y < y1; ++y) out.push({ x: x0, y }, { x: x1, y });
  return out;
}

// A stroke is drawn on the stage at once and sent as its texels when the
// button is let go; a line or a rectangle from where it was pressed to
// where it is let go.
let stroke = null;
function use_tool(name, at, pointer) {
  const image = viewer.shown;
  if (!image || !image.indices) return;
  if (name === "picker") return choose_swatch(image.indices[at.y * image.width + at.x], false);
  if (!image.indexed) return status("An intensity texture has no palette entry to paint with.");
  if (name === "fill") return send_edit({ kind: "fill", set: image.set, change: image.change, x: at.x, y: at.y, entry: viewer.swatch });
  stroke = { image, tool: name, texels: [], start: at, last: at, entry: viewer.swatch };
  if (pointer !== undefined) stage.setPointerCapture(pointer);
  if (name === "pencil") paint_to(at);
  else preview_shape(at);
}
function paint_texel(at) {
  const image = stroke.image;
  const context = $("canvas").getContext("2d");
  const [r, g, b, a] = image.palette.subarray(4 * stroke.entry, 4 * stroke.entry + 4);
  const v = viewer.view, k = v.scale * (window.devicePixelRatio || 1);
  context.fillStyle = `rgba(${r},${g},${b},${a / 255})`;
  context.fillRect((at.x - v.x) * k, (at.y - v.y) * k, k, k);
}
function paint_to(at) {
  for (const t of line_texels(stroke.last, at, [])) {
    stroke.texels.push(t.y * stroke.image.width + t.x);
    paint_texel(t);
  }
  stroke.last = at;
}
function shape_texels(s, at) {
  return s.tool === "line" ? line_texels(s.start, at, []) : rectangle_texels(s.start, at, []);
}
function preview_shape(at) {
  stroke.last = at;
  redraw();
  for (const t of shape_texels(stroke, at)) paint_texel(t);
}
function move_stroke(at) {
  if (stroke.tool === "pencil") paint_to(at);
  else preview_shape(at);
}
function end_stroke() {
  const s = stroke;
  stroke = null;
  const texels = s.tool === "pencil" ? s.texels : shape_texels(s, s.last).map((t) => t.y * s.image.width + t.x);
  send_edit({ kind: "stroke", set: s.image.set, change: s.image.change, texels, entry: s.entry, entries: s.image.palette.length / 4 });
}

function entry_colour() {
  const hex = $("entry-colour").value;
  const alpha = Math.min(255, Math.max(0, Math.round(Number($("entry-alpha").value) || 0)));
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).concat([alpha]);
}
// The entry colour box shows the chosen entry of the palette shown.
function show_entry_colour() {
  const image = viewer.shown;
  if (!image || !image.indexed || 4 * viewer.swatch >= image.palette.length) return;
  const [r, g, b, a] = image.palette.subarray(4 * viewer.swatch, 4 * viewer.swatch + 4);
  $("entry-colour").value = "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");
  $("entry-alpha").value = String(a);
  $("recolour-preview").textContent = "";
  const current = $("current-colour");
  current.style.backgroundImage = `linear-gradient(rgba(${r},${g},${b},${a / 255}), rgba(${r},${g},${b},${a / 255}))`;
  current.setAttribute("aria-label", `Current colour: entry ${viewer.swatch}, R ${r} G ${g} B ${b} A ${a}`);
  current.title = current.getAttribute("aria-label");
  $("current-entry").textContent = `entry ${viewer.swatch}`;
}
// What the entry would store, asked of the module: its 16-bit word and the
// word's form; a colour that neither form holds is refused, or rounded
// when the box says so.
async function preview_colour() {
  const image = viewer.shown;
  if (!image || !image.indexed) return;
  const asked = (viewer.previews_asked = (viewer.previews_asked || 0) + 1);
  const entry = viewer.swatch;
  const answer = await request({ type: "preview", rgba: entry_colour(), nearest: $("nearest").checked, entry });
  // Only the last one asked is shown.
  if (asked !== viewer.previews_asked) return;
  answer.asked = asked;
  const form = (word) => (word & 0x8000 ? "opaque 5-5-5" : "3-bit alpha with 4-4-4");
  $("recolour-preview").textContent = answer.refused ? `Refused: ${answer.refused.trim()}`
    : `Entry ${entry} would store 0x${answer.word.toString(16).toUpperCase().padStart(4, "0")} (${form(answer.word)}): ` +
      `R ${answer.rgba[0]} G ${answer.rgba[1]} B ${answer.rgba[2]} A ${answer.rgba[3]}.`;
  viewer.preview = answer;
}
async function recolour() {
  const image = viewer.shown;
  if (!image || !image.indexed) return status("The image shown has no palette.");
  await send_edit({ kind: "recolour", set: image.set, change: image.change, entry: viewer.swatch, rgba: entry_colour(),
                    nearest: $("nearest").checked });
}

async function replace_image(file) {
  const image = viewer.shown;
  if (!image) return status("Choose the image to replace first.");
  const png = new Uint8Array(await file.arrayBuffer());
  await send_edit({ kind: "png", set: image.set, change: image.change, png, nearest: $("nearest").checked });
}

// A .gpl or .txt into the palette shown, read by the kit's own rules.
async function load_palette(file) {
  const image = viewer.shown;
  if (!image || !image.indexed) return status("The image shown has no palette to load into.");
  const format = /\.gpl$/i.test(file.name) ? 0 : /\.txt$/i.test(file.name) ? 1 : -1;
  if (format < 0) return status(`${file.name}: a palette file is a .gpl or a .txt.`);
  const bytes = new Uint8Array(await file.arrayBuffer());
  await send_edit({ kind: "palette_file", set: image.set, change: image.change, format, bytes, name: file.name,
                    nearest: $("nearest").checked });
}

async function save_container() {
  const answer = await request({ type: "save_container" });
  if (answer.type !== "container") {
    show_failure(answer.message);
    return status("The container was not saved.");
  }
  save(answer.bytes, answer.name, "application/octet-stream");
  edited(Object.assign(answer, { unchanged: true }));
  status(`${answer.name} saved with ${plural(answer.edits, "edit")}.`);
}

const unsaved = () => viewer.unsaved;
window.addEventListener("beforeunload", (e) => {
  if (unsaved()) {
    e.preventDefault();
    e.returnValue = "";
  }
});

// ---- Wiring ----------------------------------------------------------------------

// The input names the open file; a click clears it first, so that choosing
// the same file again is a new choice.
$("file").addEventListener("click", (e) => {
  e.target.value = "";
});
$("file").addEventListener("change", (e) => open_file(e.target.files[0]));
// Declined, the switch goes back to the version the file is read as.
let version_read = $("version").value;
$("version").addEventListener("change", async (e) => {
  if (viewer.file && !mirabon_version_of_name(viewer.file.name) && !(await open_file(viewer.file))) e.target.value = version_read;
  else version_read = e.target.value;
});
$("play").addEventListener("click", () => (viewer.playing ? pause() : play()));
$("prev").addEventListener("click", () => step(-1));
$("next").addEventListener("click", () => step(1));
$("zoom").addEventListener("input", (e) => zoom_to(scale_of_step(Number(e.target.value))));
$("fit").addEventListener("click", fit);
$("scrub").addEventListener("input", (e) => {
  pause();
  go_to_frame(Number(e.target.value));
});
$("save-png").addEventListener("click", save_png);
$("save-zip").addEventListener("click", save_zip);
$("save-set-zip").addEventListener("click", save_set_zip);
$("save-sheet").addEventListener("click", save_sheet);
$("save-webp").addEventListener("click", save_webp);
$("save-gpl").addEventListener("click", () => save_palette(0));
$("save-txt").addEventListener("click", () => save_palette(1));
$("copy-hex").addEventListener("click", copy_hex);
$("undo").addEventListener("click", undo);
$("redo").addEventListener("click", redo);
$("recolour").addEventListener("click", recolour);
for (const [button, input] of [["replace", "replace-file"], ["load-palette", "palette-file"]]) {
  $(button).addEventListener("click", () => $(input).click());
  $(input).addEventListener("click", (e) => { e.target.value = ""; });
}
$("replace-file").addEventListener("change", (e) => e.target.files[0] && replace_image(e.target.files[0]));
$("palette-file").addEventListener("change", (e) => e.target.files[0] && load_palette(e.target.files[0]));
$("save-container").addEventListener("click", save_container);
$("entry-colour").addEventListener("input", preview_colour);
$("entry-alpha").addEventListener("input", preview_colour);
$("nearest").addEventListener("change", preview_colour);
$("cancel").addEventListener("click", () => {
  if (viewer.job) worker.postMessage({ type: "cancel", of: viewer.job.id });
});

function choose_background() {
  const choice = $("background").value;
  $("background-colour").hidden = choice !== "colour";
  const stage = $("stage");
  stage.classList.remove("bg-checker", "bg-black", "bg-white");
  stage.style.background = "";
  if (choice === "colour") stage.style.background = $("background-colour").value;
  else stage.classList.add(`bg-${choice}`);
}
$("background").addEventListener("change", choose_background);
$("background-colour").addEventListener("input", choose_background);

// The stage: the wheel zooms around the pointer, a drag pans, the pointer
// is inspected.
const stage = $("stage");
const stage_point = (e) => {
  const box = stage.getBoundingClientRect();
  return [e.clientX - box.left - stage.clientLeft, e.clientY - box.top - stage.clientTop];
};
stage.addEventListener("wheel", (e) => {
  if (!viewer.shown) return;
  e.preventDefault();
  const [px, py] = stage_point(e);
  zoom_by(e.deltaY < 0 ? 1 : -1, px, py);
}, { passive: false });
let drag = null;
const tool = () => document.querySelector("input[name=tool]:checked").value;
stage.addEventListener("pointerdown", (e) => {
  if (!viewer.shown) return;
  const [px, py] = stage_point(e);
  // The middle button pans whatever the tool.
  if (e.button === 0 && tool() !== "look") {
    const at = texel_at(px, py);
    if (at) use_tool(tool(), at, e.pointerId);
    return;
  }
  if (e.button !== 0 && e.button !== 1) return;
  drag = { px, py, x: viewer.view.x, y: viewer.view.y };
  stage.setPointerCapture(e.pointerId);
  stage.classList.add("panning");
});
stage.addEventListener("pointermove", (e) => {
  const [px, py] = stage_point(e);
  viewer.pointer_at = [px, py];
  if (stroke) {
    const at = texel_at(px, py);
    if (at) move_stroke(at);
  }
  if (drag) {
    const v = viewer.view;
    v.x = drag.x - (px - drag.px) / v.scale;
    v.y = drag.y - (py - drag.py) / v.scale;
    v.fitted = false;
    clamp_view();
    show_zoom();
    redraw();
  }
  viewer.pointer = texel_at(px, py);
  inspect();
});
const end_drag = () => {
  drag = null;
  stage.classList.remove("panning");
  if (stroke) end_stroke();
};
stage.addEventListener("pointerup", end_drag);
stage.addEventListener("pointercancel", end_drag);
stage.addEventListener("pointerleave", () => {
  viewer.pointer_at = null;
  if (!drag) {
    viewer.pointer = null;
    inspect();
  }
});
// The stage by the keyboard: a cursor texel, moved by the arrows (8 at a
// time with Shift), where Enter uses the tool (a line or a rectangle from
// one Enter to the next), P paints, F fills and I picks; the inspector
// follows it, and PageUp, PageDown, Home and End pan.
function place_cursor(x, y) {
  const image = viewer.shown;
  if (!image) return;
  viewer.cursor = { x: Math.min(image.width - 1, Math.max(0, x)), y: Math.min(image.height - 1, Math.max(0, y)) };
  // Kept in view.
  const v = viewer.view, s = stage_size();
  const seen_x = s.width / v.scale, seen_y = s.height / v.scale;
  if (viewer.cursor.x < v.x || viewer.cursor.x + 1 > v.x + seen_x || viewer.cursor.y < v.y || viewer.cursor.y + 1 > v.y + seen_y) {
    if (viewer.cursor.x < v.x) v.x = viewer.cursor.x;
    if (viewer.cursor.x + 1 > v.x + seen_x) v.x = viewer.cursor.x + 1 - seen_x;
    if (viewer.cursor.y < v.y) v.y = viewer.cursor.y;
    if (viewer.cursor.y + 1 > v.y + seen_y) v.y = viewer.cursor.y + 1 - seen_y;
    v.fitted = false;
    clamp_view();
    show_zoom();
  }
  viewer.pointer = viewer.cursor;
  if (stroke && stroke.keyboard) move_stroke(viewer.cursor);
  redraw();
  inspect();
}
function pan(dx, dy) {
  const v = viewer.view, s = stage_size();
  v.x += (dx * s.width * 0.8) / v.scale;
  v.y += (dy * s.height * 0.8) / v.scale;
  v.fitted = false;
  clamp_view();
  show_zoom();
  redraw();
}
function use_tool_at_cursor(name) {
  const at = viewer.cursor;
  if (!at || !viewer.shown) return;
  if (stroke && stroke.keyboard) return end_stroke();
  if (name === "look") return;
  use_tool(name, at);
  if (!stroke) return;
  if (name === "pencil") end_stroke();
  else stroke.keyboard = true;
}
stage.addEventListener("focus", () => {
  const image = viewer.shown;
  if (image && !viewer.cursor) {
    const v = viewer.view, s = stage_size();
    place_cursor(Math.floor(v.x + s.width / v.scale / 2), Math.floor(v.y + s.height / v.scale / 2));
  } else {
    redraw();
  }
});
stage.addEventListener("blur", () => redraw());
stage.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || !viewer.shown) return;
  const c = viewer.cursor || { x: 0, y: 0 }, by = e.shiftKey ? 8 : 1;
  const moves = { ArrowLeft: [-by, 0], ArrowRight: [by, 0], ArrowUp: [0, -by], ArrowDown: [0, by] };
  const pans = { PageUp: [0, -1], PageDown: [0, 1], Home: [-1, 0], End: [1, 0] };
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (moves[key]) place_cursor(c.x + moves[key][0], c.y + moves[key][1]);
  else if (pans[key]) pan(...pans[key]);
  else if (key === "Enter") use_tool_at_cursor(tool());
  else if (key === "p") use_tool_at_cursor("pencil");
  else if (key === "f") use_tool_at_cursor("fill");
  else if (key === "i") use_tool_at_cursor("picker");
  else if (key === "Escape" && stroke && stroke.keyboard) { stroke = null; redraw(); }
  else return;
  e.preventDefault();
  e.stopPropagation();
});
new ResizeObserver(() => {
  if (viewer.view.fitted) fit();
  else redraw();
  if (viewer.set >= 0) draw_marks();
}).observe(stage);

// A container dropped anywhere; only the first of several is opened, and
// the file input names it as if it had been chosen there.
document.addEventListener("dragover", (e) => {
  e.preventDefault();
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", (e) => {
  e.preventDefault();
  document.body.classList.remove("dragging");
  const files = e.dataTransfer.files;
  if (!files.length) return;
  const file = files[0];
  if (/\.png$/i.test(file.name) || file.type === "image/png") return replace_image(file);
  try {
    const chosen = new DataTransfer();
    chosen.items.add(file);
    $("file").files = chosen.files;
  } catch (error) {
    // A browser without DataTransfer() leaves the input as it was.
  }
  const others = files.length - 1;
  open_file(file, others ? `One container at a time: ${plural(others, "other file")} dropped with it ${others === 1 ? "was" : "were"} not opened.` : "");
});

// The page's keys, whatever has focus, except where the focused control
// owns the key: text and number fields and lists take what they type, a
// checkbox its space, a slider its arrows, the palette its arrows. A
// focused button still answers Enter; space plays.
function owns(target, key) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName;
  if (tag === "SELECT" || tag === "TEXTAREA") return true;
  if (tag === "INPUT") {
    const type = target.type;
    if (type === "range") return key.startsWith("Arrow") || key === "Home" || key === "End" || key === "PageUp" || key === "PageDown";
    if (type === "checkbox") return key === " ";
    if (type === "file") return key === " " || key === "Enter";
    return true;
  }
  if (target.closest && target.closest("#swatches")) return key.startsWith("Arrow") || key === "Home" || key === "End";
  return false;
}
document.addEventListener("keydown", (e) => {
  const typing = e.target && (e.target.tagName === "TEXTAREA" || (e.target.tagName === "INPUT" &&
    ["text", "number", "search"].includes(e.target.type)));
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !typing && viewer.set >= 0) {
    const key = e.key.toLowerCase();
    if (key === "z" || key === "y") {
      e.preventDefault();
      return key === "y" || e.shiftKey ? redo() : undo();
    }
  }
  if (e.ctrlKey || e.metaKey || e.altKey || owns(e.target, e.key)) return;
  const at = () => viewer.pointer_at || [];
  const keys = {
    " ": () => (viewer.playing ? pause() : play()),
    ArrowLeft: () => step(-1),
    ArrowRight: () => step(1),
    "+": () => zoom_by(4, ...at()),
    "=": () => zoom_by(4, ...at()),
    "-": () => zoom_by(-4, ...at()),
    "0": () => fit(),
    "1": () => zoom_to(1, ...at()),
    l: () => ($("loop").checked = !$("loop").checked),
    L: () => ($("loop").checked = !$("loop").checked),
  };
  if (viewer.set < 0 || !keys[e.key]) return;
  e.preventDefault();
  keys[e.key]();
});

// The main thread's long tasks and the longest wait between two painted
// frames while a container is read, for the benchmark.
function watch_frames() {
  let last = performance.now();
  const next = (now) => {
    viewer.metrics.longest_frame_gap_ms = Math.max(viewer.metrics.longest_frame_gap_ms, now - last);
    last = now;
    if (!viewer.read) requestAnimationFrame(next);
  };
  requestAnimationFrame(next);
}
if (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes.includes("longtask")) {
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      viewer.metrics.tasks.push(entry.duration);
      viewer.metrics.longest_task_ms = Math.max(viewer.metrics.longest_task_ms, entry.duration);
    }
  }).observe({ type: "longtask", buffered: true });
}
