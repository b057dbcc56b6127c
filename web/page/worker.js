// The viewer's decoding, off the page's thread: opens the container, lists
// its sets, renders and encodes changes one at a time, and puts images into
// ZIPs. Messages in and out are plain objects; pixels travel as transferred
// buffers, and as bitmaps made here so the page only ever draws.
"use strict";

if (typeof create_mirabon === "undefined") importScripts("api.js", "fflate.js", "mirabon.js");

// `api` holds the container as opened; `edited` the same with the edits
// made so far, written by the library's edit and opened again; `source` is
// whichever of the two the page sees.
let api = null, edited = null, scratch_api = null, source = null;
let input_name = "", input_version = 3;
const ready = create_mirabon().then((m) => {
  api = mirabon_api(m);
  edited = mirabon_api(m);
  scratch_api = mirabon_api(m);
  source = api;
});

function post(message, transfer) {
  self.postMessage(message, transfer || []);
}

// The longest side of a card's thumbnail: a card never holds more.
const THUMBNAIL_SIDE = 128;

// The sets one message each, as they are read, then each set's first
// image as its thumbnail, yielding between them so that the page's own
// requests (the image it shows first) come in between; the first failure
// ends the reading, with what was read before it left standing. A newer
// container ends the thumbnails of an older one. A save in progress ends
// before another container is opened: it is made from the one it began on.
let generation = 0;
let saving = Promise.resolve();
const yield_to_requests = () => new Promise((resolve) => setTimeout(resolve, 0));

async function open(message) {
  const mine = ++generation;
  await saving;
  if (mine !== generation) return;
  input_name = message.name;
  input_version = message.version;
  ops.length = 0;
  undone.length = 0;
  source = api;
  const post = (reply, transfer) => self.postMessage(Object.assign(reply, { load: message.load }), transfer || []);
  const opened = api.open(new Uint8Array(message.bytes), message.version);
  if (opened.status !== 0) return post({ type: "failed", what: "open", message: opened.message, status_text: opened.status_text });
  const info = api.info();
  if (info.status !== 0) return post({ type: "failed", what: "open", message: info.message, status_text: info.status_text });
  post({ type: "opened", name: message.name, info, library: api.version() });
  const sets = [];
  for (let set = 0; set < info.sets; ++set) {
    const listed = api.changes(set);
    if (listed.status !== 0)
      return post({ type: "failed", what: "set", set, message: listed.message, status_text: listed.status_text });
    sets.push(listed.changes);
    post({ type: "set", set, changes: listed.changes });
    // Many sets: the page is given room to lay out their cards.
    if (set % 64 === 63) {
      await yield_to_requests();
      if (mine !== generation) return;
    }
  }
  for (let set = 0; set < sets.length; ++set) {
    await yield_to_requests();
    if (mine !== generation) return;
    const first = sets[set].findIndex((c) => c.texture >= 0);
    if (first < 0) continue;
    const image = render(set, first, sets[set][first]);
    // A texture too large to show is the page's limit, not damage: the
    // reading goes on.
    if (image.type === "failed") {
      post(Object.assign(image, { what: "thumbnail" }));
      if (image.too_large) continue;
      return;
    }
    const small = shrink(image);
    post({ type: "thumbnail", set, width: small.width, height: small.height, rgba: small.rgba }, [small.rgba.buffer]);
  }
  post({ type: "read" });
}

// The image at card size, nearest texel for each pixel; never enlarged.
function shrink(image) {
  const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(image.width, image.height));
  if (scale === 1) return image;
  const width = Math.max(1, Math.round(image.width * scale)), height = Math.max(1, Math.round(image.height * scale));
  const from = new Uint32Array(image.rgba.buffer, image.rgba.byteOffset, image.width * image.height);
  const to = new Uint32Array(width * height);
  for (let y = 0; y < height; ++y) {
    const row = Math.min(image.height - 1, Math.floor(((y + 0.5) * image.height) / height)) * image.width;
    for (let x = 0; x < width; ++x) to[y * width + x] = from[row + Math.min(image.width - 1, Math.floor(((x + 0.5) * image.width) / width))];
  }
  return { width, height, rgba: new Uint8Array(to.buffer) };
}

// One change: its texture's size and format, the palette in force, its
// pixels and the converter's name for its file.
function render(set, change, listed) {
  const failed = (r) => ({ type: "failed", set, change, message: r.message, status_text: r.status_text });
  const texture = source.texture(listed.texture);
  if (texture.status !== 0) return failed(texture);
  if (!mirabon_fits_page(texture.width, texture.height))
    return { type: "failed", set, change, too_large: true, width: texture.width, height: texture.height,
             message: `This texture is ${texture.width} × ${texture.height}: the page shows textures of up to ` +
               `${MIRABON_MAX_PIXELS} pixels (8192 × 8192). The converter writes its PNG.` };
  const palette = source.palette(set, change);
  if (palette.status !== 0) return failed(palette);
  const shown = source.render(set, change, texture.width, texture.height);
  if (shown.status !== 0) return failed(shown);
  return { type: "shown", set, change, frame: listed.frame, width: texture.width, height: texture.height,
           bits: texture.bits, indexed: texture.indexed, palette: palette.rgba, rgba: shown.rgba,
           name: source.image_name(input_name, set, listed.frame), palette_number: listed.palette };
}

// The page draws a bitmap; the RGBA goes along for what it reads.
async function show(message) {
  const image = render(message.set, message.change, message.listed);
  image.id = message.id;
  if (image.type !== "shown") return post(image);
  const indices = source.indices(message.set, message.change, image.width, image.height);
  if (indices.status === 0) image.indices = indices.indices;
  const pixels = new Uint8ClampedArray(image.rgba.buffer, image.rgba.byteOffset, image.rgba.length);
  image.bitmap = await createImageBitmap(new ImageData(pixels, image.width, image.height), { premultiplyAlpha: "premultiply" });
  post(image, [image.rgba.buffer, image.bitmap].concat(image.indices ? [image.indices.buffer] : []));
}

function png(message) {
  const encoded = source.png(message.set, message.change);
  if (encoded.status !== 0) return post({ type: "failed", what: "png", id: message.id, message: encoded.message });
  post({ type: "png", id: message.id, name: source.image_name(input_name, message.set, message.listed.frame), png: encoded.png },
       [encoded.png.buffer]);
}

// Saves that take a while answer "progress" now and then and stop at a
// "cancel" naming them.
const cancelled = new Set();
function cancel(message) {
  cancelled.add(message.of);
}

// The images of the sets asked for, in the converter's order and under its
// names, stored as they are (PNGs do not shrink again). Like the converter,
// the first failure ends it; the images before it are kept. The answer
// names the file it was made from.
async function zip(message) {
  let done_saving;
  saving = new Promise((resolve) => (done_saving = resolve));
  const from = input_name;
  try {
    const files = {};
    let failure = null;
    const chosen = message.only === undefined ? message.sets.map((_, set) => set) : [message.only];
    const total = chosen.reduce((n, set) => n + message.sets[set].filter((c) => c.texture >= 0).length, 0);
    let done = 0, last_yield = Date.now();
    for (const set of chosen) {
      for (const [change, listed] of message.sets[set].entries()) {
        if (listed.texture < 0) continue;
        const encoded = source.png(set, change);
        if (encoded.status !== 0) {
          failure = encoded.message;
          break;
        }
        files[source.image_name(from, set, listed.frame)] = [encoded.png, { level: 0 }];
        ++done;
        if (Date.now() - last_yield > 30) {
          post({ type: "progress", id: message.id, done, total });
          await yield_to_requests();
          last_yield = Date.now();
          if (cancelled.has(message.id)) return post({ type: "cancelled", id: message.id });
        }
      }
      if (failure) break;
    }
    post({ type: "progress", id: message.id, done, total });
    const bytes = fflate.zipSync(files, { mtime: new Date(1980, 0, 1) });
    post({ type: "zip", id: message.id, zip: bytes, name: from, count: Object.keys(files).length, failure }, [bytes.buffer]);
  } finally {
    cancelled.delete(message.id);
    done_saving();
  }
}

// ---- Exports --------------------------------------------------------------

// A PNG of 8-bit RGBA, rows unfiltered: for the sprite sheet, whose pixels
// are the converter's images side by side.
const crc_table = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();
function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; ++i) c = crc_table[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function png_of_rgba(width, height, rgba) {
  const raw = new Uint8Array((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) raw.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  const chunk = (type, data) => {
    const out = new Uint8Array(12 + data.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
    return out;
  };
  const header = new Uint8Array(13);
  new DataView(header.buffer).setUint32(0, width);
  new DataView(header.buffer).setUint32(4, height);
  header.set([8, 6, 0, 0, 0], 8);
  const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
                 chunk("IDAT", fflate.zlibSync(raw, { level: 6 })), chunk("IEND", new Uint8Array(0))];
  const png = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    png.set(p, at);
    at += p.length;
  }
  return png;
}

// The kit's timing: frame f starts at round(f * 1000 / fps) ms.
const frame_time = (frame, fps) => Math.floor((frame * 2000 + fps) / (2 * fps));

// One set's images in a grid of equal cells, in change order, with their
// rectangles and times as JSON.
const SHEET_SIDE = 16384;
function sheet(message) {
  const { set, changes, fps } = message;
  const failed = (text) => post({ type: "failed", id: message.id, message: text });
  const frames = [];
  let cell_width = 0, cell_height = 0;
  const last = changes.length ? changes[changes.length - 1].frame : 0;
  for (const [change, listed] of changes.entries()) {
    if (listed.texture < 0) continue;
    const texture = source.texture(listed.texture);
    if (texture.status !== 0) return failed(texture.message);
    const until = change + 1 < changes.length ? changes[change + 1].frame : last + 1;
    frames.push({ change, listed, width: texture.width, height: texture.height, until });
    cell_width = Math.max(cell_width, texture.width);
    cell_height = Math.max(cell_height, texture.height);
  }
  if (!frames.length) return failed(`Set ${set} shows no image.`);
  const columns = Math.ceil(Math.sqrt(frames.length)), rows = Math.ceil(frames.length / columns);
  const width = columns * cell_width, height = rows * cell_height;
  if (width > SHEET_SIDE || height > SHEET_SIDE || !mirabon_fits_page(width, height))
    return failed(`A sheet of set ${set} would be ${width} × ${height}: the page makes sheets of up to ${SHEET_SIDE} on a side ` +
                  `and ${MIRABON_MAX_PIXELS} pixels.`);
  const rgba = new Uint8Array(width * height * 4);
  const rectangles = [];
  for (const [k, f] of frames.entries()) {
    const shown = source.render(set, f.change, f.width, f.height);
    if (shown.status !== 0) return failed(shown.message);
    const x = (k % columns) * cell_width, y = Math.floor(k / columns) * cell_height;
    for (let row = 0; row < f.height; ++row)
      rgba.set(shown.rgba.subarray(row * f.width * 4, (row + 1) * f.width * 4), ((y + row) * width + x) * 4);
    const start = frame_time(f.listed.frame, fps);
    rectangles.push({ name: source.image_name(input_name, set, f.listed.frame), change: f.change, frame: f.listed.frame,
                      x, y, w: f.width, h: f.height, start_ms: start, duration_ms: frame_time(f.until, fps) - start });
  }
  const stem = `${input_name.replace(/\.[^.]*$/, "") || "images"}_set_${String(set).padStart(2, "0")}`;
  const json = JSON.stringify({ image: `${stem}.png`, width, height, fps, frames: rectangles }, null, 1) + "\n";
  const png = png_of_rgba(width, height, rgba);
  const text = new TextEncoder().encode(json);
  post({ type: "sheet", id: message.id, name: stem, png, json: text }, [png.buffer, text.buffer]);
}

function palette_file(message) {
  const file = source.palette_file(message.format, input_name, message.palette, message.rgba);
  if (!file) return post({ type: "failed", id: message.id, message: "The palette file could not be made." });
  post({ type: "palette_file", id: message.id, name: file.name, text: file.text }, [file.text.buffer]);
}

// The set as the kit animates it, under the kit's name for it.
function webp(message) {
  const made = source.animate(input_name, message.set, message.fps);
  const why = ["", "it shows an image the converter refuses", "its canvas is past WebP's 16383 on a side",
               "the encoder failed", "it shows no image", "the container cannot be read"][made.outcome];
  if (made.outcome !== 0) return post({ type: "failed", id: message.id, message: `Set ${message.set} cannot be animated: ${why}.` });
  const name = `${input_name}_${String(message.set).padStart(2, "0")}.webp`;
  post({ type: "webp", id: message.id, name, webp: made.webp }, [made.webp.buffer]);
}

// ---- Edits ----------------------------------------------------------------

// Every edit made, and those undone; the container the page sees is the
// edit of the whole list, rebuilt by the library at each step.
const ops = [], undone = [];

// The list as one edit: each palette's last colours first, then each
// change's last texels, in the order they were last given.
function collapse(list) {
  const palettes = new Map(), images = new Map();
  for (const op of list) {
    if (op.kind === "palette") palettes.set(op.palette, op);
    else {
      const key = `${op.set}/${op.change}`;
      images.delete(key);
      images.set(key, op);
    }
  }
  return [...palettes.values(), ...images.values()];
}

function rebuild() {
  if (!ops.length) {
    source = api;
    return { status: 0 };
  }
  const made = api.edit(collapse(ops));
  if (made.status !== 0) return made;
  const opened = edited.open(made.bytes, input_version);
  if (opened.status !== 0) return opened;
  source = edited;
  return made;
}

function edit_state(id, extra) {
  return Object.assign({ type: "edited", id, edits: ops.length, undone: undone.length }, extra || {});
}

function edit(message) {
  ops.push(message.op);
  const made = rebuild();
  if (made.status !== 0) {
    ops.pop();
    rebuild();
    return post(edit_state(message.id, { refused: made.message || made.status_text }));
  }
  undone.length = 0;
  post(edit_state(message.id));
}

function undo(message) {
  if (ops.length) undone.push(ops.pop());
  rebuild();
  post(edit_state(message.id));
}

function redo(message) {
  if (undone.length) ops.push(undone.pop());
  rebuild();
  post(edit_state(message.id));
}

// What a palette entry would store: the edit made on a copy, its colour read back.
function preview(message) {
  const made = api.edit(collapse(ops.concat([message.op])));
  if (made.status !== 0) return post({ type: "preview", id: message.id, refused: made.message || made.status_text });
  scratch_api.open(made.bytes, input_version);
  const palette = scratch_api.palette(message.set, message.change);
  const at = 4 * message.entry;
  post({ type: "preview", id: message.id, rgba: Array.from(palette.rgba.subarray(at, at + 4)) });
}

// The container with every edit, as the library writes it.
function save_container(message) {
  const made = api.edit(collapse(ops));
  if (made.status !== 0) return post({ type: "failed", id: message.id, message: made.message || made.status_text });
  post({ type: "container", id: message.id, name: input_name, bytes: made.bytes, edits: ops.length }, [made.bytes.buffer]);
}

const handlers = { open, show, png, zip, cancel, sheet, palette_file, webp, edit, undo, redo, preview, save_container };
self.onmessage = (event) => {
  ready.then(() => handlers[event.data.type](event.data)).catch((error) => {
    post({ type: "failed", what: "worker", id: event.data.id, message: String(error && error.message ? error.message : error) });
  });
};
