// Makes the self-contained page: the template with the page's script, and
// the Worker's script inside it: the WebAssembly (base64), the module's
// script, the Worker's own code.  The Worker's script is itself base64, so
// that no byte of it can end the <script> element early.
//
//   node assemble.mjs page.html page.js worker.js monovert.js monovert.wasm OUT.html
import fs from 'node:fs';

const [template, page, worker, module, wasm, out] = process.argv.slice(2);
const read = (f) => fs.readFileSync(f, 'utf8');
const workerSource = `const WASM_BASE64 = '${fs.readFileSync(wasm).toString('base64')}';\n` +
  read(module) + '\n' + read(worker);
if (/<\/script/i.test(read(page))) throw new Error('page.js must not hold </script');
const html = read(template)
  .replace('/*WORKER_BASE64*/', () => Buffer.from(workerSource, 'utf8').toString('base64'))
  .replace('/*PAGE_SCRIPT*/', () => read(page));
fs.writeFileSync(out, html);
