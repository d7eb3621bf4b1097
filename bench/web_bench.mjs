// Times monovert.html in each browser engine against a copy page (the
// browser's `cp`: each file read and its bytes offered back unchanged as a
// download, in turn), alternately, each time from the pick to the last
// download's link on the page: a session of 20 element maps of
// 1024 x 1024 picked at once, and 4096 x 4096 maps of each kind, each
// alone (target 1.5 times the copy page; each row says whether it is met,
// with the cores the browsers had and the load); and the program's own
// run inside the page (from bytes to grey bytes: the time its Worker spent
// reading the file taken off) against the native program.  Each engine twice: in a
// browser kept open (warm: the page opened anew for each run), and in a new
// browser each run, the file picked 1.5 s after the page opened (fresh, as
// a person would, the first time).
//
// Then the same maps as PNG and TIFF (8-bit RGB, libpng's defaults; LZW
// in libtiff's default strips), each converted into a grey PNG or TIFF by
// the page, alternately with the floor page: bench/codec_floor.cpp, the
// libraries' own read-and-write loop, compiled as the page's program is
// and linked to the page's libpng and libtiff (BUILD_WEB_DIR/bench/
// codec_floor.js), run in a small page that takes the picked file's bytes
// into its memory files, runs the loop and offers the grey bytes back as a
// download; both timed from the file chosen to the link, and both grey
// maps' CRC-32 compared (the same bytes).  The PNG and TIFF inputs are made
// by the same floor under Node (--rgb).
//
//   node bench/web_bench.mjs [BUILD_WEB_DIR] [RUNS] [chromium|firefox|webkit ...] [--fresh | --warm]
//                            [--formats=session,bmp,png,tif] [--kinds=element,enlarged,jpeg,all]
//                            [--size=SIDE] [--cpus=LIST] [--marks]
//   (defaults: build-web, 3, all three engines, warm and fresh, the
//   session and all three formats, every kind, PNG and TIFF maps of
//   4096 x 4096 (the all-colours map is 4096 x 4096 whatever the size),
//   the browsers on every processor; --cpus=0,1 runs them on those only,
//   as on a machine of 2 cores; --marks prints where each map's time
//   went, from the page's marks, monovert.html#marks)
//
// Needs the page and the native program and make_map in BUILD_WEB_DIR/host
// (`cmake --workflow --preset web`), the floor for the PNG and TIFF rows
// (`cmake --preset web -DMONOVERT_BENCH=ON && cmake --build build-web
// --target codec_floor`), and web/test's npm packages.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch } from '../web/test/engines.mjs';

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const modes = process.argv.includes('--fresh') ? [true] : process.argv.includes('--warm') ? [false] : [false, true];
const build = path.resolve(args[0] || 'build-web');
const runs = Number(args[1] || 3);
const engines = args.length > 2 ? args.slice(2) : ['chromium', 'firefox', 'webkit'];
const option = (name, otherwise) => {
  const given = process.argv.find((a) => a.startsWith(`--${name}=`));
  return given ? given.slice(name.length + 3) : otherwise;
};
const formats = option('formats', 'session,bmp,png,tif').split(',');
const side = option('size', '4096');
// The processors the browsers run on (taskset's list: "0,1" for a machine
// of 2 cores), or all of them.
const cpus = option('cpus', null);
const cores = cpus ? execFileSync('taskset', ['-c', cpus, 'nproc'], { encoding: 'utf8' }).trim() : String(os.cpus().length);
// With --marks, where the session's time goes, from the page's marks.
const marking = process.argv.includes('--marks');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'monovert-web-bench-'));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// (Each file picked read in turn, and its link made, as the page converts them in turn.)
const copyPage = path.join(work, 'copy.html');
fs.writeFileSync(copyPage, `<!DOCTYPE html><meta charset="utf-8"><input id="files" type="file" multiple><p id="links"></p>
<script>
document.getElementById('files').addEventListener('change', async (event) => {
  const started = performance.now();
  for (const [k, file] of [...event.target.files].entries()) {
    const bytes = await file.arrayBuffer();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([bytes], { type: 'image/bmp' }));
    link.download = 'copy-' + k + '.bmp';
    link.textContent = file.name;
    document.getElementById('links').append(link);
  }
  window.readyMs = performance.now() - started;
});
</script>`);

// The floor page: as monovert.html runs its program, the floor runs in a
// Worker made from the page's own text, its module made while the page
// waits; on the pick the page reads the file and hands its bytes over
// (transferred), the Worker puts them into its memory file, runs the loop
// and hands the grey bytes back, and the page offers them as a download.
// The grey map's CRC-32 (after the time is taken) is compared with the
// page's.
const floorScript = path.join(build, 'bench', 'codec_floor.js');
const floorPage = path.join(work, 'floor.html');
const floorWorker = `
const made = createFloor({ print() {}, printErr() {} });
onmessage = async ({ data: { bytes, ext } }) => {
  const floor = await made;
  floor.FS.writeFile('in' + ext, new Uint8Array(bytes), { canOwn: true }); // (the bytes themselves, not a copy)
  const run = performance.now();
  const status = floor.callMain(['in' + ext, 'out' + ext]);
  const runMs = performance.now() - run;
  const grey = status === 0 ? floor.FS.readFile('out' + ext) : new Uint8Array(0);
  postMessage({ status, runMs, grey }, [grey.buffer]);
};`;
const floorMain = `
const worker = new Worker(URL.createObjectURL(new Blob([document.getElementById('floor').textContent],
                                                        { type: 'text/javascript' })));
let started;
document.getElementById('files').addEventListener('change', async (event) => {
  started = performance.now();
  const file = event.target.files[0];
  const bytes = await file.arrayBuffer();
  const ext = /\\.png$/i.test(file.name) ? '.png' : '.tif';
  worker.postMessage({ bytes, ext }, [bytes]);
});
worker.onmessage = ({ data: { status, runMs, grey } }) => {
  const ext = grey[0] === 0x89 ? '.png' : '.tif';
  const link = document.getElementById('out');
  link.href = URL.createObjectURL(new Blob([grey], { type: ext === '.png' ? 'image/png' : 'image/tiff' }));
  link.download = 'floor' + ext;
  window.readyMs = performance.now() - started;
  window.runMs = runMs;
  window.floorStatus = status;
  const table = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  let crc = 0xffffffff;
  for (let i = 0; i < grey.length; i++) crc = table[(crc ^ grey[i]) & 0xff] ^ (crc >>> 8);
  window.crc = (crc ^ 0xffffffff) >>> 0;
};`;
// (The floor's script holds no "</script" nor "<!--" that would end its element early.)
const floorText = () => fs.readFileSync(floorScript, 'utf8') + floorWorker;
const writeFloorPage = () => fs.writeFileSync(floorPage, '<!DOCTYPE html><meta charset="utf-8"><input id="files" type="file">' +
  '<a id="out">-</a>\n<script id="floor" type="text/plain">' + floorText() + '</script>\n<script>' + floorMain +
  '</script>\n');

// (--kinds=element,enlarged,... picks some: a name's first word.)
const kinds = [['element map', []], ['enlarged', ['--enlarged']], ['JPEG-like', ['--jpeg-like']],
               ['all colours', ['--all-colours']]]
  .filter(([name]) => !option('kinds', null) || option('kinds').split(',').includes(name.split(/[ -]/)[0].toLowerCase()));
let browser = null, engine, fresh, seen = null; // seen: the engine's name and version

// Each page is given a moment after it loads, as a person takes to pick a
// file: monovert.html starts its Worker and compiles the program then.
const settle = () => new Promise((r) => setTimeout(r, fresh ? 1500 : 500));

// The floor, under Node: `codec_floor ARGS...` with the files named in
// `files` ([name, path]) put into its memory files first, and those in
// `out` taken out after.
async function floorRun(args, files, out) {
  const createFloor = createRequire(import.meta.url)(floorScript);
  const floor = await createFloor({
    print() {}, printErr: (t) => process.stderr.write(`${t}\n`),
    quit(status, thrown) { throw thrown; }, // (Node's own exit otherwise: the bench's end)
  });
  for (const [name, file] of files) floor.FS.writeFile(name, fs.readFileSync(file), { canOwn: true });
  const status = floor.callMain(args);
  if (status !== 0) throw new Error(`codec_floor ${args.join(' ')}: status ${status}`);
  for (const [name, file] of out) fs.writeFileSync(file, floor.FS.readFile(name));
}

// Opens `url` (in a new browser with --fresh), picks `files` (a file or
// several) once it has settled, and returns what `result` gives once
// `ready` is true.  The moment of the pick, in the page's `picked`: the
// change event, as the document sees it first (before the page's own
// listener on the input).
async function timed(url, files, ready, result, count = 1) {
  if (fresh) browser = await launch(engine, { downloads: work, cpus });
  try {
    await browser.open(url);
    if (!seen) seen = await version();
    await settle();
    await browser.evaluate(() => {
      document.addEventListener('change', () => { window.picked = performance.now(); }, { capture: true, once: true });
    });
    await browser.upload('#files', [files].flat());
    for (const until = Date.now() + 300000; !(await browser.evaluate(ready, count, marking));) {
      if (Date.now() > until) throw new Error('no result in 5 minutes');
      await new Promise((r) => setTimeout(r, 50));
    }
    return await browser.evaluate(result);
  } finally {
    if (fresh) await browser.close();
  }
}

const timeCopy = (files) => timed(pathToFileURL(copyPage).href, files, () => window.readyMs !== undefined,
                                  () => window.readyMs);
// From the pick to the last grey map's link on the page (a map's readyMs
// counts from its conversion's start), and the first map's run; with
// --marks, the page's marks of each map's steps too (once every map's
// transcript is shown: the steps after the link as well).
const timePage = (files) => timed(pathToFileURL(path.join(build, 'monovert.html')).href + (marking ? '#marks' : ''),
  files, (n, marking) => maps.length === n && maps.every((m) => m.readyMs !== undefined &&
    (m.status !== 0 || m.card.querySelector('a.download') !== null) && (!marking || m.state === 'done')),
  () => ({ ready: Math.max(...maps.map((m) => m.started + m.readyMs)) - window.picked, run: maps[0].runMs,
           read: maps[0].readMs || 0, status: Math.max(...maps.map((m) => m.status)), crc: maps[0].crc,
           marks: typeof marks === 'undefined' ? [] : marks }), [files].flat().length);
const timeFloor = (file) => timed(pathToFileURL(floorPage).href, file, () => window.crc !== undefined,
                                  () => ({ ready: window.readyMs, run: window.runMs, status: window.floorStatus,
                                           crc: window.crc }));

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

const load = () => os.loadavg().map((l) => l.toFixed(1)).join(', ');
const f = (v) => `${v.toFixed(0)} ms`;
console.log(`medians of ${runs} runs; load average ${load()} on ${os.cpus().length} cores; ` +
            `the browsers on ${cores} of them${cpus ? ` (${cpus})` : ''}\n`);
// Whether a ratio is within its target, and the cores and load it was met or missed at.
const met = (ratio, target) => `${ratio <= target ? 'met' : 'NOT met'} (${cores} cores, load ${os.loadavg()[0].toFixed(1)})`;

// Each engine, warm then fresh (as asked); `measure(label)` once for each.
async function eachEngine(measure) {
  for (engine of engines) {
    for (fresh of modes) {
      if (!fresh) browser = await launch(engine, { downloads: work, cpus });
      seen = null;
      try {
        await measure(() => (fresh ? `${seen}, new browser each run` : seen));
      } finally {
        if (!fresh) await browser.close();
      }
    }
  }
}

// Where a session's time went, from the page's marks (see page.js): each
// step of a map, from the step before it, the median over the maps but the
// first (whose steps wait for the page's start), and the first's; then the
// moments of the page's own steps, from the pick.
const order = ['start', 'sent', 'received', 'instance', 'run', 'ran', 'posting', 'answered', 'blob', 'kept', 'link',
               'english', 'transcript', 'picture'];
function printSteps(runsMarks) {
  for (const [label, marks] of runsMarks) {
    const picked = marks.find(([step]) => step === 'picked')[2];
    const byMap = new Map();
    const ids = [...new Set(marks.map(([, id]) => id).filter((id) => id >= 0))].sort((a, b) => a - b);
    for (const [step, id, at] of marks) {
      if (id < 0) continue;
      if (!byMap.has(id)) byMap.set(id, Object.assign(new Map(), { id }));
      if (!byMap.get(id).has(step)) byMap.get(id).set(step, at);
    }
    const interval = (map, k) => {
      const at = map.get(order[k]);
      if (at === undefined) return undefined;
      for (let j = k - 1; j >= 0; j--) if (map.has(order[j])) return at - map.get(order[j]);
      // (A map's start, from the answer of the map before it.)
      const before = byMap.get(ids[ids.indexOf(map.id) - 1]);
      return at - (before ? before.get('answered') : picked);
    };
    const cells = order.map((step, k) => {
      const later = ids.slice(1).map((id) => interval(byMap.get(id), k)).filter((v) => v !== undefined);
      const first = interval(byMap.get(ids[0]), k);
      return `${step} ${later.length ? median(later).toFixed(1) : '-'}` +
        (first === undefined ? '' : ` (first ${first.toFixed(1)})`);
    });
    const own = marks.filter(([, id]) => id < 0).map(([step, , at]) => `${step} ${(at - picked).toFixed(0)}`);
    const lastLink = Math.max(...ids.map((id) => byMap.get(id).get('link') ?? 0)) - picked;
    console.log(`${label}: ${cells.join(', ')}; page: ${own.join(', ')}; last link ${lastLink.toFixed(0)}`);
  }
}

try {
  const make = (name, flags, size, ext) => {
    const file = path.join(work, `${name.replace(/ /g, '-')}.${ext}`);
    execFileSync(path.join(build, 'host', 'examples', 'make_map'),
                 [...flags, ...(flags[0] === '--all-colours' ? [] : [size, size]), file]);
    return file;
  };
  if (formats.includes('session')) {
    // A session: 20 element maps of 1024 × 1024 picked at once, from the
    // pick to the last one's link, against the copy page reading each and
    // offering it back in turn.
    const count = 20, files = [];
    for (let k = 1; k <= count; k++) files.push(make(`element ${String(k).padStart(2, '0')}`, [], '1024', 'bmp'));
    console.log(`| session: ${count} element maps of 1024 × 1024 picked at once | engine | copy page | ` +
                'page: pick to the last link | ratio (target 1.5) | target |');
    console.log('|---|---|---|---|---|---|');
    const steps = [];
    await eachEngine(async (label) => {
      const copies = [], readies = [], ratios = [];
      if (!fresh) await timePage(files); // once first: the browser's caches
      for (let r = 0; r < runs; r++) {
        const copy = await timeCopy(files);
        const mine = await timePage(files);
        if (mine.status !== 0) throw new Error(`status ${mine.status}`);
        copies.push(copy);
        readies.push(mine.ready);
        ratios.push(mine.ready / copy);
        if (marking) steps.push([label(), mine.marks]);
      }
      console.log(`| ${count} × 1024 × 1024 | ${label()} | ${f(median(copies))} | ${f(median(readies))} | ` +
                  `${median(ratios).toFixed(2)} | ${met(median(ratios), 1.5)} |`);
    });
    if (marking) printSteps(steps);
    for (const file of files) fs.rmSync(file);
    console.log();
  }
  if (formats.includes('bmp')) {
    console.log('| map, 4096 × 4096 | engine | copy page | page: chosen to link | ratio (target 1.5) | ' +
                'program in the page, its file reads apart | native program | ratio (target 4) |');
    console.log('|---|---|---|---|---|---|---|---|');
    const files = kinds.map(([name, flags]) => [name, make(name, flags, '4096', 'bmp')]);
    await eachEngine(async (label) => {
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
          inPage.push(mine.run - mine.read);
          natives.push(timeNative(file));
          if (marking) printSteps([[`${label()}, ${name}`, mine.marks]]);
        }
        console.log(`| ${name} | ${label()} | ${f(median(copies))} | ${f(median(readies))} | ` +
                    `${median(ratios).toFixed(2)} | ${f(median(inPage))} | ${f(median(natives))} | ` +
                    `${(median(inPage) / median(natives)).toFixed(2)} |`);
      }
    });
    for (const [, file] of files) fs.rmSync(file);
  }
  const codecs = [['png', 'PNG'], ['tif', 'TIFF']].filter(([ext]) => formats.includes(ext));
  if (codecs.length > 0) {
    writeFloorPage();
    if (formats.includes('bmp')) console.log();
    console.log(`| map, ${side} × ${side} | engine | floor page | page: chosen to link | ratio (target 1.5) | ` +
                'floor\'s loop | program in the page, its file reads apart | ratio |');
    console.log('|---|---|---|---|---|---|---|---|');
    const files = [];
    for (const [name, flags] of kinds) {
      const bmp = make(name, flags, side, 'bmp');
      for (const [ext, label] of codecs) {
        const file = bmp.replace(/bmp$/, ext);
        await floorRun(['--rgb', 'in.bmp', `out.${ext}`], [['in.bmp', bmp]], [[`out.${ext}`, file]]);
        files.push([`${flags[0] === '--all-colours' ? 'all colours, 4096 × 4096,' : name} ${label} → ${label}`,
                    file]);
      }
      fs.rmSync(bmp);
    }
    await eachEngine(async (label) => {
      for (const [name, file] of files) {
        const floors = [], readies = [], inPage = [], loops = [], ratios = [];
        if (!fresh) { // once each first: the browser's caches
          await timeFloor(file);
          await timePage(file);
        }
        for (let r = 0; r < runs; r++) {
          const floor = await timeFloor(file);
          const mine = await timePage(file);
          if (mine.status !== 0 || floor.status !== 0) throw new Error(`status ${mine.status}, the floor's ${floor.status}`);
          if (mine.crc !== floor.crc) throw new Error(`${name}: the page's grey map is not the floor's`);
          floors.push(floor.ready);
          readies.push(mine.ready);
          ratios.push(mine.ready / floor.ready);
          loops.push(floor.run);
          inPage.push(mine.run - mine.read);
        }
        console.log(`| ${name} | ${label()} | ${f(median(floors))} | ${f(median(readies))} | ` +
                    `${median(ratios).toFixed(2)} | ${f(median(loops))} | ${f(median(inPage))} | ` +
                    `${(median(inPage) / median(loops)).toFixed(2)} |`);
      }
    });
  }
  console.log(`\nload average at the end ${load()}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
