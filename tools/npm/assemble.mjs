// Assembles component (and core module) text into binaries for the tests:
//   node assemble.mjs DIR     turns every DIR/*.wat into DIR/*.wasm, or
//                             DIR/*.err holding the assembler's message.
// One process for a whole batch: starting node per component would cost
// more than all the assembling.
import { parse } from '@bytecodealliance/jco-transpile/wasm-tools';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
for (const name of readdirSync(dir).filter((n) => n.endsWith('.wat')).sort()) {
  const base = join(dir, name.slice(0, -4));
  try {
    const bytes = await parse(readFileSync(join(dir, name), 'utf8'));
    writeFileSync(base + '.wasm', bytes);
  } catch (e) {
    writeFileSync(base + '.err', String(e && e.message ? e.message : e));
  }
}
