// Makes a component of a core module built against a world:
//   node componentize.mjs CORE.wasm WORLD.wit WORLD OUT.wasm
// (the world's type information is embedded, then the component made).
import { componentEmbed, componentNew } from '@bytecodealliance/jco-transpile/wasm-tools';
import { readFileSync, writeFileSync } from 'node:fs';

const [core, wit, world, out] = process.argv.slice(2);
const embedded = await componentEmbed({ binary: readFileSync(core), witSource: readFileSync(wit, 'utf8'), world });
writeFileSync(out, await componentNew(embedded));
