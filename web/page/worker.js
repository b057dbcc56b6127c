// The viewer's decoding, off the page's thread: opens the container, lists
// its sets, renders and encodes changes one at a time, and puts every image
// into one ZIP. Messages in and out are plain objects; pixels travel as
// transferred buffers.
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

// The sets one message each, as they are read, then each set's first
// image as its thumbnail, yielding between them so that the page's own
// requests (the image it shows first) come in between; the first failure
// ends the reading, with what was read before it left standing. A newer
// container ends the thumbnails of an older one.
let generation = 0;
const yield_to_requests = () => new Promise((resolve) => setTimeout(resolve, 0));

async function open(message) {
  const mine = ++generation;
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
    post(Object.assign(image, { type: "thumbnail" }), [image.rgba.buffer]);
  }
  post({ type: "read" });
}

// One change: its texture's size and format, the palette in force, its
// pixels and the converter's name for its file.
function render(set, change, listed) {
  const failed = (r) => ({ type: "failed", set, change, message: r.message, status_text: r.status_text });
  const texture = api.texture(listed.texture);
  if (texture.status !== 0) return failed(texture);
  if (texture.width * texture.height > MIRABON_MAX_PIXELS)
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

function show(message) {
  const image = render(message.set, message.change, message.listed);
  image.id = message.id;
  post(image, image.rgba ? [image.rgba.buffer] : []);
}

function png(message) {
  const encoded = api.png(message.set, message.change);
  if (encoded.status !== 0) return post({ type: "failed", what: "png", id: message.id, message: encoded.message });
  post({ type: "png", id: message.id, name: api.image_name(input_name, message.set, message.listed.frame), png: encoded.png },
       [encoded.png.buffer]);
}

// Every image, in the converter's order and under its names, stored as
// they are (PNGs do not shrink again). Like the converter, the first
// failure ends it; the images before it are kept.
function zip(message) {
  const files = {};
  let failure = null;
  for (const [set, changes] of message.sets.entries()) {
    for (const [change, listed] of changes.entries()) {
      if (listed.texture < 0 || failure) continue;
      const encoded = api.png(set, change);
      if (encoded.status !== 0) failure = encoded.message;
      else files[api.image_name(input_name, set, listed.frame)] = [encoded.png, { level: 0 }];
    }
    post({ type: "progress", id: message.id, done: set + 1, of: message.sets.length });
  }
  const bytes = fflate.zipSync(files, { mtime: new Date(1980, 0, 1) });
  post({ type: "zip", id: message.id, zip: bytes, count: Object.keys(files).length, failure }, [bytes.buffer]);
}

const handlers = { open, show, png, zip };
self.onmessage = (event) => {
  ready.then(() => handlers[event.data.type](event.data)).catch((error) => {
    post({ type: "failed", what: "worker", id: event.data.id, message: String(error && error.message ? error.message : error) });
  });
};
