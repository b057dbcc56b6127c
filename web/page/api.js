// The library's calls as the viewer uses them, over a module made by
// mirabon.js: bytes in, plain objects and copied byte arrays out. Loaded by
// the worker and by the node tests alike.
"use strict";

// The largest image the page shows: 8192 x 8192 pixels (256 MiB of RGBA),
// so that the pixels, the texels and the PNG fit the wasm heap together.
const MIRABON_MAX_PIXELS = 8192 * 8192;
function mirabon_fits_page(width, height) {
  return width * height <= MIRABON_MAX_PIXELS;
}

function mirabon_api(m) {
  // Pointers above 2 GiB come back negative from an i32.
  const u = (pointer) => pointer >>> 0;
  const scratch = u(m._malloc(64));
  const words = (pointer, count) => Array.from(new Int32Array(m.HEAPU8.buffer, pointer, count));
  const text = (pointer) => m.UTF8ToString(u(pointer));
  const handle = u(m._mirabon_create());
  let data = 0, data_size = 0, data_version = 3;

  function message() {
    return text(m._mirabon_last_message(handle));
  }
  function result(status, fields) {
    return Object.assign({ status, message: message(), status_text: text(m._mirabon_status_string(status)) }, fields);
  }

  return {
    version: () => text(m._mirabon_version()),

    // Opens the container's bytes (copied into the heap), version 2 or 3.
    open(bytes, version) {
      m._mirabon_close(handle);
      if (data) m._free(data);
      data = u(m._malloc(Math.max(bytes.length, 1)));
      if (!data) return result(10, {});
      m.HEAPU8.set(bytes, data);
      data_size = bytes.length;
      data_version = version;
      return result(m._mirabon_open_memory(handle, data, bytes.length, version), {});
    },

    info() {
      const status = m._web_container_info(handle, scratch);
      const [version, palettes, textures, sets] = words(scratch, 4);
      return result(status, { version, palettes, textures, sets });
    },

    texture(texture) {
      const status = m._web_texture_info(handle, texture, scratch);
      const w = new Uint32Array(m.HEAPU8.buffer, scratch, 4);
      return result(status, { width: w[0], height: w[1], bits: w[2], indexed: w[3] === 1 });
    },

    // [{frame, palette, texture}] in frame order.
    changes(set) {
      let status = m._web_changes(handle, set, 0, 0, scratch);
      const count = new Uint32Array(m.HEAPU8.buffer, scratch, 1)[0];
      const list = [];
      if (status !== 0 || count === 0) return result(status, { changes: list });
      const out = u(m._malloc(count * 12));
      if (!out) return result(10, { changes: list });
      status = m._web_changes(handle, set, out, count, scratch);
      if (status === 0) {
        const w = new Int32Array(m.HEAPU8.buffer, out, count * 3);
        for (let i = 0; i < count; ++i) list.push({ frame: w[3 * i], palette: w[3 * i + 1], texture: w[3 * i + 2] });
      }
      m._free(out);
      return result(status, { changes: list });
    },

    // The palette in force at the change: entries * 4 bytes of RGBA.
    palette(set, change) {
      const out = u(m._malloc(1024));
      if (!out) return result(10, { rgba: new Uint8Array(0) });
      const status = m._mirabon_get_palette_rgba(handle, set, change, out, 1024, scratch);
      const entries = status === 0 ? new Uint32Array(m.HEAPU8.buffer, scratch, 1)[0] : 0;
      const rgba = m.HEAPU8.slice(out, out + entries * 4);
      m._free(out);
      return result(status, { rgba });
    },

    // The change's pixels; width and height from its texture.
    render(set, change, width, height) {
      const size = width * height * 4;
      const out = u(m._malloc(Math.max(size, 1)));
      if (!out) return result(10, { rgba: null });
      const status = m._mirabon_render_rgba(handle, set, change, out, size);
      const rgba = status === 0 ? m.HEAPU8.slice(out, out + size) : null;
      m._free(out);
      return result(status, { rgba });
    },

    // The change's palette indices (intensity values for grey textures).
    indices(set, change, width, height) {
      const size = width * height;
      const out = u(m._malloc(Math.max(size, 1)));
      if (!out) return result(10, { indices: null });
      const status = m._mirabon_render_indices(handle, set, change, out, size);
      const indices = status === 0 ? m.HEAPU8.slice(out, out + size) : null;
      m._free(out);
      return result(status, { indices });
    },

    // The palette file `mirabon-kit extract --palettes` writes: format 0
    // GIMP's .gpl, 1 the AARRGGBB list; {name, text} or null.
    palette_file(format, input_name, palette, rgba) {
      const length = m.lengthBytesUTF8(input_name) + 1;
      const path = u(m._malloc(length));
      const colours = u(m._malloc(Math.max(rgba.length, 1)));
      m.stringToUTF8(input_name, path, length);
      m.HEAPU8.set(rgba, colours);
      let file = null;
      if (m._web_palette_file(format, path, palette, colours, rgba.length / 4, scratch)) {
        const [name, name_size, text, size] = Array.from(new Uint32Array(m.HEAPU8.buffer, scratch, 4));
        file = { name: m.UTF8ToString(name, name_size), text: m.HEAPU8.slice(text, text + size) };
        m._free(name);
        m._free(text);
      }
      m._free(colours);
      m._free(path);
      return file;
    },

    // The set as `mirabon-kit animate --fps FPS` writes it: {outcome, webp};
    // outcome 0 made, 1 a damaged image, 2 too large for WebP, 3 the
    // encoder failed, 4 no image, 5 unreadable.
    animate(input_name, set, fps) {
      const length = m.lengthBytesUTF8(input_name) + 1;
      const path = u(m._malloc(length));
      m.stringToUTF8(input_name, path, length);
      const outcome = m._web_animate(data, data_size, path, data_version, set, fps, scratch);
      let webp = null;
      if (outcome === 0) {
        const [bytes, size] = Array.from(new Uint32Array(m.HEAPU8.buffer, scratch, 2));
        webp = m.HEAPU8.slice(bytes, bytes + size);
        m._free(bytes);
      }
      m._free(path);
      return { outcome, webp };
    },

    // An edit of the open container built from `ops` in order, written to
    // memory: {status, message, bytes}. Each op is {kind: "palette",
    // palette, rgba, nearest}, {kind: "values", palette, values} (16-bit
    // words), {kind: "indices", set, change, indices} or
    // {kind: "png", set, change, png, nearest}; the first refused one ends
    // it, its words in the message and its place in `failed_at`.
    edit(ops) {
      const begun = m._mirabon_edit_begin(handle, scratch);
      if (begun !== 0) return result(begun, { bytes: null, failed_at: -1 });
      const edit = new Uint32Array(m.HEAPU8.buffer, scratch, 1)[0];
      const edit_result = (status, fields) => Object.assign({ status, message: text(m._mirabon_edit_message(edit)),
        status_text: text(m._mirabon_status_string(status)) }, fields);
      const copy = (bytes) => {
        const at = u(m._malloc(Math.max(bytes.length, 1)));
        if (at) m.HEAPU8.set(bytes, at);
        return at;
      };
      let outcome = null;
      for (const [k, op] of ops.entries()) {
        const bytes = op.kind === "palette" ? op.rgba : op.kind === "indices" ? op.indices
          : op.kind === "values" ? new Uint8Array(op.values.buffer, op.values.byteOffset, op.values.byteLength) : op.png;
        const at = copy(bytes);
        if (!at) {
          outcome = edit_result(10, { bytes: null, failed_at: k });
          break;
        }
        const flags = op.nearest ? 1 : 0;
        const status = op.kind === "palette" ? m._mirabon_edit_set_palette_rgba(edit, op.palette, at, bytes.length / 4, flags)
          : op.kind === "values" ? m._mirabon_edit_set_palette_values(edit, op.palette, at, op.values.length)
          : op.kind === "indices" ? m._mirabon_edit_put_indices(edit, op.set, op.change, at, bytes.length)
          : m._mirabon_edit_put_png(edit, op.set, op.change, at, bytes.length, flags);
        m._free(at);
        if (status !== 0) {
          outcome = edit_result(status, { bytes: null, failed_at: k });
          break;
        }
      }
      if (!outcome) {
        const status = m._mirabon_edit_write_memory(edit, scratch, scratch + 4);
        const [at, size] = Array.from(new Uint32Array(m.HEAPU8.buffer, scratch, 2));
        outcome = edit_result(status, { bytes: status === 0 ? m.HEAPU8.slice(at, at + size) : null, failed_at: -1 });
        if (status === 0) m._mirabon_free(at);
      }
      m._mirabon_edit_free(edit);
      return outcome;
    },

    // The change's palette as its stored 16-bit words (b0 << 8 | b1).
    palette_values(set, change) {
      const out = u(m._malloc(512));
      if (!out) return result(10, { values: new Uint16Array(0) });
      const status = m._mirabon_get_palette_values(handle, set, change, out, 256, scratch);
      const entries = status === 0 ? new Uint32Array(m.HEAPU8.buffer, scratch, 1)[0] : 0;
      const values = new Uint16Array(m.HEAPU8.buffer.slice(out, out + entries * 2));
      m._free(out);
      return result(status, { values });
    },

    // The PNG file the converter writes for the change.
    png(set, change) {
      const status = m._mirabon_encode_png(handle, set, change, scratch, scratch + 4);
      const [png, size] = Array.from(new Uint32Array(m.HEAPU8.buffer, scratch, 2));
      const bytes = status === 0 ? m.HEAPU8.slice(png, png + size) : null;
      m._mirabon_free(png);
      return result(status, { png: bytes });
    },

    // The converter's file name for the input's name, set and frame.
    image_name(input_name, set, frame) {
      const length = m.lengthBytesUTF8(input_name) + 1;
      const path = u(m._malloc(length));
      m.stringToUTF8(input_name, path, length);
      const size = m._mirabon_image_name(path, set, frame, 0, 0) + 1;
      const out = u(m._malloc(size));
      m._mirabon_image_name(path, set, frame, out, size);
      const name = text(out);
      m._free(out);
      m._free(path);
      return name;
    },
  };
}

// The page's per-texel work in the module (web/module.cpp): bytes copied
// into the heap and the answer copied out, so no view outlives a growth.
function mirabon_pixels(m) {
  const u = (pointer) => pointer >>> 0;
  const put = (bytes) => {
    const at = u(m._malloc(Math.max(bytes.length, 1)));
    if (at) m.HEAPU8.set(bytes, at);
    return at;
  };
  const zeroed = (size) => {
    const at = u(m._malloc(Math.max(size, 1)));
    if (at) m.HEAPU8.fill(0, at, at + size);
    return at;
  };
  return {
    // The word `rgba` is stored as, or -1 when no word holds it.
    colour_word(rgba, nearest) {
      const at = put(Uint8Array.from(rgba));
      const word = at ? m._web_colour_word(at, nearest ? 1 : 0) : -1;
      m._free(at);
      return word;
    },
    // What 16-bit words show, as R, G, B, A.
    word_colours(words) {
      const at = put(new Uint8Array(words.buffer, words.byteOffset, words.byteLength)), out = zeroed(words.length * 4);
      if (!at || !out) throw new Error("out of memory");
      m._web_word_colours(at, words.length, out);
      const rgba = m.HEAPU8.slice(out, out + words.length * 4);
      m._free(at);
      m._free(out);
      return rgba;
    },
    // The texels' colours from a table of R, G, B, A.
    look_up(indices, table) {
      const at = put(indices), colours = put(table), out = u(m._malloc(Math.max(indices.length * 4, 1)));
      if (!at || !colours || !out) throw new Error("out of memory");
      m._web_look_up(at, indices.length, colours, table.length / 4, out);
      const rgba = m.HEAPU8.slice(out, out + indices.length * 4);
      m._free(at);
      m._free(colours);
      m._free(out);
      return rgba;
    },
    // used[v] is 1 where a texel holds v.
    used(indices) {
      const at = put(indices), out = zeroed(256);
      if (!at || !out) throw new Error("out of memory");
      m._web_used(at, indices.length, out);
      const used = m.HEAPU8.slice(out, out + 256);
      m._free(at);
      m._free(out);
      return used;
    },
    // What a fill of `indices` from (x, y) with `to` changes, the texels
    // left as they are: {changed, mask, from, box: [left, top, right, bottom]}.
    fill(indices, width, height, x, y, to) {
      const mask_size = Math.ceil(indices.length / 8);
      const at = put(indices), mask = zeroed(mask_size + 20);
      if (!at || !mask) throw new Error("out of memory");
      const from = indices[y * width + x];
      const box_at = mask + Math.ceil(mask_size / 4) * 4;
      const changed = m._web_fill(at, width, height, x, y, to, mask, box_at) >>> 0;
      if (changed === 0xffffffff) throw new Error("out of memory");
      const bits = m.HEAPU8.slice(mask, mask + mask_size);
      const box = Array.from(new Uint32Array(m.HEAPU8.buffer, box_at, 4));
      m._free(at);
      m._free(mask);
      return { changed, mask: bits, from, box };
    },
    // The texels whose bit the mask has take `value`, in place.
    set_masked(indices, mask, value) {
      const at = put(indices), bits = put(mask);
      if (!at || !bits) throw new Error("out of memory");
      m._web_set_masked(at, indices.length, bits, value);
      indices.set(m.HEAPU8.subarray(at, at + indices.length));
      m._free(at);
      m._free(bits);
    },
    // A palette file as the kit reads it: {rgba, has_alpha} or {message}.
    read_palette(format, bytes, expected) {
      const at = put(bytes), out = zeroed(expected * 4 + 8), text = zeroed(256);
      if (!at || !out || !text) throw new Error("out of memory");
      const ok = m._web_read_palette(format, at, bytes.length, expected, out, out + expected * 4, text, 256);
      const answer = ok ? { rgba: m.HEAPU8.slice(out, out + expected * 4), has_alpha: m.HEAPU8[out + expected * 4] === 1 }
                        : { message: m.UTF8ToString(text) };
      m._free(at);
      m._free(out);
      m._free(text);
      return answer;
    },
  };
}

// The version as the converter takes it from the name: ".gfo2" or ".gfo3"
// after the last '.', else 0 (the caller chooses; the converter's choice is 3).
function mirabon_version_of_name(name) {
  const dot = name.lastIndexOf(".");
  const ext = dot < 0 ? "" : name.slice(dot);
  return ext === ".gfo2" ? 2 : ext === ".gfo3" ? 3 : 0;
}

if (typeof module !== "undefined") module.exports = { mirabon_api, mirabon_pixels, mirabon_version_of_name, mirabon_fits_page, MIRABON_MAX_PIXELS };
