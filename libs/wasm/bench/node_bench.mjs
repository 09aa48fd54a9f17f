// Times the export `run` of each given module in node's WebAssembly engine,
// the same way wasm_bench times it in ours: one warm-up call, then the best
// of N calls. Prints "name<TAB>seconds<TAB>result" per module.
//
//   node node_bench.mjs [--repeat N] [--optimizing] kernel.wasm...
//
// --optimizing compiles every function with node's optimizing compiler
// before its first call. By default node starts each function in its
// baseline tier and replaces it only once hot, and only on a later call: a
// long-running call of a big program may never leave the baseline tier
// within a few calls, so its figure says little about the optimizing tier.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { setFlagsFromString } from 'node:v8';

let repeat = 5;
const files = [];
for (let i = 2; i < process.argv.length; ++i) {
  if (process.argv[i] === '--repeat') {
    repeat = Number(process.argv[++i]);
  } else if (process.argv[i] === '--optimizing') {
    setFlagsFromString('--no-liftoff');
  } else {
    files.push(process.argv[i]);
  }
}

for (const file of files) {
  const { instance } = await WebAssembly.instantiate(readFileSync(file), {});
  const run = instance.exports.run;
  let result = run() >>> 0;
  let best = Infinity;
  for (let i = 0; i < repeat; ++i) {
    const start = process.hrtime.bigint();
    result = run() >>> 0;
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(`${basename(file, '.wasm')}\t${best.toFixed(6)}\t${result}`);
}
