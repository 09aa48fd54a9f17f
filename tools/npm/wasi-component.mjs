// Makes a WASI 0.2 component of a core module built for the first WASI
// interface (wasm32-wasi) with the adapter the npm tools ship:
//   node wasi-component.mjs command|reactor CORE.wasm OUT.wasm [WORLD.wit WORLD]
// A reactor exporting functions of its own names its world, which is
// embedded first.
import { componentEmbed, componentNew } from '@bytecodealliance/jco-transpile/wasm-tools';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const [kind, core, out, wit, world] = process.argv.slice(2);
const adapter = readFileSync(fileURLToPath(new URL(`./node_modules/@bytecodealliance/jco/lib/wasi_snapshot_preview1.${kind}.wasm`, import.meta.url)));
let binary = readFileSync(core);
if (wit) binary = await componentEmbed({ binary, witSource: readFileSync(wit, 'utf8'), world });
writeFileSync(out, await componentNew(binary, [['wasi_snapshot_preview1', adapter]]));
