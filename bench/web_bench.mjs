// Times monovert.html in each browser engine against a copy page (the
// browser's `cp`: the file read and its bytes offered back unchanged as a
// download), on 4096 x 4096 maps of each kind, alternately, each time from
// the file chosen to its download's link on the page; and the program's own
// run inside the page against the native program.  Each engine twice: in a
// browser kept open (warm: the page opened anew for each run), and in a new
// browser each run, the file picked 1.5 s after the page opened (fresh, as
// a person would, the first time).
//
//   node bench/web_bench.mjs [BUILD_WEB_DIR] [RUNS] [chromium|firefox|webkit ...] [--fresh | --warm]
//                            (defaults: build-web, 3, all three engines, warm and fresh)
//
// Needs `cmake --workflow --preset web` first (the page, and the native
// program and make_map in BUILD_WEB_DIR/host) and web/test's npm packages.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch } from '../web/test/engines.mjs';

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const modes = process.argv.includes('--fresh') ? [true] : process.argv.includes('--warm') ? [false] : [false, true];
const build = path.resolve(args[0] || 'build-web');
const runs = Number(args[1] || 3);
const engines = args.length > 2 ? args.slice(2) : ['chromium', 'firefox', 'webkit'];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'monovert-web-bench-'));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const copyPage = path.join(work, 'copy.html');
fs.writeFileSync(copyPage, `<!DOCTYPE html><meta charset="utf-8"><input id="files" type="file"><a id="out">-</a>
<script>
document.getElementById('files').addEventListener('change', async (event) => {
  const started = performance.now();
  const file = event.target.files[0];
  const bytes = await file.arrayBuffer();
  const link = document.getElementById('out');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'image/bmp' }));
  link.download = 'copy.bmp';
  window.readyMs = performance.now() - started;
});
</script>`);

const kinds = [['element map', []], ['enlarged', ['--enlarged']], ['JPEG-like', ['--jpeg-like']],
               ['all colours', ['--all-colours']]];
let browser = null, engine, fresh, seen = null; // seen: the engine's name and version

// Each page is given a moment after it loads, as a person takes to pick a
// file: monovert.html starts its Worker and compiles the program then.
const settle = () => new Promise((r) => setTimeout(r, fresh ? 1500 : 500));

// Opens `url` (in a new browser with --fresh), picks `file` once it has
// settled, and returns what `result` gives once `ready` is true.
async function timed(url, file, ready, result) {
  if (fresh) browser = await launch(engine, { downloads: work });
  try {
    await browser.open(url);
    if (!seen) seen = await version();
    await settle();
    await browser.upload('#files', [file]);
    for (const until = Date.now() + 120000; !(await browser.evaluate(ready));) {
      if (Date.now() > until) throw new Error('no result in 2 minutes');
      await new Promise((r) => setTimeout(r, 50));
    }
    return await browser.evaluate(result);
  } finally {
    if (fresh) await browser.close();
  }
}

const timeCopy = (file) => timed(pathToFileURL(copyPage).href, file, () => window.readyMs !== undefined,
                                 () => window.readyMs);
// (readyMs: from the file chosen to its grey map's link on the page.)
const timePage = (file) => timed(pathToFileURL(path.join(build, 'monovert.html')).href, file,
                                 () => maps.length === 1 && maps[0].readyMs !== undefined &&
                                       (maps[0].status !== 0 || maps[0].card.querySelector('a.download') !== null),
                                 () => ({ ready: maps[0].readyMs, run: maps[0].runMs, status: maps[0].status }));

function timeNative(file) {
  const started = process.hrtime.bigint();
  execFileSync(path.join(build, 'host', 'monovert'), [file, path.join(work, 'grey.bmp')], { stdio: 'ignore' });
  return Number(process.hrtime.bigint() - started) / 1e6;
}

// The engine's name and version, as the browser gives it.
const version = () => browser.evaluate(() => {
  const ua = navigator.userAgent;
  const m = ua.match(/Firefox\/([0-9]+)/) || ua.match(/Chrome\/([0-9]+)/) || ua.match(/AppleWebKit\/([0-9.]+)/);
  return /Firefox/.test(ua) ? `Firefox ESR ${m[1]}` : /Chrome/.test(ua) ? `Chromium ${m[1]}` : `WebKitGTK ${m ? m[1] : ''}`;
});

console.log(`medians of ${runs} runs; load average ${os.loadavg().map((l) => l.toFixed(1)).join(', ')} ` +
            `on ${os.cpus().length} cores\n`);
console.log('| map, 4096 × 4096 | engine | copy page | page: chosen to link | ratio (target 1.5) | ' +
            'program in the page | native program | ratio (target 4) |');
console.log('|---|---|---|---|---|---|---|---|');
const files = [];
try {
  for (const [name, flags] of kinds) {
    const file = path.join(work, `${name.replace(/ /g, '-')}.bmp`);
    const size = flags[0] === '--all-colours' ? [] : ['4096', '4096'];
    execFileSync(path.join(build, 'host', 'examples', 'make_map'), [...flags, ...size, file]);
    files.push([name, file]);
  }
  for (engine of engines) {
    for (fresh of modes) {
      if (!fresh) browser = await launch(engine, { downloads: work });
      seen = null;
      try {
        for (const [name, file] of files) {
          const copies = [], readies = [], inPage = [], natives = [], ratios = [];
          if (!fresh) await timePage(file); // once first: the browser's caches
          for (let r = 0; r < runs; r++) {
            const copy = await timeCopy(file);
            const mine = await timePage(file);
            if (mine.status !== 0) throw new Error(`status ${mine.status}`);
            copies.push(copy);
            readies.push(mine.ready);
            ratios.push(mine.ready / copy);
            inPage.push(mine.run);
            natives.push(timeNative(file));
          }
          const label = fresh ? `${seen}, new browser each run` : seen;
          const f = (v) => `${v.toFixed(0)} ms`;
          console.log(`| ${name} | ${label} | ${f(median(copies))} | ${f(median(readies))} | ` +
                      `${median(ratios).toFixed(2)} | ${f(median(inPage))} | ${f(median(natives))} | ` +
                      `${(median(inPage) / median(natives)).toFixed(2)} |`);
        }
      } finally {
        if (!fresh) await browser.close();
      }
    }
  }
  console.log(`\nload average at the end ${os.loadavg().map((l) => l.toFixed(1)).join(', ')}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
