// What the viewer's node tests share: the module, the native helpers and
// the reading of the native reference.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(import.meta.url);
export const { mirabon_api, mirabon_version_of_name } = require("../page/api.js");

export async function load_module(mirabon_js) {
  const create = require(path.resolve(mirabon_js));
  return mirabon_api(await create());
}

// The native converter's files for INPUT, run in a folder of its own as a
// user runs it: name -> bytes, and its status and error text.
export function convert_natively(mirabon, input, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const name = path.basename(input);
  fs.copyFileSync(input, path.join(dir, name));
  let status = 0, stderr = "";
  try {
    execFileSync(mirabon, [name], { cwd: dir, stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, MIRABON_JOBS: "1" } });
  } catch (e) {
    status = e.status;
    stderr = e.stderr.toString();
  }
  const files = new Map();
  for (const f of fs.readdirSync(dir).sort())
    if (f.endsWith(".png")) files.set(f, fs.readFileSync(path.join(dir, f)));
  return { status, stderr, files };
}

// web_reference's records (see web/test/reference.cpp).
export function read_reference(tool, input, version, out) {
  execFileSync(tool, [input, String(version), out]);
  const b = fs.readFileSync(out);
  const records = [];
  for (let at = 0; at < b.length; ) {
    const w = (i) => b.readUInt32LE(at + 4 * i);
    const r = { set: w(0), change: w(1), status: w(2), width: w(3), height: w(4) };
    const length = w(5), entries = w(6);
    at += 28;
    r.message = b.subarray(at, at + length).toString();
    at += length;
    r.palette = b.subarray(at, at + entries * 4);
    at += entries * 4;
    const size = r.status === 0 ? r.width * r.height * 4 : 0;
    r.rgba = b.subarray(at, at + size);
    at += size;
    records.push(r);
  }
  return records;
}

export function same_bytes(a, b) {
  return a !== null && b !== null && a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}
