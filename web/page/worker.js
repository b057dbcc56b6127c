// The viewer's decoding, off the page's thread: opens the container, lists
// its sets, renders and encodes changes one at a time, and puts images into
// ZIPs. Messages in and out are plain objects; pixels travel as transferred
// buffers, and as bitmaps made here so the page only ever draws.
"use strict";

if (typeof create_mirabon === "undefined") importScripts("api.js", "fflate.js", "mirabon.js");

let api = null;
let input_name = "";
const ready = create_mirabon().then((m) => {
  api = mirabon_api(m);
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
  const texture = api.texture(listed.texture);
  if (texture.status !== 0) return failed(texture);
  if (!mirabon_fits_page(texture.width, texture.height))
    return { type: "failed", set, change, too_large: true, width: texture.width, height: texture.height,
             message: `This texture is ${texture.width} × ${texture.height}: the page shows textures of up to ` +
               `${MIRABON_MAX_PIXELS} pixels (8192 × 8192). The converter writes its PNG.` };
  const palette = api.palette(set, change);
  if (palette.status !== 0) return failed(palette);
  const shown = api.render(set, change, texture.width, texture.height);
  if (shown.status !== 0) return failed(shown);
  return { type: "shown", set, change, frame: listed.frame, width: texture.width, height: texture.height,
           bits: texture.bits, indexed: texture.indexed, palette: palette.rgba, rgba: shown.rgba,
           name: api.image_name(input_name, set, listed.frame) };
}

// The page draws a bitmap; the RGBA goes along for what it reads.
async function show(message) {
  const image = render(message.set, message.change, message.listed);
  image.id = message.id;
  if (image.type !== "shown") return post(image);
  const pixels = new Uint8ClampedArray(image.rgba.buffer, image.rgba.byteOffset, image.rgba.length);
  image.bitmap = await createImageBitmap(new ImageData(pixels, image.width, image.height), { premultiplyAlpha: "premultiply" });
  post(image, [image.rgba.buffer, image.bitmap]);
}

function png(message) {
  const encoded = api.png(message.set, message.change);
  if (encoded.status !== 0) return post({ type: "failed", what: "png", id: message.id, message: encoded.message });
  post({ type: "png", id: message.id, name: api.image_name(input_name, message.set, message.listed.frame), png: encoded.png },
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
        const encoded = api.png(set, change);
        if (encoded.status !== 0) {
          failure = encoded.message;
          break;
        }
        files[api.image_name(from, set, listed.frame)] = [encoded.png, { level: 0 }];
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

const handlers = { open, show, png, zip, cancel };
self.onmessage = (event) => {
  ready.then(() => handlers[event.data.type](event.data)).catch((error) => {
    post({ type: "failed", what: "worker", id: event.data.id, message: String(error && error.message ? error.message : error) });
  });
};
