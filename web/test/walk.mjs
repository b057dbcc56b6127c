// The WebAssembly twin of bench/library_walk: every change of every set
// rendered and encoded, one at a time, from the container in memory.
//
// Usage: node walk.mjs MIRABON_JS INPUT ROUNDS
// Prints "round NS" per round and "images N", as library_walk does.
import fs from "node:fs";
import { load_module } from "./common.mjs";

const [mirabon_js, input, rounds] = process.argv.slice(2);
const api = await load_module(mirabon_js);
const bytes = fs.readFileSync(input);
let images = 0;
for (let round = 0; round < Number(rounds); ++round) {
  const start = process.hrtime.bigint();
  images = 0;
  if (api.open(bytes, 3).status !== 0) throw new Error("cannot open " + input);
  const info = api.info();
  for (let set = 0; set < info.sets; ++set) {
    api.changes(set).changes.forEach((change, k) => {
      if (change.texture < 0) return;
      const texture = api.texture(change.texture);
      const shown = api.render(set, k, texture.width, texture.height);
      const png = api.png(set, k);
      if (shown.status !== 0 || png.status !== 0) throw new Error(shown.message || png.message);
      ++images;
    });
  }
  console.log(`round ${process.hrtime.bigint() - start}`);
}
console.log(`images ${images}`);
