// Writes every component of the component model's reference suite as a
// binary, for the fuzz target's seed corpus:
//   node suite-components.mjs SUITE_DIR OUT_DIR
// Each script's components (the top-level ones and those inside assertions,
// valid or not) are taken as they stand: binary forms byte for byte, text
// forms through the assembler. Text the assembler refuses gives no seed.
import { parse } from '@bytecodealliance/jco-transpile/wasm-tools';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const [suite, out] = process.argv.slice(2);

// The s-expressions of a script: lists with their source range, atoms with
// their text (strings decoded to bytes).
function parseScript(src) {
  let i = 0;
  const skip = () => {
    for (;;) {
      if (i >= src.length) return;
      const c = src[i];
      if (/\s/.test(c)) i++;
      else if (src.startsWith(';;', i)) { while (i < src.length && src[i] !== '\n') i++; }
      else if (src.startsWith('(;', i)) {
        let depth = 0;
        do {
          if (src.startsWith('(;', i)) { depth++; i += 2; }
          else if (src.startsWith(';)', i)) { depth--; i += 2; }
          else i++;
        } while (depth > 0 && i < src.length);
      } else return;
    }
  };
  const expr = () => {
    if (src[i] === '(') {
      const node = { list: [], begin: i++ };
      for (;;) {
        skip();
        if (i >= src.length) break;
        if (src[i] === ')') { i++; break; }
        node.list.push(expr());
      }
      node.end = i;
      return node;
    }
    if (src[i] === '"') {
      const bytes = [];
      i++;
      while (i < src.length && src[i] !== '"') {
        const c = src[i++];
        if (c !== '\\') { bytes.push(...Buffer.from(c, 'utf8')); continue; }
        const n = src[i++];
        const simple = { n: 10, t: 9, r: 13, '\\': 92, '"': 34, "'": 39 };
        if (n in simple) bytes.push(simple[n]);
        else if (n === 'u') {
          const close = src.indexOf('}', i);
          const cp = parseInt(src.slice(i + 1, close).replaceAll('_', ''), 16);
          bytes.push(...Buffer.from(String.fromCodePoint(cp), 'utf8'));
          i = close + 1;
        } else { bytes.push(parseInt(n + src[i++], 16)); }
      }
      i++;
      return { atom: Buffer.from(bytes), quoted: true };
    }
    const start = i;
    while (i < src.length && !/[\s()]/.test(src[i])) i++;
    return { atom: src.slice(start, i) };
  };
  const forms = [];
  for (;;) {
    skip();
    if (i >= src.length) return forms;
    forms.push(expr());
  }
}

function collect(node, src, found) {
  if (!node.list) return;
  const head = node.list[0];
  if (!head || head.atom !== 'component') {
    for (const child of node.list) collect(child, src, found);
    return;
  }
  let k = 1;
  const word = (n) => n && !n.quoted && typeof n.atom === 'string' ? n.atom : undefined;
  if (word(node.list[k]) === 'instance') return;
  if (word(node.list[k]) === 'definition') k++;
  if (word(node.list[k])?.startsWith('$')) k++;
  if (word(node.list[k]) === 'binary') {
    found.push({ bytes: Buffer.concat(node.list.slice(k + 1).map((n) => n.atom)) });
  } else if (word(node.list[k]) === 'quote') {
    found.push({ text: '(component ' + node.list.slice(k + 1).map((n) => n.atom.toString('utf8')).join(' ') + ')' });
  } else {
    found.push({ text: src.slice(node.begin, node.end).replace(/^\(component\s+definition/, '(component') });
  }
}

let written = 0;
for (const folder of readdirSync(suite).sort()) {
  const dir = join(suite, folder);
  if (!statSync(dir).isDirectory()) continue;
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.wast')).sort()) {
    const src = readFileSync(join(dir, name), 'utf8');
    const found = [];
    for (const form of parseScript(src)) collect(form, src, found);
    let n = 0;
    for (const f of found) {
      let bytes = f.bytes;
      if (!bytes) {
        try { bytes = await parse(f.text); } catch { continue; }
      }
      // Large inputs slow every mutation; the suite's components are small.
      if (bytes.length >= 64 * 1024) continue;
      writeFileSync(join(out, `${folder}-${basename(name, '.wast')}.${n++}.wasm`), bytes);
      written++;
    }
  }
}
console.log(`${written} components`);
