// The viewer's decoding, off the page's thread: opens the container, lists
// its sets, renders and encodes changes one at a time, and puts images into
// ZIPs. Messages in and out are plain objects; pixels travel as transferred
// buffers, and as bitmaps made here so the page only ever draws.
"use strict";

if (typeof create_mirabon === "undefined") importScripts("api.js", "fflate.js", "mirabon.js");

// `api` holds the container as opened; `edited` the same with the edits
// made so far, written by the library's edit and opened again when an
// export asks for it; `scratch_api` is for matching a dropped image.
let api = null, edited = null, scratch_api = null, pixels = null;
let input_name = "", input_version = 3;
const ready = create_mirabon().then((m) => {
  api = mirabon_api(m);
  edited = mirabon_api(m);
  scratch_api = mirabon_api(m);
  pixels = mirabon_pixels(m);
});

function post(message, transfer) {
  self.postMessage(message, transfer || []);
}

// The longest side of a card's thumbnail: a card never holds more.
const THUMBNAIL_SIDE = 128;
// The longest side of a large texture's reduced bitmap.
const REDUCED_SIDE = 2048;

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
  forget_edits();
  const post = (reply, transfer) => self.postMessage(Object.assign(reply, { load: message.load }), transfer || []);
  const opened = api.open(new Uint8Array(message.bytes), message.version);
  if (opened.status !== 0) return post({ type: "failed", what: "open", message: opened.message, status_text: opened.status_text });
  const info = api.info();
  if (info.status !== 0) return post({ type: "failed", what: "open", message: info.message, status_text: info.status_text });
  post({ type: "opened", name: message.name, info, library: api.version() });
  const sets = [];
  listed_sets = sets;
  for (let set = 0; set < info.sets; ++set) {
    const listed = api.changes(set);
    if (listed.status !== 0) {
      damage = listed.message || listed.status_text;
      return post({ type: "failed", what: "set", set, message: listed.message, status_text: listed.status_text });
    }
    sets.push(listed.changes);
    // Three words a change, which the page reads far faster than as many
    // objects.
    const packed = new Int32Array(listed.changes.length * 3);
    for (const [i, c] of listed.changes.entries()) packed.set([c.frame, c.palette, c.texture], 3 * i);
    post({ type: "set", set, packed }, [packed.buffer]);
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
    if (image.type === "failed" && !image.too_large) damage = damage || image.message || image.status_text;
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
// pixels and the converter's name for its file. A change whose texels or
// palette the edits changed is looked up from the edits' state, in the
// module; any other is the library's own rendering of the container as
// opened.
function render(set, change, listed) {
  const failed = (r) => ({ type: "failed", set, change, message: r.message, status_text: r.status_text });
  const texture = api.texture(listed.texture);
  if (texture.status !== 0) return failed(texture);
  if (!mirabon_fits_page(texture.width, texture.height))
    return { type: "failed", set, change, too_large: true, width: texture.width, height: texture.height,
             message: `This texture is ${texture.width} × ${texture.height}: the page shows textures of up to ` +
               `${MIRABON_MAX_PIXELS} pixels (8192 × 8192). The converter writes its PNG.` };
  const edited_texels = textures.get(listed.texture), edited_palette = texture.indexed ? palettes.get(listed.palette) : null;
  const from_library = api.palette(set, change);
  if (from_library.status !== 0) return failed(from_library);
  const palette = edited_palette ? edited_palette.rgba : from_library.rgba;
  let rgba, indices = null;
  if (!edited_texels && !edited_palette) {
    const shown = api.render(set, change, texture.width, texture.height);
    if (shown.status !== 0) return failed(shown);
    rgba = shown.rgba;
  } else {
    if (edited_texels) indices = edited_texels.indices;
    else {
      const read = api.indices(set, change, texture.width, texture.height);
      if (read.status !== 0) return failed(read);
      indices = read.indices;
    }
    rgba = pixels.look_up(indices, texture.indexed ? palette : GREYS);
  }
  return { type: "shown", set, change, texture: listed.texture, frame: listed.frame, width: texture.width, height: texture.height,
           bits: texture.bits, indexed: texture.indexed, palette, rgba, indices,
           name: api.image_name(input_name, set, listed.frame), palette_number: listed.palette };
}

// The sixteen levels of an intensity texture, v * 16.
const GREYS = Uint8Array.from({ length: 64 }, (_, i) => (i % 4 === 3 ? 255 : (i >> 2) * 16));

// The page draws a bitmap; the RGBA goes along for what it reads, with
// the texels and the entries they use, counted here rather than there.
async function show(message) {
  const image = render(message.set, message.change, message.listed);
  image.id = message.id;
  if (image.type !== "shown") return post(image);
  if (!image.indices) {
    const indices = api.indices(message.set, message.change, image.width, image.height);
    if (indices.status === 0) image.indices = indices.indices;
  } else {
    image.indices = image.indices.slice();
  }
  if (image.indices && image.indexed) image.used = pixels.used(image.indices);
  const shown = new Uint8ClampedArray(image.rgba.buffer, image.rgba.byteOffset, image.rgba.length);
  image.bitmap = await createImageBitmap(new ImageData(shown, image.width, image.height), { premultiplyAlpha: "premultiply" });
  const transfer = [image.rgba.buffer, image.bitmap].concat(image.indices ? [image.indices.buffer] : []);
  // A texture larger than a stage also comes reduced, every factor-th texel
  // a side, for the page to draw when it shows the texture smaller than
  // that: scaling all of an 8192 x 8192 bitmap down is itself a long task.
  const longest = Math.max(image.width, image.height);
  if (longest > REDUCED_SIDE) {
    const factor = 2 ** Math.ceil(Math.log2(longest / REDUCED_SIDE));
    const width = Math.ceil(image.width / factor), height = Math.ceil(image.height / factor);
    const from = new Uint32Array(image.rgba.buffer, image.rgba.byteOffset, image.width * image.height);
    const to = new Uint32Array(width * height);
    for (let y = 0; y < height; ++y)
      for (let x = 0, row = y * factor * image.width; x < width; ++x) to[y * width + x] = from[row + x * factor];
    const bitmap = await createImageBitmap(new ImageData(new Uint8ClampedArray(to.buffer), width, height), { premultiplyAlpha: "premultiply" });
    image.reduced = { factor, bitmap };
    transfer.push(bitmap);
  }
  post(image, transfer);
}

// A region of the change shown, after a step changed its texels there:
// its colours as a bitmap, its texels, and the entries the whole texture
// uses now.
async function patch(message) {
  const listed = change_listed(message.set, message.change), t = textures.get(listed.texture);
  if (!t) return post({ type: "failed", id: message.id, message: "nothing edited there" });
  const { x, y, w, h } = message.region;
  const indices = new Uint8Array(w * h);
  for (let row = 0; row < h; ++row) indices.set(t.indices.subarray((y + row) * t.width + x, (y + row) * t.width + x + w), row * w);
  const palette = t.indexed ? (palettes.get(listed.palette) || {}).rgba || api.palette(message.set, message.change).rgba : GREYS;
  const rgba = pixels.look_up(indices, palette);
  const used = t.indexed ? pixels.used(t.indices) : null;
  const bitmap = await createImageBitmap(new ImageData(new Uint8ClampedArray(rgba.buffer), w, h), { premultiplyAlpha: "premultiply" });
  post({ type: "patch", id: message.id, x, y, w, h, rgba, indices, used, bitmap }, [rgba.buffer, indices.buffer, bitmap]);
}

function png(message) {
  const source = current();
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
    const source = current();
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
  const source = current();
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
  const file = current().palette_file(message.format, input_name, message.palette, message.rgba);
  if (!file) return post({ type: "failed", id: message.id, message: "The palette file could not be made." });
  post({ type: "palette_file", id: message.id, name: file.name, text: file.text }, [file.text.buffer]);
}

// The set as the kit animates it, under the kit's name for it.
function webp(message) {
  const made = current().animate(input_name, message.set, message.fps);
  const why = ["", "it shows an image the converter refuses", "its canvas is past WebP's 16383 on a side",
               "the encoder failed", "it shows no image", "the container cannot be read"][made.outcome];
  if (made.outcome !== 0) return post({ type: "failed", id: message.id, message: `Set ${message.set} cannot be animated: ${why}.` });
  const name = `${input_name}_${String(message.set).padStart(2, "0")}.webp`;
  post({ type: "webp", id: message.id, name, webp: made.webp }, [made.webp.buffer]);
}

// ---- Edits ----------------------------------------------------------------

// The edits are one list of steps in the order they were made, each
// applied to the state the ones before it left: a stroke (texels set), a
// fill, a recolour, an image replaced, a palette loaded. The state holds
// only what the steps changed: the texels of each texture they touched and
// the 16-bit words of each palette. A step keeps what it changed and what
// was there before, so undo and redo walk the list; a new step clears what
// was undone. The container saved is the state given to the library's
// edit: each palette's words, then each texture's texels, which is what
// the steps one after the other give.
let listed_sets = [];
let damage = null;           // the first damaged part found, which pack refuses too
let checked = false;         // every texture decoded once before the first edit
const textures = new Map();  // texture -> {set, change, width, height, indices}
const palettes = new Map();  // palette -> {set, change, values, rgba}
const done = [], undone = [];
let next_step = 1, floor_step = 0, saved_step = 0, dropped = 0;
let undo_bytes_limit = 256 * 1024 * 1024;
let edited_step = -1;        // the step `edited` was written at

function forget_edits() {
  textures.clear();
  palettes.clear();
  done.length = undone.length = 0;
  floor_step = saved_step = dropped = 0;
  edited_step = -1;
  damage = null;
  checked = false;
}

// The state's name: the last step applied. Undone back to the saved one,
// nothing is unsaved; a different step after it is.
const top_step = () => (done.length ? done[done.length - 1].id : floor_step);

function change_listed(set, change) {
  const listed = (listed_sets[set] || [])[change];
  if (!listed) throw new Error(`set ${set} has no change ${change}`);
  return listed;
}

// The texels of the texture in force at the change, as the steps left them.
function texels_of(set, change) {
  const listed = change_listed(set, change);
  let t = textures.get(listed.texture);
  if (t) return t;
  const info = api.texture(listed.texture);
  if (info.status !== 0) return { refused: info.message || info.status_text };
  const read = api.indices(set, change, info.width, info.height);
  if (read.status !== 0) return { refused: read.message || read.status_text };
  t = { texture: listed.texture, set, change, width: info.width, height: info.height, bits: info.bits, indexed: info.indexed,
        indices: read.indices };
  textures.set(listed.texture, t);
  return t;
}

// The palette in force at the change, as the steps left it.
function palette_of(set, change) {
  const listed = change_listed(set, change);
  let p = palettes.get(listed.palette);
  if (p) return p;
  const read = api.palette_values(set, change);
  if (read.status !== 0 || listed.palette < 0) return { refused: read.message || read.status_text || "This change has no palette." };
  p = { palette: listed.palette, set, change, values: read.values, rgba: pixels.word_colours(read.values) };
  palettes.set(listed.palette, p);
  return p;
}

// The state as the library's edit calls: palettes first, so that a
// texture's texels are put after the colours they show.
function state_ops() {
  const list = [];
  for (const p of palettes.values()) list.push({ kind: "values", palette: p.palette, values: p.values });
  for (const t of textures.values()) list.push({ kind: "indices", set: t.set, change: t.change, indices: t.indices });
  return list;
}

// The container with the edits, for what the library makes of a container
// (PNGs, ZIPs, sheets, WebPs): written again only when asked after a step.
function current() {
  if (!done.length && !textures.size && !palettes.size) return api;
  if (edited_step !== top_step() || !textures.size && !palettes.size) {
    const made = api.edit(state_ops());
    if (made.status !== 0 || edited.open(made.bytes, input_version).status !== 0) return api;
    edited_step = top_step();
  }
  return edited;
}

// A step's texels written one way or the other.
function write_texels(step, forward) {
  const t = textures.get(step.texture);
  const value = forward ? step.after : step.before;
  if (step.mask) return pixels.set_masked(t.indices, step.mask, value);
  if (step.whole) return t.indices.set(value);
  const at = step.positions;
  if (typeof value === "number") for (let k = 0; k < at.length; ++k) t.indices[at[k]] = value;
  else for (let k = 0; k < at.length; ++k) t.indices[at[k]] = value[k];
}

function write_entries(step, forward) {
  const p = palettes.get(step.palette);
  const values = forward ? step.after : step.before;
  if (typeof values === "number") p.values[step.entry] = values;
  else p.values.set(values);
  p.rgba = pixels.word_colours(p.values);
}

function apply(step, forward) {
  if (step.kind === "texels") write_texels(step, forward);
  else write_entries(step, forward);
}

const step_bytes = (step) => ["positions", "mask", "before", "after"].reduce((n, k) => n + (step[k] && step[k].byteLength || 0), 0) + 64;
const undo_bytes = () => done.concat(undone).reduce((n, s) => n + s.bytes, 0);

// Kept within the bound, the oldest steps dropped first; the state they
// made stays (they can no longer be undone).
function bound_undo() {
  let bytes = undo_bytes();
  while (bytes > undo_bytes_limit && done.length > 1) {
    const oldest = done.shift();
    bytes -= oldest.bytes;
    floor_step = oldest.id;
    ++dropped;
  }
}

// Pack refuses a container with a damaged part, so the page edits none:
// each texture is decoded once before the first edit to find out.
function refuse_damaged() {
  if (!checked && !damage) {
    checked = true;
    const seen = new Set();
    for (const [set, changes] of listed_sets.entries()) {
      for (const [change, listed] of changes.entries()) {
        if (listed.texture < 0 || seen.has(listed.texture)) continue;
        seen.add(listed.texture);
        const info = api.texture(listed.texture);
        if (info.status !== 0) { damage = info.message || info.status_text; break; }
        if (!mirabon_fits_page(info.width, info.height)) continue;
        const read = api.indices(set, change, info.width, info.height);
        if (read.status !== 0) { damage = read.message || read.status_text; break; }
      }
      if (damage) break;
    }
  }
  return damage ? `This container has a damaged part, which mirabon-kit pack refuses too, so the page makes no edit of it:\n${damage}` : null;
}

function texel_step(t, changed, after_values) {
  // Sparse: the positions with their old values; dense (a quarter or more
  // of the texture): the old and the new texels whole.
  if (changed.length * 4 >= t.indices.length) {
    const before = t.indices.slice();
    const after = t.indices.slice();
    for (let k = 0; k < changed.length; ++k) after[changed[k]] = typeof after_values === "number" ? after_values : after_values[k];
    return { kind: "texels", texture: t.texture, whole: true, before, after, box: { x: 0, y: 0, w: t.width, h: t.height } };
  }
  const positions = Uint32Array.from(changed);
  let left = t.width, top = t.height, right = 0, bottom = 0;
  for (const i of positions) {
    const x = i % t.width, y = (i - x) / t.width;
    left = Math.min(left, x);
    right = Math.max(right, x);
    top = Math.min(top, y);
    bottom = Math.max(bottom, y);
  }
  const before = new Uint8Array(positions.length);
  for (let k = 0; k < positions.length; ++k) before[k] = t.indices[positions[k]];
  return { kind: "texels", texture: t.texture, positions, before,
           after: typeof after_values === "number" ? after_values : Uint8Array.from(after_values),
           box: { x: left, y: top, w: right - left + 1, h: bottom - top + 1 } };
}

// A page operation as a step on the state, or {refused}, or null when it
// changes nothing.
function make_step(op) {
  if (op.kind === "stroke") {
    const t = texels_of(op.set, op.change);
    if (t.refused) return t;
    // Whatever the page sends is checked here: an entry the texels can
    // hold, positions inside the texture.
    if (!Number.isInteger(op.entry) || op.entry < 0 || op.entry >= 2 ** Math.min(8, t.bits) || !Array.isArray(op.texels))
      return { refused: `Entry ${op.entry} is not one this texture's texels hold.` };
    const seen = new Set(), changed = [];
    for (const i of op.texels) {
      if (!Number.isInteger(i) || i < 0 || i >= t.indices.length || seen.has(i)) continue;
      seen.add(i);
      if (t.indices[i] !== op.entry) changed.push(i);
    }
    return changed.length ? texel_step(t, changed, op.entry) : null;
  }
  if (op.kind === "fill") {
    const t = texels_of(op.set, op.change);
    if (t.refused) return t;
    if (!(op.x >= 0 && op.y >= 0 && op.x < t.width && op.y < t.height) || !Number.isInteger(op.x) || !Number.isInteger(op.y)) return null;
    if (!Number.isInteger(op.entry) || op.entry < 0 || op.entry >= 2 ** Math.min(8, t.bits))
      return { refused: `Entry ${op.entry} is not one this texture's texels hold.` };
    const filled = pixels.fill(t.indices, t.width, t.height, op.x, op.y, op.entry);
    if (!filled.changed) return null;
    const [left, top, right, bottom] = filled.box;
    return { kind: "texels", texture: t.texture, mask: filled.mask, before: filled.from, after: op.entry,
             box: { x: left, y: top, w: right - left + 1, h: bottom - top + 1 } };
  }
  if (op.kind === "png") {
    const t = texels_of(op.set, op.change);
    if (t.refused) return t;
    // Matched by the library against the container as the steps left it:
    // its palettes' colours, and its texels for what a transparent pixel
    // keeps.
    let base = api;
    if (textures.size || palettes.size) {
      const now = api.edit(state_ops());
      if (now.status !== 0) return { refused: now.message || now.status_text };
      const opened = scratch_api.open(now.bytes, input_version);
      if (opened.status !== 0) return { refused: opened.message };
      base = scratch_api;
    }
    const made = base.edit([{ kind: "png", set: op.set, change: op.change, png: op.png, nearest: op.nearest }]);
    if (made.status !== 0) return { refused: made.message || made.status_text };
    const opened = scratch_api.open(made.bytes, input_version);
    if (opened.status !== 0) return { refused: opened.message };
    const read = scratch_api.indices(op.set, op.change, t.width, t.height);
    if (read.status !== 0) return { refused: read.message };
    const changed = [], values = [];
    for (let i = 0; i < read.indices.length; ++i) if (read.indices[i] !== t.indices[i]) { changed.push(i); values.push(read.indices[i]); }
    return changed.length ? texel_step(t, changed, values) : null;
  }
  if (op.kind === "recolour") {
    const p = palette_of(op.set, op.change);
    if (p.refused) return p;
    if (!Number.isInteger(op.entry) || op.entry < 0 || op.entry >= p.values.length) return { refused: `Entry ${op.entry} is not in this palette.` };
    if (!is_colour(op.rgba)) return { refused: "A colour is four numbers 0 to 255." };
    const word = pixels.colour_word(op.rgba, op.nearest);
    if (word < 0) return { refused: no_word(op.entry, op.rgba) };
    if (word === p.values[op.entry]) return null;
    return { kind: "entries", palette: p.palette, entry: op.entry, before: p.values[op.entry], after: word };
  }
  if (op.kind === "palette_file") {
    const p = palette_of(op.set, op.change);
    if (p.refused) return p;
    const read = pixels.read_palette(op.format, op.bytes, p.values.length);
    if (read.message) return { refused: `${op.name}: ${read.message}` };
    // As pack takes it: a file without alpha (.gpl) leaves each entry's.
    if (!read.has_alpha) for (let e = 0; e < p.values.length; ++e) read.rgba[4 * e + 3] = p.rgba[4 * e + 3];
    const after = new Uint16Array(p.values.length);
    for (let e = 0; e < after.length; ++e) {
      const word = pixels.colour_word(read.rgba.subarray(4 * e, 4 * e + 4), op.nearest);
      if (word < 0) return { refused: `${op.name}: ${no_word(e, read.rgba.subarray(4 * e, 4 * e + 4))}` };
      after[e] = word;
    }
    if (after.every((w, e) => w === p.values[e])) return null;
    return { kind: "entries", palette: p.palette, before: p.values.slice(), after };
  }
  return { refused: `No such edit: ${op.kind}` };
}

const is_colour = (rgba) => rgba && rgba.length === 4 && Array.from(rgba).every((v) => Number.isInteger(v) && v >= 0 && v <= 255);

function no_word(entry, rgba) {
  return `Entry ${entry}: neither 16-bit form holds the colour (${Array.from(rgba).join(", ")}) exactly. ` +
    "Round to the nearest colour to store the closest one.";
}

// Where a step changed texels, for the page to draw only that; a palette
// step changes every image that shows the palette.
const region = (step) => (step.kind === "texels" ? Object.assign({ texture: step.texture }, step.box) : null);

function edit_state(id, extra) {
  return Object.assign({ type: "edited", id, edits: done.length, undone: undone.length, unsaved: top_step() !== saved_step,
                         dropped, undo_bytes: undo_bytes(), undo_limit: undo_bytes_limit }, extra || {});
}

function edit(message) {
  const refused = refuse_damaged();
  if (refused) return post(edit_state(message.id, { refused, damaged: true }));
  const step = make_step(message.op);
  if (step && step.refused) return post(edit_state(message.id, { refused: step.refused }));
  if (!step) return post(edit_state(message.id, { unchanged: true }));
  step.id = next_step++;
  apply(step, true);
  step.bytes = step_bytes(step);
  done.push(step);
  undone.length = 0;
  bound_undo();
  post(edit_state(message.id, { region: region(step) }));
}

function undo(message) {
  if (done.length) {
    const step = done.pop();
    apply(step, false);
    undone.push(step);
    return post(edit_state(message.id, { region: region(step) }));
  }
  post(edit_state(message.id));
}

function redo(message) {
  if (undone.length) {
    const step = undone.pop();
    apply(step, true);
    done.push(step);
    return post(edit_state(message.id, { region: region(step) }));
  }
  post(edit_state(message.id));
}

function undo_limit(message) {
  undo_bytes_limit = message.bytes;
  bound_undo();
  post(edit_state(message.id));
}

// What a palette entry would store: its 16-bit word and that word's form.
function preview(message) {
  if (!is_colour(message.rgba)) return post({ type: "preview", id: message.id, refused: "A colour is four numbers 0 to 255." });
  const word = pixels.colour_word(message.rgba, message.nearest);
  if (word < 0) return post({ type: "preview", id: message.id, refused: no_word(message.entry, message.rgba) });
  const rgba = Array.from(pixels.word_colours(Uint16Array.of(word)));
  post({ type: "preview", id: message.id, word, form: word & 0x8000 ? "5-5-5" : "4-4-4", rgba });
}

// The container with every edit, as the library writes it.
function save_container(message) {
  const refused = refuse_damaged();
  if (refused) return post({ type: "failed", id: message.id, message: refused });
  const made = api.edit(state_ops());
  if (made.status !== 0) return post({ type: "failed", id: message.id, message: made.message || made.status_text });
  saved_step = top_step();
  post(Object.assign(edit_state(undefined), { type: "container", id: message.id, name: input_name, bytes: made.bytes }),
       [made.bytes.buffer]);
}

const handlers = { open, show, patch, png, zip, cancel, sheet, palette_file, webp, edit, undo, redo, preview, save_container, undo_limit };
self.onmessage = (event) => {
  ready.then(() => handlers[event.data.type](event.data)).catch((error) => {
    post({ type: "failed", what: "worker", id: event.data.id, message: String(error && error.message ? error.message : error) });
  });
};
