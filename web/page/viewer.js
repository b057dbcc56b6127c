// The page: hands the container to the worker, shows what comes back, and
// plays the chosen set at its own timing. Everything stays in the browser.
"use strict";

const $ = (id) => document.getElementById(id);
const MAX_CACHE_BYTES = 96 * 1024 * 1024;

// All the page knows; window.viewer for the tests to read.
const viewer = {
  loads: 0, name: "", info: null, sets: [], set: -1, change: -1, frame: 0,
  playing: false, shown: null, failure: null, read: false,
  metrics: { opened_at: 0, first_image_ms: -1, longest_task_ms: 0, longest_frame_gap_ms: 0, tasks: [] },
};
window.viewer = viewer;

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
let pending_show = null;  // the one render in flight
let wanted_show = null;   // the one asked for meanwhile

function request(message) {
  message.id = next_id++;
  return new Promise((resolve) => {
    waiting.set(message.id, resolve);
    worker.postMessage(message);
  });
}

worker.onmessage = (event) => {
  const m = event.data;
  if (m.id !== undefined && waiting.has(m.id) && m.type !== "progress") {
    const resolve = waiting.get(m.id);
    waiting.delete(m.id);
    return resolve(m);
  }
  if (m.type === "progress") return status(`Packing the images: set ${m.done} of ${m.of}`);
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

async function open_file(file) {
  if (!file) return;
  viewer.metrics.opened_at = performance.now();
  viewer.metrics.first_image_ms = -1;
  viewer.metrics.longest_task_ms = 0;
  viewer.metrics.tasks = [];
  viewer.metrics.longest_frame_gap_ms = 0;
  status(`Reading ${file.name}…`);
  const bytes = await file.arrayBuffer();
  Object.assign(viewer, { name: file.name, info: null, sets: [], set: -1, change: -1, shown: null, read: false,
                          too_large: null });
  viewer.loads += 1;
  watch_frames();
  cache.clear();
  pause();
  show_failure(null);
  $("cards").textContent = "";
  $("container").hidden = true;
  $("viewer").hidden = true;
  worker.postMessage({ type: "open", load: viewer.loads, name: file.name, bytes, version: version_for(file.name) }, [bytes]);
}

function opened(m) {
  viewer.info = m.info;
  $("library").textContent = `: libmirabon ${m.library}`;
  const i = m.info;
  $("counts").textContent = `${m.name}: version ${i.version}, ${i.palettes} palettes, ${i.textures} textures, ${i.sets} sets`;
  $("container").hidden = false;
  status(`Reading the sets of ${m.name}…`);
}

function frame_range(changes) {
  if (changes.length === 0) return "no changes";
  const first = changes[0].frame, last = changes[changes.length - 1].frame;
  return first === last ? `frame ${first}` : `frames ${first}–${last}`;
}

function add_set(m) {
  viewer.sets[m.set] = m.changes;
  const item = document.createElement("li");
  const card = document.createElement("button");
  card.type = "button";
  card.className = "card";
  card.id = `card-${m.set}`;
  card.setAttribute("aria-pressed", "false");
  const images = m.changes.filter((c) => c.texture >= 0).length;
  card.setAttribute("aria-label", `Set ${m.set}, ${frame_range(m.changes)}, ${images} images`);
  const thumb = document.createElement("canvas");
  thumb.width = thumb.height = 1;
  const title = document.createElement("strong");
  title.textContent = `Set ${m.set}`;
  const range = document.createElement("span");
  range.className = "range";
  range.textContent = `${frame_range(m.changes)} · ${images} image${images === 1 ? "" : "s"}`;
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
  const assumed = mirabon_version_of_name(viewer.name) ? "" :
    ` The name says neither .gfo2 nor .gfo3: read as version ${viewer.info.version}, as the switch above says.`;
  if (!viewer.too_large) status(`${viewer.name}: ${viewer.sets.length} sets read.${assumed}`);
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

// Rendered changes kept for looping, the oldest dropped first.
const cache = new Map();
let cache_bytes = 0;
cache.clear = function () {
  Map.prototype.clear.call(this);
  cache_bytes = 0;
};
function remember(key, image) {
  cache.set(key, image);
  cache_bytes += image.rgba.length;
  for (const [old, value] of cache) {
    if (cache_bytes <= MAX_CACHE_BYTES || old === key) break;
    cache.delete(old);
    cache_bytes -= value.rgba.length;
  }
}

function change_at(frame) {
  const changes = viewer.sets[viewer.set] || [];
  let index = -1;
  for (let k = 0; k < changes.length && changes[k].frame <= frame; ++k) index = k;
  return index;
}

function choose_set(set) {
  if (!viewer.sets[set]) return;
  viewer.set = set;
  document.querySelectorAll(".card").forEach((c) => c.setAttribute("aria-pressed", String(c.id === `card-${set}`)));
  const changes = viewer.sets[set];
  const last = last_frame();
  $("scrub").max = String(last);
  $("keys").textContent = "";
  for (const c of changes) {
    const mark = document.createElement("span");
    mark.style.left = last > 0 ? `${(100 * c.frame) / last}%` : "0";
    $("keys").append(mark);
  }
  $("viewer").hidden = false;
  viewer.change = -1;
  go_to_frame(changes.length ? changes[0].frame : 0);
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
    if (asked.load !== viewer.loads) continue;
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
  const canvas = $("canvas");
  canvas.width = canvas.height = 1;
  canvas.getContext("2d").clearRect(0, 0, 1, 1);
  $("name").textContent = "–";
  $("change").textContent = listed ? `frame ${listed.frame}: no texture in force yet` : why || "–";
  $("texture").textContent = "–";
  $("palette-note").textContent = "–";
  $("swatches").textContent = "";
}

function draw(image) {
  viewer.shown = image;
  const canvas = $("canvas");
  if (canvas.width !== image.width || canvas.height !== image.height) {
    canvas.width = image.width;
    canvas.height = image.height;
  }
  const pixels = new Uint8ClampedArray(image.rgba.buffer, image.rgba.byteOffset, image.rgba.length);
  canvas.getContext("2d").putImageData(new ImageData(pixels, image.width, image.height), 0, 0);
  apply_zoom();
  const changes = viewer.sets[image.set];
  $("name").textContent = image.name;
  $("change").textContent = `${image.change + 1} of ${changes.length}, from frame ${image.frame}`;
  const kind = image.indexed ? `${image.bits}-bit indexed` : `${image.bits}-bit intensity`;
  $("texture").textContent = `${image.width} × ${image.height}, ${kind}`;
  show_palette(image);
  if (viewer.metrics.first_image_ms < 0) viewer.metrics.first_image_ms = performance.now() - viewer.metrics.opened_at;
}

function show_palette(image) {
  const box = $("swatches");
  box.textContent = "";
  const entries = image.palette.length / 4;
  $("palette-note").textContent = entries ? `${entries} entries` : "none (intensity)";
  $("swatch-out").textContent = "";
  for (let i = 0; i < entries; ++i) {
    const [r, g, b, a] = image.palette.subarray(4 * i, 4 * i + 4);
    const swatch = document.createElement("span");
    swatch.className = "checker";
    swatch.style.backgroundImage = `linear-gradient(rgba(${r},${g},${b},${a / 255}), rgba(${r},${g},${b},${a / 255}))`;
    swatch.dataset.text = `index ${i}: R ${r} G ${g} B ${b} A ${a}`;
    swatch.title = swatch.dataset.text;
    box.append(swatch);
  }
}
$("swatches").addEventListener("mouseover", (e) => {
  if (e.target.dataset && e.target.dataset.text) $("swatch-out").textContent = e.target.dataset.text;
});

function apply_zoom() {
  const zoom = Number($("zoom").value);
  const canvas = $("canvas");
  canvas.style.width = `${canvas.width * zoom}px`;
  canvas.style.height = `${canvas.height * zoom}px`;
  $("zoom-out").textContent = `${zoom}×`;
}

// ---- Playing -------------------------------------------------------------------

let timer = 0;
let started_at = 0, started_frame = 0;

function last_frame() {
  const changes = viewer.sets[viewer.set] || [];
  return changes.length ? changes[changes.length - 1].frame : 0;
}

function tick(now) {
  if (!viewer.playing) return;
  const fps = Math.min(240, Math.max(1, Number($("fps").value) || 60));
  // The last change holds for one frame before the loop starts again.
  const length = last_frame() + 1;
  let frame = started_frame + Math.floor(((now - started_at) * fps) / 1000);
  if (frame >= length) {
    if (!$("loop").checked) {
      go_to_frame(last_frame());
      return pause();
    }
    frame %= length;
  }
  if (frame !== viewer.frame) go_to_frame(frame);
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

function step(by) {
  pause();
  const changes = viewer.sets[viewer.set] || [];
  if (!changes.length) return;
  let index = viewer.change + by;
  if (index < 0) index = changes.length - 1;
  if (index >= changes.length) index = 0;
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

async function save_png() {
  const shown = viewer.shown;
  if (!shown) return;
  const answer = await request({ type: "png", set: shown.set, change: shown.change, listed: viewer.sets[shown.set][shown.change] });
  if (answer.type === "png") save(answer.png, answer.name, "image/png");
  else show_failure(answer.message);
}

async function save_zip() {
  if (!viewer.sets.length) return;
  status("Packing the images…");
  const answer = await request({ type: "zip", sets: viewer.sets });
  if (answer.type !== "zip") return show_failure(answer.message);
  const stem = viewer.name.replace(/\.[^.]*$/, "") || "images";
  save(answer.zip, `${stem}.zip`, "application/zip");
  status(`${answer.count} images saved in ${stem}.zip.`);
  if (answer.failure) show_failure(answer.failure);
}

// ---- Wiring ----------------------------------------------------------------------

$("file").addEventListener("change", (e) => {
  open_file(e.target.files[0]);
  // The same file again is a new choice.
  e.target.value = "";
});
$("play").addEventListener("click", () => (viewer.playing ? pause() : play()));
$("prev").addEventListener("click", () => step(-1));
$("next").addEventListener("click", () => step(1));
$("zoom").addEventListener("input", apply_zoom);
$("scrub").addEventListener("input", (e) => {
  pause();
  go_to_frame(Number(e.target.value));
});
$("save-png").addEventListener("click", save_png);
$("save-zip").addEventListener("click", save_zip);

document.addEventListener("dragover", (e) => {
  e.preventDefault();
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", (e) => {
  e.preventDefault();
  document.body.classList.remove("dragging");
  if (e.dataTransfer.files.length) open_file(e.dataTransfer.files[0]);
});

function zoom_by(by) {
  const zoom = $("zoom");
  zoom.value = String(Math.min(16, Math.max(1, Number(zoom.value) + by)));
  apply_zoom();
}
document.addEventListener("keydown", (e) => {
  const t = e.target;
  if (t && (t.tagName === "INPUT" && t.type !== "range" && t.type !== "checkbox" || t.tagName === "SELECT")) return;
  if (viewer.set < 0 || e.ctrlKey || e.metaKey || e.altKey) return;
  // A focused button answers space itself.
  if (e.key === " " && t && t.tagName === "BUTTON") return;
  const keys = {
    " ": () => (viewer.playing ? pause() : play()),
    ArrowLeft: () => step(-1),
    ArrowRight: () => step(1),
    "+": () => zoom_by(1),
    "=": () => zoom_by(1),
    "-": () => zoom_by(-1),
  };
  if (!keys[e.key]) return;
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
