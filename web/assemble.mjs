// Makes the self-contained page: the template with the page's script, and
// the Worker's script inside it: the WebAssembly (base64), the module's
// script, the Worker's own code.  Both scripts end with base64.js, the one
// function that takes their base64 apart (a declaration: there from the
// script's start, and under the page's 'use strict').  The Worker's script
// is itself base64, so that no byte of it can end the <script> element
// early.
//
// The project's version (CMakeLists.txt's project()) goes into the page's footer.
//
//   node assemble.mjs page.html base64.js page.js worker.js monovert.js monovert.wasm VERSION OUT.html
import fs from 'node:fs';

const [template, base64, page, worker, module, wasm, version, out] = process.argv.slice(2);
const read = (f) => fs.readFileSync(f, 'utf8');
const workerSource = `const WASM_BASE64 = '${fs.readFileSync(wasm).toString('base64')}';\n` +
  read(module) + '\n' + read(worker) + '\n' + read(base64);
const pageSource = read(page) + '\n' + read(base64);
if (/<\/script/i.test(pageSource)) throw new Error('the page\'s script must not hold </script');
const html = read(template)
  .replace('/*WORKER_BASE64*/', () => Buffer.from(workerSource, 'utf8').toString('base64'))
  .replace('/*PAGE_SCRIPT*/', () => pageSource)
  .replace('/*VERSION*/', () => version);
fs.writeFileSync(out, html);
