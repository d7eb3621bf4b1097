// monovert.html in one browser engine (Chromium, Firefox or WebKit, as
// engines.mjs starts them), opened from a file: maps dropped and picked,
// what the page shows, the bytes it lets the user download, compared with
// what the native program writes for the same maps; an accessibility audit
// (axe-core) and the page used by keyboard alone.
//
//   node page_test.mjs ENGINE PAGE.html NATIVE_MONOVERT MAKE_MAP WORK_DIR
//
// Cases of their own: each on the page opened anew, each told passed or
// failed by its name as it ends, the failures said again, in full, at the
// end; one that fails does not keep the others from running.  The
// environment variable MONOVERT_PAGE_CASES (a regular expression) runs
// only the cases whose names it finds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launch } from './engines.mjs';

const engine = process.argv[2];
const [pagePath, native, makeMap, work] = process.argv.slice(3).map((p) => path.resolve(p));
const pageUrl = pathToFileURL(pagePath).href;
const only = process.env.MONOVERT_PAGE_CASES ? new RegExp(process.env.MONOVERT_PAGE_CASES) : null;
// The npm packages the tests drive the engines with, as package-lock.json
// pins them in node_modules here.
const require = createRequire(import.meta.url);
for (const module of ['puppeteer-core', 'axe-core/axe.min.js']) {
  try {
    require.resolve(module);
  } catch {
    console.error(`${module} is not installed in ${path.dirname(fileURLToPath(import.meta.url))}/node_modules:`
                  + ' tools/install-deps installs it (npm ci)');
    process.exit(1);
  }
}
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
fs.rmSync(work, { recursive: true, force: true });
const inputs = path.join(work, 'in'), downloads = path.join(work, 'downloads');
fs.mkdirSync(inputs, { recursive: true });
fs.mkdirSync(downloads);

// ---- Files, and what the native program makes of them.

function write(name, bytes) {
  fs.mkdirSync(path.dirname(path.join(inputs, name)), { recursive: true });
  fs.writeFileSync(path.join(inputs, name), bytes);
  return name;
}

// A map made by make_map (once: the cases share the maps of one name).
const made = new Map();
function makeMapFile(name, ...args) {
  const how = JSON.stringify(args);
  if (made.has(name)) {
    assert.equal(made.get(name), how, `${name}: one map of that name`);
    return name;
  }
  fs.mkdirSync(path.dirname(path.join(inputs, name)), { recursive: true });
  execFileSync(makeMap, [...args, path.join(inputs, name)]);
  made.set(name, how);
  return name;
}

// The grey map's name the page gives the program: in the format of the
// map's name (NAME-grey.png for .png, NAME-grey.tif for .tif and .tiff).
function greyName(name) {
  const ext = /\.png$/i.test(name) ? '.png' : /\.tiff?$/i.test(name) ? '.tif' : '.bmp';
  return name.replace(/\.[^.]*$/, '') + '-grey' + ext;
}

// PNG and TIFF maps made by Pillow (the program's own codecs write the
// grey maps): each `name` a map of `width` x `height` colours, in the
// format and compression given, its pixels a pattern of `seed`.
function pillowMaps(maps) {
  const script = `
import json, sys
from PIL import Image
for m in json.loads(sys.argv[1]):
    image = Image.new("RGB", (m["width"], m["height"]))
    image.putdata([((x * 37 + y * 11 + m["seed"]) % 256, (x * 5 + y * 71) % 256, (x * y + 3 * m["seed"]) % 256)
                   for y in range(m["height"]) for x in range(m["width"])])
    image.save(m["path"], **m.get("options", {}))
`;
  for (const m of maps) fs.mkdirSync(path.dirname(path.join(inputs, m.name)), { recursive: true });
  execFileSync('/usr/bin/python3', ['-c', script,
    JSON.stringify(maps.map((m) => ({ ...m, path: path.join(inputs, m.name) })))]);
  return maps.map((m) => m.name);
}

// The native program run in the inputs' folder with the names the page
// gives it (the grey map's name, by default the plain one): its status,
// its transcript and its output, byte for byte.
const nativeRuns = new Map();
function nativeRun(name, outName = greyName(name)) {
  const key = JSON.stringify([name, outName]);
  if (!nativeRuns.has(key)) nativeRuns.set(key, runNative(name, outName));
  return nativeRuns.get(key);
}

function runNative(name, outName) {
  const out = path.join(inputs, outName);
  // A grey map already there (in a folder, beside its map) is put back after.
  const there = fs.existsSync(out) ? fs.readFileSync(out) : null;
  let status = 0, transcript;
  try {
    transcript = execFileSync(native, [name, outName], { cwd: inputs });
  } catch (e) {
    status = e.status;
    transcript = e.stdout;
  }
  const output = fs.readFileSync(out);
  if (there) fs.writeFileSync(out, there);
  else fs.rmSync(out);
  return { status, transcript, output };
}

// A BMP header block: a 24-bit map's, unless told another pixel size
// (`bits`), information header size or signature; bfSize left 0.
function header(width, height, offset = 54, { bits = 24, infoSize = 40, magic = 'BM' } = {}) {
  const h = Buffer.alloc(54);
  h.write(magic, 0, 'latin1');
  h.writeUInt32LE(offset, 10);
  h.writeUInt32LE(infoSize, 14);
  h.writeInt32LE(width, 18);
  h.writeInt32LE(height, 22);
  h.writeUInt16LE(1, 26);
  h.writeUInt16LE(bits, 28);
  return h;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- The browser and the page (opened anew for each case).

let browser;

// Waits until fn(arg) in the page is true (in this browser: a case that
// took too long gets no answer from the next case's).
async function waitFor(fn, arg, timeout = 300000) {
  const asked = browser;
  for (const until = Date.now() + timeout; !(await asked.evaluate(fn, arg));) {
    assert.ok(Date.now() < until, `waited ${timeout} ms for ${fn}`);
    await sleep(100);
  }
}

// Drops files onto the page, as Explorer or Finder would.
async function drop(names) {
  const files = names.map((n) => ({ name: n, base64: fs.readFileSync(path.join(inputs, n)).toString('base64') }));
  await browser.evaluate((files) => {
    const transfer = new DataTransfer();
    for (const f of files)
      transfer.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
  }, files);
}

const waitForAll = (count, timeout) =>
  waitFor((n) => maps.length === n && maps.every((m) => m.state === 'done'), count, timeout);

// What the page shows and keeps of map k.
function shown(k) {
  return browser.evaluate((k) => {
    const m = maps[k];
    const link = m.card.querySelector('a.download');
    return {
      title: m.card.querySelector('h2').textContent,
      outName: m.outName,
      outcome: m.outcome.textContent,
      failed: m.outcome.classList.contains('failed'),
      status: m.status,
      transcript: Array.from(m.transcriptBytes),
      transcriptText: m.card.querySelector('pre.transcript').textContent,
      download: link && link.getAttribute('download'),
      pictures: [...m.card.querySelectorAll('.pictures canvas')].map((c) => c.dataset.drawn),
      notShown: [...m.card.querySelectorAll('.pictures .no-preview')].map((p) => p.textContent),
    };
  }, k);
}

// The pictures of every card drawn (or said not to be), each card brought
// into view in turn: the page draws a picture only once it is seen.
async function picturesDrawn() {
  const count = await browser.evaluate(() => document.querySelectorAll('.pictures canvas').length);
  for (let k = 0; k < count; k++) {
    await browser.evaluate((k) => document.querySelectorAll('.pictures canvas')[k].closest('figure').scrollIntoView(), k);
    await waitFor((k) => document.querySelectorAll('.pictures canvas')[k].dataset.drawn, k, 60000);
  }
  await browser.evaluate(() => window.scrollTo(0, 0));
}

// A canvas's size and its pixels at `spots` ([x, y] each): [r, g, b, a].
const canvasPixels = (selector, spots) => browser.evaluate((selector, spots) => {
  const canvas = document.querySelector(selector);
  const context = canvas.getContext('2d');
  return { width: canvas.width, height: canvas.height,
           pixels: spots.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data)) };
}, selector, spots);

// An image's pixels as Pillow decodes it (the program's grey maps, read
// by a decoder not the program's): rows of [r, g, b].
function pillowPixels(bytes) {
  const file = path.join(work, 'decoded');
  fs.writeFileSync(file, bytes);
  const script = `
import json, sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
w, h = image.size
data = list(image.getdata())
print(json.dumps([[list(data[y * w + x]) for x in range(w)] for y in range(h)]))
`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file]));
}

// Waits for the browser to save `name` (after `act`) and returns its bytes.
async function saved(name, act) {
  const file = path.join(downloads, name);
  fs.rmSync(file, { force: true });
  await act();
  for (let waited = 0; !fs.existsSync(file); waited += 100) {
    assert.ok(waited < 120000, `no download of ${name}`);
    await sleep(100);
  }
  let size = -1;
  for (;;) { // until the browser has finished writing it
    await sleep(200);
    const now = fs.statSync(file).size;
    if (now === size && now > 0) return fs.readFileSync(file);
    size = now;
  }
}

// Clicks a link and returns the bytes of the file the browser saved.
const download = (selector, name) =>
  saved(name, () => browser.evaluate((s) => document.querySelector(s).click(), selector));

function expectLikeNative(k, name, got) {
  const want = nativeRun(name, got.outName);
  assert.equal(got.status, want.status, `${name}: status`);
  assert.deepEqual(Buffer.from(got.transcript), want.transcript, `${name}: transcript bytes`);
  return want;
}

// No violation of the accessibility rules axe-core checks (WCAG 2.x A
// and AA, and its best practices).
async function audit(when) {
  if (!(await browser.evaluate(() => typeof axe !== 'undefined'))) await browser.inject(axeSource);
  const violations = await browser.evaluate(async () => {
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help}; ` +
      v.nodes.map((n) => n.target.join(' ')).join(', '));
  });
  assert.deepEqual(violations, [], `accessibility of the page ${when}`);
}

// The cards: each map's title, outcome, download's name, and whether it is shown converted.
const cardsShown = () => browser.evaluate(() => maps.map((m) => ({
  title: m.card.querySelector('h2').textContent, status: m.status, outcome: m.outcome.textContent,
  failed: m.outcome.classList.contains('failed'),
  download: m.card.querySelector('a.download')?.getAttribute('download') ?? null,
})));

const zipShown = () => waitFor(() => !document.getElementById('all').hidden, null, 60000);

// Folders dropped on the page, made of entries in the page whose folders
// are read a few entries at a time, each batch after `delay` ms, as
// browsers do: each file its path and bytes, or `fails` (the browser
// cannot read it) or `gone` (opened, but its bytes cannot be read); the
// `closed` folders cannot be read.  Dropped as a browser drops them (the
// page's drop event), or, with `found`, only read as the page reads them:
// then returns the paths found and the folders in which no map was.
const dropFolders = (files, { found = false, closed = [], delay = 0 } = {}) =>
  browser.evaluate(async (files, found, closed, delay) => {
    const fileEntry = (f, name) => ({
      isFile: true, isDirectory: false, name, fullPath: `/${f.path}`,
      file: (ok, fail) => setTimeout(() => {
        if (f.fails) return fail(new DOMException('A requested file could not be read.', 'NotReadableError'));
        const file = new File([Uint8Array.from(atob(f.base64 || ''), (c) => c.charCodeAt(0))], name);
        const gone = () => Promise.reject(new DOMException('The file is gone.', 'NotFoundError'));
        if (f.gone) Object.assign(file, { arrayBuffer: gone, slice: () => ({ arrayBuffer: gone }) });
        ok(file);
      }),
    });
    const folder = (fullPath) => ({
      isFile: false, isDirectory: true, fullPath, name: fullPath.slice(fullPath.lastIndexOf('/') + 1),
      createReader() {
        const below = new Map();
        for (const f of files) {
          if (!f.path.startsWith(fullPath.slice(1) + '/')) continue;
          const [first, ...rest] = f.path.slice(fullPath.length).split('/');
          below.set(first, rest.length === 0 ? fileEntry(f, first) : folder(`${fullPath}/${first}`));
        }
        const all = [...below.values()];
        return {
          readEntries: (ok, fail) => setTimeout(() => (closed.includes(fullPath.slice(1))
            ? fail(new DOMException('A requested file or directory could not be found.', 'NotFoundError'))
            : ok(all.splice(0, 2))), delay),
        };
      },
    });
    const tops = [...new Set(files.map((f) => f.path.split('/')[0]))].map((top) => folder(`/${top}`));
    if (found) {
      const { files: maps, empty } = await dropped(tops.map((entry) => ({ entry, file: null })));
      return { paths: maps.map((m) => m.path), empty };
    }
    const event = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: {
      items: tops.map((entry) => ({ kind: 'file', webkitGetAsEntry: () => entry, getAsFile: () => null })),
    } });
    document.getElementById('drop').dispatchEvent(event);
    return null;
  }, files, found, closed, delay);

// The folder `top` of `files` (path: what make_map is given, or text),
// picked in Chromium, dropped in the others: Firefox's WebDriver BiDi and
// WebKitWebDriver set files only, not folders.
async function folderIn(top, files) {
  for (const [name, what] of Object.entries(files)) {
    if (typeof what === 'string' || Buffer.isBuffer(what)) write(`${top}/${name}`, what);
    else makeMapFile(`${top}/${name}`, ...what);
  }
  if (browser.engine === 'chromium') await browser.upload('#folder', [path.join(inputs, top)]);
  else await dropFolders(Object.keys(files).map((name) => ({
    path: `${top}/${name}`, base64: fs.readFileSync(path.join(inputs, top, name)).toString('base64') })));
}

// The next Worker made from the page's own script with `tail` after it.
const workerWith = (tail) => browser.evaluate((tail) => {
  const source = new TextDecoder().decode(fromBase64(WORKER_BASE64)) + '\n' + tail;
  const real = workerUrl;
  workerUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  worker.terminate();
  worker = startWorker();
  workerUrl = real;
}, tail);

// A grey map the browser cannot read (it keeps only so much in Blobs,
// and one it could not keep reads as NotReadableError): made so here for
// the grey maps of `size` bytes.
const loseGreyMapsOf = (size) => browser.evaluate((size) => {
  const slice = Blob.prototype.slice;
  Blob.prototype.slice = function (...args) {
    const part = slice.apply(this, args);
    if (this.size === size && this.type === 'image/bmp')
      part.arrayBuffer = () => Promise.reject(new DOMException('The requested file could not be read.', 'NotReadableError'));
    return part;
  };
}, size);
const lostText = { en: 'the browser could not keep it', ja: 'ブラウザが保持できませんでした' };
async function expectLost(k, name) {
  const card = (await cardsShown())[k];
  assert.equal(card.title, name);
  assert.equal(card.download, null, `${name}: no download of a grey map the browser lost`);
  assert.equal(card.failed, true, `${name}: shown as failed`);
  assert.ok(!/Converted|変換しました/.test(card.outcome), `${name}: not said to be converted: ${card.outcome}`);
  assert.ok(card.outcome.includes(lostText[await browser.evaluate(() => language)]), `${name}: said why: ${card.outcome}`);
}
// Three small maps whose grey maps are of three sizes (one of them made lost by its size).
function makeLossMaps() {
  const names = ['lost.bmp', 'kept.bmp', 'later.bmp'].map((name, k) => makeMapFile(name, String(5 + 4 * k), '2'));
  assert.equal(new Set(names.map(greySize)).size, 3, 'grey maps of three sizes');
  return names;
}
const greySize = (name) => nativeRun(name).output.length;

// The page served from this machine, for what a page opened from a file
// does not have (storage, whose folders stand for one the user picks):
// its address, allowed among the page's requests.
const served = new Set();
let server = null;
async function servedPage() {
  if (!server) {
    server = http.createServer((request, response) => {
      response.setHeader('content-type', 'text/html; charset=utf-8');
      response.end(fs.readFileSync(pagePath));
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    served.add(`http://127.0.0.1:${server.address().port}/monovert.html`);
  }
  return [...served][0];
}
// The page served, saving into the folder `name` of its storage once "Save…" is clicked.
async function openSaving(name) {
  await browser.open(await servedPage());
  await browser.evaluate((name) => {
    window.showDirectoryPicker = async () =>
      (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
  }, name);
}
// What the folder `name` of the page's storage holds: each file's bytes
// (base64), each folder as "NAME/" (with `folders`).
const holds = (name, folders = true) => browser.evaluate(async (name, folders) => {
  const found = {};
  const walk = async (folder, at) => {
    for await (const [n, handle] of folder.entries()) {
      if (handle.kind === 'directory') {
        if (folders) found[`${at}${n}/`] = true;
        await walk(handle, `${at}${n}/`);
      } else {
        found[at + n] = btoa(String.fromCharCode(...new Uint8Array(await (await handle.getFile()).arrayBuffer())));
      }
    }
  };
  await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true }), '');
  return found;
}, name, folders);
// The same but Chromium's own swap files (NAME.crswap) of the writes a
// Worker that died had begun: Chromium takes them away once it learns of
// the death, mostly within moments, not always (waited for a while).
async function holdsSettled(name) {
  for (let waited = 0; ; waited += 200) {
    const found = await holds(name);
    const swaps = Object.keys(found).filter((n) => n.endsWith('.crswap'));
    if (waited >= 3000 || swaps.length === 0) {
      for (const n of swaps) delete found[n];
      return found;
    }
    await sleep(200);
  }
}
const ownMaps = () => ['own1.bmp', 'own2.bmp'].map((name, k) => makeMapFile(name, String(6 + k), '2'));
// A file of the user's own, "a file of my own", or a folder (`folder`), in the folder `name` of the page's storage.
const ownEntry = (name, entry, folder = false) => browser.evaluate(async (name, entry, folder) => {
  const into = await (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
  if (folder) return void (await into.getDirectoryHandle(entry, { create: true }));
  const writable = await (await into.getFileHandle(entry, { create: true })).createWritable();
  await writable.write('a file of my own');
  await writable.close();
}, name, entry, folder);
const base64Of = (name) => nativeRun(name).output.toString('base64');

// ---- The cases, in the order they run.
const cases = [];
// A case of its own (`engines`: only in those; `timeout` in ms).
function separately(what, run, { engines, timeout } = {}) {
  if (!engines || engines.includes(engine)) cases.push({ what, run, timeout });
}
// (Run once this whole file has been read: the cases anywhere in it.)
setImmediate(runCases);

separately('the page as it opens: accessibility', async () => {
  await audit('as it opens');
});

// Two maps, one with padding in its rows, and a file that is not a BMP.
const firstMaps = () => [makeMapFile('Fe map.bmp', '254', '254'), makeMapFile('Si.bmp', '--jpeg-like', '64', '40'),
                         write('notes.txt', 'measurement notes, not a map\n')];

// On the English page, beside the program's Japanese transcript, the same
// lines in English (the console table's English rows, written out here),
// a map converted and a file that is none.
separately('the transcript in English too', async () => {
  const map = makeMapFile('Ni.bmp', '6', '2');
  const notes = write('readme.txt', 'no map\n');
  if ((await browser.evaluate(() => language)) !== 'en') await browser.evaluate(() => document.getElementById('language').click());
  await drop([map, notes]);
  await waitForAll(2);
  await waitFor(() => maps.every((m) => m.english?.textContent), null, 10000);
  const english = await browser.evaluate(() => maps.map((m) => m.english.textContent.split('\n')));
  for (const line of ['The first argument is [Ni.bmp]', 'The second argument is [Ni-grey.bmp]',
                      'Opened the input file Ni.bmp.', 'Opened the output file Ni-grey.bmp.', 'tate0=2    yoko0=6',
                      'Reading and writing the pixels.', 'Done.'])
    assert.ok(english[0].includes(line), `${line}: ${english[0].join(' | ')}`);
  for (const line of ['This file is not a BMP file.', 'This program reads BMP (24-bit), PNG and TIFF files.'])
    assert.ok(english[1].includes(line), `${line}: ${english[1].join(' | ')}`);
  assert.ok(english.flat().every((line) => !/[\u3000-\u9fff]/.test(line)), 'no Japanese left');
  const japanese = await browser.evaluate(() => maps.map((m) => m.transcript.textContent.split('\n').length));
  assert.deepEqual(english.map((lines) => lines.length), japanese, 'line for line');
});

// The page says its version: the project's, as CMakeLists.txt's project() line has it.
separately('the page says its version', async () => {
  const cmake = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../CMakeLists.txt'), 'utf8');
  const version = /^project\(monovert VERSION ([0-9.]+)/m.exec(cmake)[1];
  assert.equal(await browser.evaluate(() => document.querySelector('footer').textContent.trim()), `monovert ${version}`);
});

// In a window 390 pixels wide (a phone's), every line of a transcript is
// there to read: wrapped, none of it cut off at the window's edge.
separately('a transcript in a narrow window', async () => {
  const long = makeMapFile('EPMA_Fe-Ka_2024-05-12_sample0123_area04_15kV_50nA_map.bmp', '17', '9');
  try {
    await browser.resize(390, 800);
    await drop([long]);
    await waitForAll(1);
    const seen = await browser.evaluate(() => [...document.querySelectorAll('pre.transcript')].map((pre) => ({
      width: pre.clientWidth, lines: pre.scrollWidth, text: pre.textContent.length })));
    assert.ok(seen.length > 0 && seen.every((p) => p.text > 0), JSON.stringify(seen));
    for (const pre of seen) assert.ok(pre.lines <= pre.width + 1, `a line wider than its transcript: ${JSON.stringify(pre)}`);
  } finally {
    await browser.resize(1200, 900);
  }
});

separately('two maps and a file that is not a BMP, dropped at once', async () => {
  const [fe, si, notes] = firstMaps();
  await drop([fe, si, notes]);
  await waitForAll(3);
  await picturesDrawn();
  for (const [k, name] of [[0, fe], [1, si]]) {
    const got = await shown(k);
    assert.equal(got.title, name);
    const want = expectLikeNative(k, name, got);
    assert.equal(got.download, greyName(name));
    assert.deepEqual(got.pictures, ['yes', 'yes'], 'the original and the grey map side by side');
    const bytes = await download(`#maps section:nth-of-type(${k + 1}) a.download`, greyName(name));
    assert.ok(bytes.equals(want.output), `${name}: the downloaded bytes are the native program's`);
  }
  const text = await shown(2);
  expectLikeNative(2, notes, text);
  assert.equal(text.status, 42);
  assert.equal(text.download, null, 'no download for a file that is not a BMP');
  assert.ok(text.transcriptText.includes('このファイルはbmpファイルではありません。'));
  assert.ok(text.transcriptText.includes('このプログラムが読めるのはBMP（24ビット）、PNG、TIFFのファイルです。'));
  assert.ok(text.outcome.includes('42'));

  // The zip of both grey maps.
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), [greyName(fe), greyName(si)].sort());
  for (const name of [fe, si])
    assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
});

// The README's picture of the page, doc/web-page.png: the page as built,
// in a window of 1200 x 1800, after the README's two sample maps
// (examples/epma-map.bmp, and doc/epma-map.png, the same map as PNG) were
// picked and converted: the zip of both, the first one's card whole, its
// pictures drawn, and the top of the second's.  It fails where the picture
// in the repository differs, as Pillow compares them: more than 0.5 % of
// the pixels by more than 32 levels in a colour (a card missing, a picture
// changed), or, both pictures blurred by 1.5 pixels (as grey), any pixel
// by more than 64 levels (a word changed, which touches too few pixels for
// the first; glyphs anti-aliased otherwise, or drawn a fraction of a pixel
// apart, differ by less, though a single letter changed may too).  With
// MONOVERT_WRITE_PICTURE=1 in the environment it writes the picture anew
// instead.  In Chromium alone, with a Japanese font for the transcripts
// (tools/install-deps installs fonts-ipafont-gothic).
separately('the README\'s picture of the page, doc/web-page.png', async () => {
  const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const picture = path.join(source, 'doc/web-page.png'), taken = path.join(work, 'web-page.png');
  if (execFileSync('fc-list', [':lang=ja', 'family']).toString().trim() === '') {
    console.log('skipped: the README\'s picture, for no Japanese font is installed (tools/install-deps installs one)');
    return;
  }
  try {
    await browser.resize(1200, 1800);
    await browser.upload('#files', ['examples/epma-map.bmp', 'doc/epma-map.png'].map((f) => path.join(source, f)));
    await waitForAll(2);
    await zipShown();
    // (The second card's pictures, out of view, are not drawn.)
    await waitFor(() => maps.every((m) => m.status === 0 && m.english?.textContent) &&
                        maps[0].previews.every((c) => c.dataset.drawn === 'yes'), null, 60000);
    await browser.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
    await browser.screenshot(taken);
  } finally {
    await browser.resize(1200, 900);
  }
  if (process.env.MONOVERT_WRITE_PICTURE === '1') {
    fs.copyFileSync(taken, picture);
    console.log('(doc/web-page.png written anew)');
    return;
  }
  const compared = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, sys
from PIL import Image, ImageChops, ImageFilter
a, b = (Image.open(f).convert("RGB") for f in sys.argv[1:3])
if a.size != b.size:
    print(json.dumps({"sizes": [a.size, b.size]}))
    sys.exit()
r, g, b_ = ImageChops.difference(a, b).split()
most = ImageChops.lighter(ImageChops.lighter(r, g), b_)
blurred = (p.convert("L").filter(ImageFilter.GaussianBlur(1.5)) for p in (a, b))
print(json.dumps({"sizes": [a.size, a.size], "differing": sum(most.histogram()[33:]), "pixels": a.size[0] * a.size[1],
                  "blurred": ImageChops.difference(*blurred).getextrema()[1]}))
`, taken, picture]));
  const again = `the page's picture is ${taken}; MONOVERT_WRITE_PICTURE=1 writes it into doc/web-page.png`;
  assert.deepEqual(compared.sizes[0], compared.sizes[1], `the picture's size, as built and in doc/web-page.png (${again})`);
  assert.ok(compared.differing <= 0.005 * compared.pixels,
            `${(100 * compared.differing / compared.pixels).toFixed(2)} % of the pixels differ from doc/web-page.png (${again})`);
  assert.ok(compared.blurred <= 64, `blurred, a pixel differs by ${compared.blurred} levels from doc/web-page.png: ` +
            `a text changed? (${again})`);
}, { engines: ['chromium'] });

separately('by keyboard alone', async () => {
  // Tab reaches the language button, the file input (the drop area shows
  // it has the focus), each download and the zip, in the page's order;
  // Enter and Space press the button, Enter downloads.
  const [fe, si, notes] = firstMaps();
  await drop([fe, si, notes]);
  await waitForAll(3);
  await zipShown();
  await browser.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  const reached = [];
  // (No further than the last download: past the page's end, the focus
  // would go to the browser's own window.)
  for (let k = 0; k < 16 && !reached.includes('a.download@1'); k++) {
    await browser.keys('\t');
    reached.push(await browser.evaluate(() => {
      const e = document.activeElement;
      const where = e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${e.className}`;
      const section = e.closest('section');
      const card = section ? `@${[...document.querySelectorAll('#maps section')].indexOf(section)}` : '';
      return where + card + (document.getElementById('drop').matches(':focus-within') ? ' in drop' : '');
    }));
  }
  const order = ['#language', '#pick-files in drop', '#pick-folder in drop', '#all', '#skip', 'a.download@0', 'a.download@1'];
  assert.deepEqual(reached.filter((r) => order.includes(r)).filter((r, i, all) => all.indexOf(r) === i), order,
                   `the order Tab goes in: ${reached.join(', ')}`);
  const pressed = async (key) => {
    await browser.evaluate(() => document.getElementById('language').focus());
    const before = await browser.evaluate(() => [document.documentElement.lang, document.querySelector('[data-text=drop]').textContent]);
    await browser.keys(key);
    await waitFor((lang) => document.documentElement.lang !== lang, before[0], 5000).catch(() => {});
    const after = await browser.evaluate(() => [document.documentElement.lang, document.querySelector('[data-text=drop]').textContent]);
    assert.notEqual(after[0], before[0], `${JSON.stringify(key)} on the language button`);
    assert.notEqual(after[1], before[1]);
  };
  await pressed('\n');
  await pressed(' ');
  const byKeyboard = await saved(greyName(fe), async () => {
    await browser.evaluate(() => document.querySelector('#maps a.download').focus());
    await browser.keys('\n');
  });
  assert.ok(byKeyboard.equals(nativeRun(fe).output), 'a download by keyboard');
});

separately('a map cut short, a top-down map with a colour table, a strange name', async () => {
  const whole = fs.readFileSync(path.join(inputs, makeMapFile('Fe map.bmp', '254', '254')));
  const cut = write('cut.bmp', whole.subarray(0, 54 + 2000));
  const rows = Buffer.alloc(2 * 12);
  for (let i = 0; i < rows.length; i++) rows[i] = (i * 37 + 11) & 255;
  const topDown = write('top-down.bmp', Buffer.concat([header(3, -2, 62), Buffer.from('TABLE...'), rows]));
  const strange = write('<img src=x onerror=alert(1)>.bmp', whole);
  await drop([cut, topDown, strange]);
  await waitForAll(3);
  const cutShown = await shown(0);
  expectLikeNative(0, cut, cutShown);
  assert.equal(cutShown.status, 3);
  assert.equal(cutShown.download, null, 'no ordinary download of an incomplete output');
  assert.ok(cutShown.transcriptText.includes('入力ファイルが途中で終わっています。'));
  const topShown = await shown(1);
  const topWant = expectLikeNative(1, topDown, topShown);
  assert.ok((await download('#maps section:nth-of-type(2) a.download', greyName(topDown))).equals(topWant.output));
  const strangeShown = await shown(2);
  assert.equal(strangeShown.title, strange, 'the name shown as text');
  assert.equal(await browser.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0,
               'no markup from a name');
});

separately('a 4096 x 4096 map (48 MB), picked with the file input', async () => {
  const big = makeMapFile('big.bmp', '--enlarged', '4096', '4096');
  await browser.upload('#files', [path.join(inputs, big)]);
  await waitForAll(1);
  const bigShown = await shown(0);
  assert.equal(bigShown.status, 0);
  // The program streams: its memory is what it started with (16 MiB), whatever the map.
  assert.equal(await browser.evaluate(() => maps[0].memory), 16 * 1024 * 1024);
  assert.ok((await download('#maps section:nth-of-type(1) a.download', greyName(big))).equals(nativeRun(big).output),
            'the 4096 x 4096 map, byte for byte');
});

separately('a last row without its padding, a name in code page 932, a long name', async () => {
  // A map whose last row lacks its padding (the page's array for the
  // output grows by what is written past the input's end, not doubling);
  // a name of characters that only code page 932 has (the transcript
  // holds its code page 932 bytes, as the Windows program writes them);
  // a long name without spaces (no part of the page wider than the window).
  const whole = fs.readFileSync(path.join(inputs, makeMapFile('Fe map.bmp', '254', '254')));
  const unpadded = write('unpadded.bmp', whole.subarray(0, whole.length - 2));
  // Each character and its bytes in code page 932, from its table.
  const cp932 = [['①', [0x87, 0x40]], ['～', [0x81, 0x60]], ['髙', [0xFB, 0xFC]], ['ⅰ', [0xFA, 0x40]],
                 ['∵', [0x81, 0xE6]], ['あ', [0x82, 0xA0]], ['ｱ', [0xB1]], ['é', [0x3F]], ['_', [0x5F]]];
  const japanese = cp932.map(([c]) => c).join('');
  const named = makeMapFile(`${japanese}.bmp`, '5', '2');
  const long = makeMapFile('EPMA_Fe-Ka_2024-05-12_sample0123_area04_15kV_50nA_map.bmp', '17', '9');
  await drop([unpadded, named, long]);
  await waitForAll(3);
  const unpaddedShown = await shown(0);
  const unpaddedWant = expectLikeNative(0, unpadded, unpaddedShown);
  assert.equal(unpaddedWant.output.length, whole.length, 'the native program writes the missing padding');
  assert.equal(await browser.evaluate(() => maps[0].held), unpaddedWant.output.length,
               'the array that held the output: as long as the output');
  assert.ok((await download('#maps section:nth-of-type(1) a.download', greyName(unpadded))).equals(unpaddedWant.output));
  const namedShown = await shown(1);
  const namedWant = nativeRun(named);
  const utf8 = Buffer.from(japanese), inCp932 = Buffer.from(cp932.flatMap(([, bytes]) => bytes));
  const want932 = Buffer.from(namedWant.transcript.toString('latin1').replaceAll(utf8.toString('latin1'),
                                                                                 inCp932.toString('latin1')), 'latin1');
  assert.ok(want932.length < namedWant.transcript.length, 'the name is in the transcript');
  assert.equal(namedShown.status, 0);
  assert.deepEqual(Buffer.from(namedShown.transcript), want932, 'the name in code page 932');
  assert.ok(namedShown.transcriptText.includes(`①～髙ⅰ∵あｱ?_-grey.bmp`), 'and shown as such');
  assert.ok((await download('#maps section:nth-of-type(2) a.download', greyName(named))).equals(namedWant.output));
  expectLikeNative(2, long, await shown(2));
  try {
    for (const width of [360, 420, 1200]) {
      await browser.resize(width, 800);
      const wide = await browser.evaluate(() => ({
        window: window.innerWidth,
        page: document.documentElement.scrollWidth,
        // Anything sticking out of its card, which would be cut off if not scrolled.
        out: [...document.querySelectorAll('#maps section *')].filter((e) => {
          const card = e.closest('section').getBoundingClientRect();
          return e.offsetParent !== null && e.getBoundingClientRect().right > card.right + 0.5;
        }).map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
      }));
      // (MiniBrowser's window is never narrower than its toolbar, some 450 pixels.)
      assert.ok(wide.window <= Math.max(width, browser.narrowest), `a window ${width} pixels wide (${wide.window})`);
      assert.ok(wide.page <= wide.window, `no horizontal scroll at ${width} pixels: ${JSON.stringify(wide)}`);
      assert.deepEqual(wide.out, [], `nothing out of its card at ${width} pixels`);
    }
  } finally {
    await browser.resize(1200, 900);
  }
});

// Whole folders, as labs keep them: a folder per sample, maps of the
// same names in each, a grey map already written beside its map (left
// out), a grey map without its map (a map like any other), a text file
// (left out), a file named .bmp that is not one, a folder deeper down.
separately('whole folders, as labs keep them', async () => {
  const tree = {
    's1/Fe.bmp': ['254', '254'], 's1/Ti.bmp': ['--jpeg-like', '31', '7'], 's1/Fe-grey.bmp': ['3', '3'],
    's2/Fe.bmp': ['--enlarged', '40', '30'], 's2/Ti.bmp': ['9', '4'], 's2/Si-grey.bmp': ['6', '5'],
    's2/notes.txt': 'not a map', 's2/broken.bmp': 'not a map either', 's2/deeper/Fe.bmp': ['2', '1'],
    // A folder differing in case alone is another folder: its map named as
    // a grey map has no map beside it.
    'S3/Co.bmp': ['4', '2'], 's3/Co-grey.bmp': ['5', '3'],
  };
  // Every .bmp but the grey map beside its map, by path.
  const inTree = ['S3/Co.bmp', 's1/Fe.bmp', 's1/Ti.bmp', 's2/Fe.bmp', 's2/Si-grey.bmp', 's2/Ti.bmp', 's2/broken.bmp',
                  's2/deeper/Fe.bmp', 's3/Co-grey.bmp'].map((p) => `samples/${p}`);
  // Picked with the folder input in Chromium; dropped in the others.
  await folderIn('samples', tree);
  await waitForAll(inTree.length);
  for (const [k, name] of inTree.entries()) {
    const got = await shown(k);
    assert.equal(got.title, name, 'each map shown by its path within the folder');
    const want = expectLikeNative(k, name, got);
    assert.equal(got.download, name.endsWith('broken.bmp') ? null : path.basename(greyName(name)));
    if (name === 'samples/s2/Fe.bmp')
      assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, 'Fe-grey.bmp')).equals(want.output));
  }
  await waitFor((n) => !document.getElementById('all').hidden && document.getElementById('all').textContent.includes(n),
                String(inTree.length - 1));
  const folderEntries = unzip(await download('#all', 'monovert-grey.zip'));
  for (const name of inTree.filter((n) => !n.endsWith('broken.bmp')))
    assert.ok(folderEntries[greyName(name)]?.equals(nativeRun(name).output), `${greyName(name)} in the zip, in its folder`);
  const treeFiles = Object.keys(tree).map((name) => ({
    path: `samples/${name}`, base64: fs.readFileSync(path.join(inputs, 'samples', name)).toString('base64'),
  }));
  const droppedPaths = await dropFolders(treeFiles, { found: true });
  assert.deepEqual(droppedPaths, { paths: inTree, empty: [] }, 'a dropped folder: the same maps');
});

separately('a folder without maps, picked', async () => {
  write('nothing/notes.txt', 'no maps in here');
  await browser.upload('#folder', [path.join(inputs, 'nothing')]);
  await waitFor(() => document.getElementById('notice').textContent.includes('nothing'), null, 10000);
  assert.equal(await browser.evaluate(() => maps.length), 0, 'a folder without maps: no card');
}, { engines: ['chromium'] }); // (the other drivers cannot pick folders)

// Folders as they may come from a user's disk: a file or a folder the
// browser cannot read (said on its card, the other maps converted), a
// file that is gone when its turn comes, a folder without maps (said
// above the maps, though a slower drop ends after it), names that
// Windows cannot hold or would take for others (in the zip, each a file
// of its own in its folder wherever the zip is opened): a backslash, a
// colon, a device's name, a folder's name ending in a dot, names that
// differ only in case (σ and ς too) or in how an accented letter is
// written, a map whose grey name is a folder's; names as long as a disk
// holds, cut (by whole characters) when a number or "_" makes them longer.
separately('folders from a user\'s disk: what cannot be read, names Windows cannot hold', async () => {
  const nfd = 'e\u0301', nfc = '\u00e9';
  // Each map and the name its grey map has in the zip, in the order of their paths.
  const lab = {
    'lab/a/a\\..\\..\\x.bmp': 'lab/a/a_.._.._x-grey.bmp', 'lab/a/MN.bmp': 'lab/a/MN-grey.bmp',
    'lab/a/Mn.bmp': 'lab/a/Mn-grey-2.bmp', [`lab/a/${nfd}.bmp`]: `lab/a/${nfd}-grey.bmp`,
    [`lab/a/${nfc}.bmp`]: `lab/a/${nfc}-grey-2.bmp`, 'lab/a/ΑΣ.bmp': 'lab/a/ΑΣ-grey.bmp',
    'lab/a/Ασ.bmp': 'lab/a/Ασ-grey-2.bmp', 'lab/a/a:b?.bmp': 'lab/a/a_b_-grey.bmp',
    'lab/b/Fe.bmp': 'lab/b/Fe-grey-2.bmp', 'lab/b./Fe.bmp': 'lab/b./Fe-grey.bmp',
    'lab/C:/Co.bmp': 'lab/C:/Co-grey.bmp', 'lab/con/Ni.bmp': 'lab/con/Ni-grey.bmp',
    'lab/CONIN$/Zn.bmp': 'lab/CONIN$/Zn-grey.bmp',
    'lab/c/a.bmp': 'lab/c/a-grey-2.bmp', 'lab/c/a-grey.bmp/b.bmp': 'lab/c/a-grey.bmp/b-grey.bmp',
    'lab/e/ß.bmp': 'lab/e/ß-grey.bmp', 'lab/e/ẞ.bmp': 'lab/e/ẞ-grey-2.bmp',
    [`lab/A/${'L'.repeat(246)}.bmp`]: `lab/A/${'L'.repeat(246)}-grey.bmp`,
    [`lab/a/${'L'.repeat(246)}.bmp`]: `lab/a/${'L'.repeat(244)}-grey-2.bmp`,
    [`lab/f/x${'あ'.repeat(82)}.bmp`]: `lab/f/x${'あ'.repeat(81)}-grey.bmp`,
    [`lab/g/con.${'L'.repeat(242)}.bmp`]: `lab/g/con_.${'L'.repeat(241)}-grey.bmp`,
  };
  for (const [k, name] of Object.keys(lab).entries()) makeMapFile(name, String(3 + k), '2');
  const labFiles = [
    ...Object.keys(lab).map((name) => ({ path: name, base64: fs.readFileSync(path.join(inputs, name)).toString('base64') })),
    { path: 'lab/a/locked.bmp', fails: true }, { path: 'lab/a/locked.txt', fails: true },
    // (A hidden file, as the folder job takes it: no map.)
    { path: 'lab/a/..\\..\\x.bmp', base64: 'aGlkZGVu' },
    { path: 'lab/b/gone.bmp', gone: true }, { path: 'lab/closed/Co.bmp', base64: '' },
  ];
  const emptyFiles = [{ path: 'empty-sample/notes.txt', base64: 'bm8gbWFwcw==' }];
  assert.deepEqual((await dropFolders([...labFiles, ...emptyFiles], { found: true, closed: ['lab/closed'] })).empty,
                   ['empty-sample'], 'a folder without maps, told apart');
  // The maps' folder read slowly, the one without maps dropped meanwhile.
  await dropFolders(labFiles, { closed: ['lab/closed'], delay: 150 });
  assert.equal(await browser.evaluate(() => document.getElementById('all').hidden), true,
               'no zip of all while a folder is being read: it would lack its maps');
  await dropFolders(emptyFiles);
  const cards = [...Object.keys(lab), 'lab/a/locked.bmp', 'lab/b/gone.bmp', 'lab/closed/'];
  await waitForAll(cards.length);
  const notice = await browser.evaluate(() => document.getElementById('notice').textContent);
  assert.ok(notice.includes('empty-sample') && !notice.includes('lab'), `the folder without maps is named: ${notice}`);
  // Text dropped on the page: no maps, and the note stays.
  assert.equal(await browser.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.setData('text/plain', 'Fe.bmp');
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
    return document.getElementById('notice').textContent;
  }), notice, 'text dropped: the note stays');
  const byTitle = new Map();
  for (let k = 0; k < cards.length; k++) {
    const got = await browser.evaluate((k) => {
      const m = maps[k];
      return { title: m.card.querySelector('h2').textContent, status: m.status, outcome: m.outcome.textContent,
               download: m.card.querySelector('a.download')?.getAttribute('download') ?? null,
               transcript: m.card.querySelector('pre.transcript') !== null };
    }, k);
    byTitle.set(got.title, got);
  }
  assert.deepEqual([...byTitle.keys()].sort(), [...cards].sort(), 'a card for each map, and for what could not be read');
  for (const [name, entry] of Object.entries(lab)) {
    const got = byTitle.get(name);
    assert.equal(got.status, 0, `${name} converted`);
    assert.equal(got.download, path.basename(entry), `${name}: downloaded by its name in the zip`);
  }
  for (const [name, error] of [['lab/a/locked.bmp', 'NotReadableError'], ['lab/b/gone.bmp', 'NotFoundError'],
                               ['lab/closed/', 'NotFoundError']]) {
    const got = byTitle.get(name);
    assert.equal(got.status, null, name);
    assert.equal(got.download, null, `${name}: nothing to download`);
    assert.equal(got.transcript, false, `${name}: the program did not run`);
    assert.ok(got.outcome.includes(error), `${name}: what the browser said (${got.outcome})`);
  }
  // A file and a folder that could not be read, each said in words of its own.
  assert.equal(new Set(['lab/a/locked.bmp', 'lab/closed/'].map((n) => byTitle.get(n).outcome.split(' (')[0])).size, 2);
  await zipShown();
  const labZip = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(labZip).sort(), Object.values(lab).sort());
  // (The native program writes elsewhere: lab/c/a-grey.bmp is a folder.)
  const nativeOutput = (name) => {
    execFileSync(native, [name, path.join(work, 'native-grey.bmp')], { cwd: inputs });
    return fs.readFileSync(path.join(work, 'native-grey.bmp'));
  };
  for (const [name, entry] of Object.entries(lab))
    assert.ok(labZip[entry].equals(nativeOutput(name)), `${name} in the zip as ${entry}`);
  // Names as Windows and macOS compare them (Unicode's case folding, by
  // Python): no two files alike (folders alike are one folder there), no
  // file alike a folder.  (The folders are the maps' own, as the folder
  // job makes them: "b." and "b" are one there, and hold files of
  // different names.)
  const names = Object.keys(labZip);
  const folders = names.flatMap((n) => n.split('/').slice(0, -1).map((_, k, parts) => parts.slice(0, k + 1).join('/')));
  const fold = (list) => JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import json, sys, unicodedata; print(json.dumps([unicodedata.normalize("NFC", n).casefold() for n in json.load(sys.stdin)]))'],
  { input: JSON.stringify(list) }));
  const foldedFiles = fold(names), foldedFolders = new Set(fold(folders));
  assert.equal(new Set(foldedFiles).size, foldedFiles.length, `no two files in the zip one on Windows or macOS: ${names}`);
  assert.deepEqual(foldedFiles.filter((n) => foldedFolders.has(n)), [], 'no file in the zip a folder on Windows or macOS');
  for (const name of names)
    assert.ok(!/[\x00-\x1f"*:<>?\\|]|[. ]$/.test(path.basename(name)), `${name}: a file name Windows holds`);
});

separately('a Worker whose program gets no instance (no memory for one)', async () => {
  // The map fails, it does not wait for ever.
  const noInstance = await browser.evaluate(() => new Promise((done) => {
    const source = 'WebAssembly.instantiate = () => Promise.reject(new RangeError("no memory for an instance"));\n' +
      new TextDecoder().decode(fromBase64(WORKER_BASE64));
    const failing = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    failing.onmessage = ({ data }) => { failing.terminate(); done(data); };
    setTimeout(() => done({ kind: 'no answer in 60 s' }), 60000);
    failing.postMessage({ id: 0, name: 'a.bmp', outName: 'a-grey.bmp', buffer: new ArrayBuffer(54) });
  }));
  assert.equal(noInstance.kind, 'failed');
  assert.ok(noInstance.message.includes('no memory for an instance'), noInstance.message);
});

separately('accessibility with maps converted and failed', async () => {
  // Converted, not a BMP, cut short, a file and a folder that could not be read, a grey map lost.
  const [fe, si, notes] = firstMaps();
  const whole = fs.readFileSync(path.join(inputs, fe));
  const cut = write('cut.bmp', whole.subarray(0, 54 + 2000));
  const [lost, kept] = makeLossMaps();
  await loseGreyMapsOf(greySize(lost));
  await drop([si, notes, cut, lost, kept]);
  await waitForAll(5);
  await dropFolders([{ path: 'locked/a.bmp', fails: true }, { path: 'locked/closed/b.bmp', base64: '' }],
                    { closed: ['locked/closed'] });
  await waitForAll(7);
  await zipShown();
  await audit('with maps converted and failed');
});

separately('a zip holds at most 65,535 maps', async () => {
  // (Its count has 16 bits): with more maps converted, none is offered.
  // (A map converted, and maps made up in the page, last.)
  await drop([makeLossMaps()[1]]);
  await waitForAll(1);
  const zipOffered = (count) => browser.evaluate(async (count) => {
    for (let n = maps.filter((m) => m.status === 0).length; n < count; n++)
      maps.push({ status: 0, crc: 0, grey: new Blob([]), outName: `s/Fe${n}-grey.bmp`, zipName: `s/Fe${n}-grey.bmp` });
    await updateAll();
    const all = document.getElementById('all'), tooMany = document.getElementById('too-many');
    return { offered: !all.hidden, toldWhy: !tooMany.hidden && tooMany.textContent.length > 0 };
  }, count);
  assert.deepEqual(await zipOffered(0xffff), { offered: true, toldWhy: false }, '65,535 maps in one zip');
  assert.deepEqual(await zipOffered(0x10000), { offered: false, toldWhy: true }, 'no zip of 65,536 maps, and why');
});

separately('names that say which map they hold', async () => {
  // "a:b" made safe is "a_b", another map's name (the first of the two in
  // the paths' byte order keeps it); "back\slash.bmp" is
  // a file of the folder s, not slash.bmp in s/back; a folder without
  // maps in the folder picked (and one in it) is named.
  await folderIn('names', {
    's/a:b.bmp': ['3', '2'], 's/a_b.bmp': ['4', '2'], 's/back\\slash.bmp': ['5', '2'], 's/back/slash.bmp': ['6', '2'],
    's/nomaps/notes.txt': 'no maps', 's/nomaps/deeper/notes.txt': 'none here either',
  });
  // Each map and its grey map's name in the zip.
  const want = {
    'names/s/a:b.bmp': 'names/s/a_b-grey.bmp', 'names/s/a_b.bmp': 'names/s/a_b-grey-2.bmp',
    'names/s/back/slash.bmp': 'names/s/back/slash-grey.bmp', 'names/s/back\\slash.bmp': 'names/s/back_slash-grey.bmp',
  };
  await waitForAll(4);
  const cards = await cardsShown();
  assert.deepEqual(cards.map((c) => c.title).sort(), Object.keys(want).sort(), 'each map its card, by its own name');
  for (const card of cards) {
    assert.equal(card.download, path.basename(want[card.title]), `${card.title}: downloaded as it is named in the zip`);
    assert.equal(card.failed, false, `${card.title}: not shown as failed`);
  }
  const notice = await browser.evaluate(() => document.getElementById('notice').textContent);
  assert.ok(notice.includes('names/s/nomaps') && !notice.includes('deeper'), `the folder without maps named: ${notice}`);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), Object.values(want).sort());
  for (const [name, entry] of Object.entries(want))
    assert.ok(entries[entry].equals(nativeRun(name).output), `${name} in the zip as ${entry}`);
  const k = cards.findIndex((c) => c.title === 'names/s/a_b.bmp');
  assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, 'a_b-grey-2.bmp'))
    .equals(nativeRun('names/s/a_b.bmp').output), 'a_b.bmp downloaded as a_b-grey-2.bmp');
});

separately('a grey map the browser lost as it came', async () => {
  const lossMaps = makeLossMaps();
  await loseGreyMapsOf(greySize(lossMaps[0]));
  await drop(lossMaps);
  await waitForAll(3);
  await expectLost(0, lossMaps[0]);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), [greyName(lossMaps[1]), greyName(lossMaps[2])].sort(), 'the zip of those kept');
});

separately('a grey map the browser lost before the zip', async () => {
  const lossMaps = makeLossMaps();
  await drop(lossMaps.slice(0, 2));
  await waitForAll(2);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  assert.equal((await cardsShown())[0].download, greyName(lossMaps[0]), 'kept at first');
  await loseGreyMapsOf(greySize(lossMaps[0]));
  await drop(lossMaps.slice(2));
  await waitForAll(3);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  await expectLost(0, lossMaps[0]);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), [greyName(lossMaps[1]), greyName(lossMaps[2])].sort(), 'the zip of those kept');
  for (const name of lossMaps.slice(1)) assert.ok(entries[greyName(name)].equals(nativeRun(name).output), name);
});

separately('a Worker that dies', async () => {
  const lossMaps = makeLossMaps();
  // The next Worker made dies at its first map: an error it does not catch.
  await browser.evaluate(() => {
    const source = new TextDecoder().decode(fromBase64(WORKER_BASE64)) +
      '\nself.onmessage = () => { throw new Error("the Worker died"); };';
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    worker.terminate();
    worker = startWorker();
    workerUrl = real;
  });
  await drop(lossMaps.slice(0, 2));
  await waitForAll(2);
  const [died, next] = await cardsShown();
  assert.equal(died.status, null);
  assert.equal(died.download, null);
  assert.ok(died.outcome.includes('the Worker died'), `what the Worker said: ${died.outcome}`);
  assert.equal(next.status, 0, 'the next map converts');
  assert.ok((await download('#maps section:nth-of-type(2) a.download', greyName(lossMaps[1])))
    .equals(nativeRun(lossMaps[1]).output));
});

separately('what a screen reader is told, and the stops of many cards', async () => {
  const lossMaps = makeLossMaps();
  // The language button's text in its own language; the file buttons in the page's.
  const language = () => browser.evaluate(() => {
    const button = document.getElementById('language');
    return { page: document.documentElement.lang, button: button.textContent, buttonLang: button.lang,
             pick: ['pick-files', 'pick-folder'].map((id) => document.getElementById(id).textContent),
             inputs: ['files', 'folder'].map((id) => document.getElementById(id).tabIndex) };
  });
  const languages = [await language()];
  await browser.evaluate(() => document.getElementById('language').click());
  languages.push(await language());
  for (const got of languages) {
    assert.equal(got.buttonLang, got.page === 'ja' ? 'en' : 'ja', `the button's text is in its own language: ${JSON.stringify(got)}`);
    assert.equal(got.button, got.page === 'ja' ? 'English' : '日本語');
    assert.deepEqual(got.inputs, [-1, -1], 'the browser\'s own file buttons are no tab stops');
    assert.ok(got.pick.every((text) => (got.page === 'ja' ? /選ぶ/ : /^Choose /).test(text)),
              `the file buttons speak the page's language: ${got.pick}`);
  }
  assert.notEqual(languages[0].page, languages[1].page);
  // Saving into a folder where the browser can; elsewhere, how much the browser is sure to keep.
  const memory = await browser.evaluate(() => ({ save: !document.getElementById('save').hidden,
    howMuch: document.getElementById('how-much').hidden ? null : document.getElementById('how-much').textContent }));
  if (browser.engine === 'chromium') assert.deepEqual(memory, { save: true, howMuch: null });
  else assert.ok(!memory.save && /1 GB/.test(memory.howMuch), JSON.stringify(memory));
  // What the live region said, as it came.
  await browser.evaluate(() => {
    window.saidAloud = [];
    const region = document.getElementById('announce');
    new MutationObserver(() => window.saidAloud.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
  });
  await drop(lossMaps.slice(0, 2));
  await waitForAll(2);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  await waitFor(() => window.saidAloud.length >= 3, null, 10000).catch(() => {});
  const said = await browser.evaluate(() => ({
    told: window.saidAloud, role: document.getElementById('announce').getAttribute('role'),
    zip: document.getElementById('all').textContent,
    outcomes: maps.map((m) => `${m.name}: ${m.outcome.textContent}`),
    // Each progress bar named by its map's title.
    progress: maps.map((m) => {
      const bar = m.card.querySelector('progress');
      return document.getElementById(bar.getAttribute('aria-labelledby'))?.textContent;
    }),
  }));
  assert.equal(said.role, 'status');
  for (const text of [...said.outcomes, said.zip]) assert.ok(said.told.includes(text), `said: ${text} (${said.told})`);
  assert.deepEqual(said.progress, lossMaps.slice(0, 2));
  // Past the cards in one stop, by keyboard.
  await browser.evaluate(() => document.getElementById('skip').focus());
  await browser.keys('\n');
  await waitFor(() => document.activeElement?.id === 'after-maps', null, 5000);
});

separately('a Worker that dies after a map is done', async () => {
  const lossMaps = makeLossMaps();
  // It dies once it has handed over its first map's grey map (and its
  // CRC-32), while the page has sent it the next: the first stays
  // converted, in the zip with its CRC-32, no map is sent twice, and the
  // maps after it go on.
  await workerWith(`const post = self.postMessage.bind(self); let dead = false;
    self.postMessage = (m, t) => {
      if (dead) return;
      post(m, t);
      if (m.kind === 'done') { dead = true; setTimeout(() => { throw new Error('died after a map'); }); }
    };`);
  await browser.evaluate(() => {
    window.sent = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, transfer) {
      if (message.name) window.sent.push(message.name);
      return post.call(this, message, transfer);
    };
  });
  await drop(lossMaps);
  await waitForAll(3);
  await zipShown();
  const cards = await cardsShown();
  assert.equal(cards[0].status, 0, `the map done before the Worker died: ${cards[0].outcome}`);
  for (const card of cards.filter((c) => c.status !== 0))
    assert.ok(card.failed && card.outcome.includes('died after a map'), `${card.title}: ${card.outcome}`);
  const sent = await browser.evaluate(() => window.sent);
  assert.equal(new Set(sent).size, sent.length, `each map sent to a Worker once: ${sent}`);
  const converted = cards.filter((c) => c.status === 0).map((c) => c.title);
  assert.ok(converted.length >= 2, `the others converted: ${JSON.stringify(cards)}`);
  const entries = unzip(await download('#all', 'monovert-grey.zip')); // (each entry's CRC-32 checked)
  assert.deepEqual(Object.keys(entries).sort(), converted.map(greyName).sort());
  for (const name of converted) assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
});

separately('a name shown stays with its map', async () => {
  // "x:y.bmp" has "x_y-grey.bmp" when it comes alone; "x_y.bmp", which
  // comes later, gets the number, not the name already shown.
  const [made, plain] = [makeMapFile('x:y.bmp', '3', '2'), makeMapFile('x_y.bmp', '4', '2')];
  await drop([made]);
  await waitForAll(1);
  assert.equal((await cardsShown())[0].download, 'x_y-grey.bmp');
  await drop([plain]);
  await waitForAll(2);
  await zipShown();
  assert.deepEqual((await cardsShown()).map((c) => c.download), ['x_y-grey.bmp', 'x_y-grey-2.bmp']);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), ['x_y-grey-2.bmp', 'x_y-grey.bmp']);
  assert.ok(entries['x_y-grey.bmp'].equals(nativeRun(made).output), 'x:y.bmp in the zip as x_y-grey.bmp');
  assert.ok(entries['x_y-grey-2.bmp'].equals(nativeRun(plain).output), 'x_y.bmp in the zip as x_y-grey-2.bmp');
});

separately('a folder that comes after a grey map of its name was shown', async () => {
  // shown.bmp's grey map is shown as shown-grey.bmp; then a folder of that
  // name is picked: the name stays with the map shown, and the folder (its
  // maps, and the folders in it) gets the number, or the zip would hold a
  // file and a folder of one name, and one of them could not be unpacked.
  const made = makeMapFile('shown.bmp', '3', '4');
  const alone = nativeRun(made).output; // (before shown-grey.bmp is a folder here)
  await drop([made]);
  await waitForAll(1);
  assert.equal((await cardsShown())[0].download, 'shown-grey.bmp');
  await folderIn('shown-grey.bmp', { 'm.bmp': ['4', '3'], 'sub/n.bmp': ['5', '3'] });
  await waitForAll(3);
  await zipShown();
  assert.deepEqual((await cardsShown()).map((c) => [c.title, c.download]),
                   [['shown.bmp', 'shown-grey.bmp'], ['shown-grey.bmp/m.bmp', 'm-grey.bmp'],
                    ['shown-grey.bmp/sub/n.bmp', 'n-grey.bmp']]);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(),
                   ['shown-grey.bmp', 'shown-grey.bmp-2/m-grey.bmp', 'shown-grey.bmp-2/sub/n-grey.bmp']);
  assert.ok(entries['shown-grey.bmp'].equals(alone), 'shown.bmp in the zip');
  assert.ok(entries['shown-grey.bmp-2/m-grey.bmp'].equals(nativeRun('shown-grey.bmp/m.bmp').output), 'm.bmp in the zip');
  assert.ok(entries['shown-grey.bmp-2/sub/n-grey.bmp'].equals(nativeRun('shown-grey.bmp/sub/n.bmp').output),
            'sub/n.bmp in the zip');
});

separately('a grey map lost before its download is clicked', async () => {
  const lossMaps = makeLossMaps();
  // Read back at the click: the zip made anew of those kept, and no
  // download of a grey map lost.
  await drop(lossMaps);
  await waitForAll(3);
  await zipShown();
  await loseGreyMapsOf(greySize(lossMaps[0]));
  await browser.evaluate(() => document.getElementById('all').click());
  await waitFor(() => maps[0].lost === true, null, 10000);
  await expectLost(0, lossMaps[0]);
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), [greyName(lossMaps[1]), greyName(lossMaps[2])].sort(), 'the zip of those kept');
  await loseGreyMapsOf(greySize(lossMaps[1]));
  fs.rmSync(path.join(downloads, greyName(lossMaps[1])), { force: true });
  await browser.evaluate(() => document.querySelector('#maps section:nth-of-type(2) a.download').click());
  await waitFor(() => maps[1].lost === true, null, 10000);
  await expectLost(1, lossMaps[1]);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(fs.existsSync(path.join(downloads, greyName(lossMaps[1]))), false, 'no download of a grey map lost');
});

separately('a folder whose name ends in a backslash', async () => {
  // Chromium gives the picked "a\/b.bmp" as "a//b.bmp": no folder of an
  // empty name, none named that is not there.
  await folderIn('slashes', { 's/a\\/b.bmp': ['7', '2'], 's/a/b.bmp': ['8', '2'], 's/n\\/notes.txt': 'no maps' });
  const want = { 'slashes/s/a\\/b.bmp': 'slashes/s/a_/b-grey.bmp', 'slashes/s/a/b.bmp': 'slashes/s/a/b-grey.bmp' };
  await waitForAll(2);
  assert.deepEqual((await cardsShown()).map((c) => c.title).sort(), Object.keys(want).sort());
  const notice = await browser.evaluate(() => document.getElementById('notice').textContent);
  assert.ok(notice.includes('slashes/s/n\\\u201d') || notice.includes('slashes/s/n\\」'), `the folder without maps named: ${notice}`);
  assert.equal((notice.match(/slashes/g) || []).length, 1, `no other folder named: ${notice}`);
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), Object.values(want).sort());
  for (const [name, entry] of Object.entries(want)) assert.ok(entries[entry].equals(nativeRun(name).output), `${name} in the zip as ${entry}`);
});

// Geometries, each a map made here, converted on the page and compared
// byte for byte with what the native program writes: widths 1 to 7 (rows
// of 3 to 21 bytes, padded to 4 with 3, 2, 1 or no bytes), bottom-up and
// top-down, bytes between the header block and the rows, a last row short
// of its padding (written as zeros: converted) or of a pixel (status 3),
// and every failure a map can bring on the page, each with its message.
// The status each should end with is the manual's.
function bmp({ width, height, gap = 0, after = 0, bits = 24, infoSize = 40, magic = 'BM', cut = 0, offset, seed = 0 }) {
  const rowBytes = (width * 3 + 3) & ~3;
  const h = header(width, height, offset ?? 54 + gap, { bits, infoSize, magic });
  // The colours the manual names first (red, white, black, a grey, blue),
  // then bytes of every value; padding and gap bytes not zero.
  const named = [0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128, 255, 0, 0];
  const rows = Buffer.alloc(rowBytes * Math.abs(height));
  for (let i = 0; i < rows.length; i++) rows[i] = i < named.length ? named[i] : (i * 73 + seed * 29 + 5) & 255;
  const between = Buffer.from(Array.from({ length: gap }, (_, i) => (i * 11 + 1) & 255));
  const trailing = Buffer.alloc(after, 0xa5);
  const all = Buffer.concat([h, between, rows, trailing]);
  all.writeUInt32LE(all.length, 2);
  return all.subarray(0, all.length - cut);
}

function geometries() {
  const table = [];
  const add = (name, bytes, status) => table.push({ name: `geometry/${name}.bmp`, bytes, status });
  for (let width = 1; width <= 7; width++) {
    const padding = (4 - ((width * 3) % 4)) % 4;
    add(`w${width}`, bmp({ width, height: 3, seed: width }), 0);
    add(`w${width}-top-down`, bmp({ width, height: -3, seed: width + 10 }), 0);
    add(`w${width}-gap`, bmp({ width, height: 2, gap: 5 * width, seed: width + 20 }), 0);
    if (padding > 0) add(`w${width}-no-last-padding`, bmp({ width, height: 3, cut: padding, seed: width + 30 }), 0);
    if (padding > 1) add(`w${width}-part-of-last-padding`, bmp({ width, height: 2, cut: 1, seed: width + 40 }), 0);
    add(`w${width}-cut-in-last-row`, bmp({ width, height: 2, cut: padding + 1, seed: width + 50 }), 3);
    add(`w${width}-top-down-cut-in-last-row`, bmp({ width, height: -2, cut: padding + 2, seed: width + 60 }), 3);
  }
  add('w1-top-down-gap-no-last-padding', bmp({ width: 1, height: -4, gap: 3, cut: 1 }), 0);
  add('w5-top-down-gap-no-last-padding', bmp({ width: 5, height: -2, gap: 8, cut: 1 }), 0);
  add('zero-width', bmp({ width: 0, height: 4 }), 0);
  add('zero-width-gap', bmp({ width: 0, height: -4, gap: 6 }), 0);
  add('v5-header', bmp({ width: 5, height: 2, infoSize: 124, gap: 84 }), 0);
  add('bytes-after-the-last-row', bmp({ width: 3, height: 2, after: 9 }), 0);
  add('header-only', bmp({ width: 2, height: 2 }).subarray(0, 54), 3);
  // (A header block cut short is not a BMP's: its output the input's bytes, zero-filled to 54.)
  add('cut-in-the-header', bmp({ width: 2, height: 2 }).subarray(0, 30), 42);
  add('B', Buffer.from('B'), 42);
  add('cut-in-the-gap', bmp({ width: 2, height: 2, gap: 16 }).subarray(0, 60), 3);
  add('cut-in-the-first-row', bmp({ width: 5, height: 3 }).subarray(0, 54 + 7), 3);
  add('rows-past-the-end', bmp({ width: 2, height: 1, offset: 4096 }), 3);
  for (const bits of [1, 8, 16, 32]) add(`bits-${bits}`, bmp({ width: 3, height: 2, bits }), 24);
  add('MB', bmp({ width: 3, height: 2, magic: 'MB' }), 42);
  add('text', Buffer.from('Fe Ka 15 kV\n'), 42);
  return table;
}

separately('geometries, byte for byte as the native program', async () => {
  const table = geometries();
  for (const { name, bytes } of table) write(name, bytes);
  await drop(table.map((g) => g.name));
  await waitForAll(table.length);
  const words = {
    en: { 3: 'The file ends early', 24: 'Not a 24-bit BMP file', 42: 'Not a BMP, PNG or TIFF file' },
    ja: { 3: 'ファイルが途中で終わっています', 24: '24ビットのBMPファイルではありません', 42: 'BMP・PNG・TIFFのどのファイルでもありません' },
  };
  const lang = await browser.evaluate(() => document.documentElement.lang);
  const wrong = [];
  for (const [k, { name, status }] of table.entries()) {
    const want = nativeRun(name);
    const got = await shown(k);
    const held = await browser.evaluate((k) => maps[k].grey && maps[k].grey.arrayBuffer().then((b) => {
      let s = '';
      for (const c of new Uint8Array(b)) s += String.fromCharCode(c);
      return btoa(s);
    }), k);
    const said = (what) => wrong.push(`${name}: ${what}`);
    if (want.status !== status) said(`the native program ended with ${want.status}, the manual says ${status}`);
    if (got.title !== name) said(`shown as ${got.title}`);
    if (got.status !== want.status) said(`status ${got.status}, the native program's ${want.status}`);
    if (!Buffer.from(got.transcript).equals(want.transcript))
      said(`transcript ${JSON.stringify(Buffer.from(got.transcript).toString('latin1'))}, the native program's ` +
           JSON.stringify(want.transcript.toString('latin1')));
    if (want.status === 0) {
      if (got.failed) said(`shown as failed: ${got.outcome}`);
      if (got.download !== greyName(path.basename(name))) said(`downloaded as ${got.download}`);
      if (!held || !Buffer.from(held, 'base64').equals(want.output))
        said(`grey map ${held}, the native program's ${want.output.toString('base64')}`);
    } else {
      if (!got.failed) said(`not shown as failed: ${got.outcome}`);
      if (got.download !== null) said(`a download of ${got.download}`);
      const number = lang === 'ja' ? `終了ステータス ${want.status}` : `exit status ${want.status}`;
      if (!got.outcome.includes(number) || !got.outcome.includes(words[lang][want.status]))
        said(`the outcome does not say ${number} and "${words[lang][want.status]}": ${got.outcome}`);
    }
  }
  assert.deepEqual(wrong, [], 'each geometry');
  // And in the zip, every grey map.
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  const converted = table.filter((g) => nativeRun(g.name).status === 0);
  assert.deepEqual(Object.keys(entries).sort(), converted.map((g) => greyName(g.name)).sort());
  for (const { name } of converted) assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
});

// The k-th card's download: the native program's grey map of `name`, byte for byte.
async function downloadedAsNative(k, name) {
  const file = path.basename(greyName(name));
  assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, file)).equals(nativeRun(name).output),
            `${name}, downloaded`);
  fs.rmSync(path.join(downloads, file));
}

// A 24 MB map in the folder `into` three times: whole, cut short at 20 MiB
// (after the Worker has handed on slices of its grey map), and whole again.
function wholeCutWhole(into) {
  const whole = makeMapFile('whole.bmp', '--enlarged', '2048', '4096');
  const bytes = fs.readFileSync(path.join(inputs, whole));
  return [write(`${into}/first.bmp`, bytes), write(`${into}/short.bmp`, bytes.subarray(0, 20 * 1024 * 1024)),
          write(`${into}/last.bmp`, bytes)];
}

// Maps whose files end just before, at and just after the end of a 16 MiB
// slice (as the Worker reads the file, and hands the grey map on), with
// bytes after the pixels (not copied) or a last row without its padding
// (whose grey map is longer than the map): each grey map byte for byte,
// downloaded and in the zip.
separately('maps that end at the edge of a 16 MiB slice', async () => {
  const SLICE = 16 * 1024 * 1024;
  const width = 1365; // (rows of 4,095 bytes and one of padding)
  const pixels = (rows) => Buffer.from(Array.from({ length: rows * 4096 }, (_, k) => (k * 7 + (k >> 12)) & 0xff));
  const rows4095 = Buffer.concat([header(width, 4095), pixels(4095)]); // SLICE - 4042 bytes
  const maps = [
    ['edge-before.bmp', Buffer.concat([rows4095, Buffer.alloc(4041)])],
    ['edge-at.bmp', Buffer.concat([rows4095, Buffer.alloc(4042)])],
    ['edge-after.bmp', Buffer.concat([rows4095, Buffer.alloc(4043)])],
    ['edge-pixels-across.bmp', Buffer.concat([header(width, 4096), pixels(4096)])],
    ['edge-no-padding.bmp', Buffer.concat([header(width, 4096), pixels(4096)]).subarray(0, 54 + 4096 * 4096 - 1)],
  ].map(([name, bytes]) => write(`edges/${name}`, bytes));
  assert.deepEqual(maps.map((name) => fs.statSync(path.join(inputs, name)).size),
                   [SLICE - 1, SLICE, SLICE + 1, SLICE + 54, SLICE + 53]);
  // (Read by the Worker, where it reads files: the page reads a map of up
  // to 64 MiB itself otherwise, in slices of 4 MiB, as in WebKit.)
  await browser.evaluate(() => { readWhole = 0; });
  await browser.upload('#files', maps.map((name) => path.join(inputs, name)));
  await waitForAll(maps.length, 120000);
  const cards = await cardsShown();
  for (const [k, name] of maps.entries()) {
    assert.equal(nativeRun(name).status, 0, `${name}: the native program`);
    assert.equal(cards[k].status, 0, `${name}: ${cards[k].outcome}`);
    await downloadedAsNative(k, name);
  }
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip')); // (each entry's CRC-32 checked)
  for (const name of maps)
    assert.ok(entries[path.basename(greyName(name))].equals(nativeRun(name).output), `${name} in the zip`);
  fs.rmSync(path.join(downloads, 'monovert-grey.zip'));
}, { timeout: 300000 });

// A large map cut short after the Worker has handed on slices of its grey
// map (the page had begun its Blob), between two that convert: it fails
// as the native program does, with no download and nothing in the zip,
// and the map after it is whole.
separately('a large map cut short after slices of its grey map were handed on', async () => {
  const maps = wholeCutWhole('cut');
  await browser.upload('#files', maps.map((name) => path.join(inputs, name)));
  await waitForAll(maps.length, 120000);
  const cards = await cardsShown();
  assert.equal(nativeRun(maps[1]).status, 3, 'the native program: the file ends early');
  assert.equal(cards[1].status, 3, cards[1].outcome);
  assert.equal(cards[1].download, null, 'no download of the map cut short');
  for (const k of [0, 2]) {
    assert.equal(cards[k].status, 0, cards[k].outcome);
    await downloadedAsNative(k, maps[k]);
  }
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), ['first-grey.bmp', 'last-grey.bmp']);
  fs.rmSync(path.join(downloads, 'monovert-grey.zip'));
}, { timeout: 300000 });

// The browser failing to keep a grey map made of the Blobs of its slices
// as they were handed on (its Blob cannot be read back, as one the browser
// could not keep), for a map that converts, and a map cut short once
// slices were handed on: the first card says the browser could not keep
// the map, the second the file ends early, and the map after them (of the
// first one's bytes) converts, byte for byte.
separately('a grey map whose Blob fails as its slices come', async () => {
  const maps = wholeCutWhole('unkept');
  await browser.evaluate((size) => {
    const slice = Blob.prototype.slice;
    let unkept = null; // (the first grey map of that size, not its map's file)
    Blob.prototype.slice = function (...args) {
      const part = slice.apply(this, args);
      if (this.size === size && this.type === 'image/bmp' && !(this instanceof File) && (unkept ??= this) === this)
        part.arrayBuffer = () => Promise.reject(new DOMException('The requested file could not be read.', 'NotReadableError'));
      return part;
    };
  }, greySize(maps[0]));
  await browser.upload('#files', maps.map((name) => path.join(inputs, name)));
  await waitForAll(maps.length, 120000);
  await expectLost(0, path.basename(maps[0])); // (picked one by one: by its own name)
  const cards = await cardsShown();
  assert.equal(cards[1].status, nativeRun(maps[1]).status, cards[1].outcome);
  assert.equal(cards[1].download, null);
  assert.equal(cards[2].status, 0, cards[2].outcome);
  await downloadedAsNative(2, maps[2]);
}, { engines: ['chromium', 'firefox'], timeout: 300000 });

// Many large maps at once (MANY of 4096 x 4096 and a few rows fewer, some
// 48 MB each): each card says the map converted with a download of its
// grey map, or that the browser could not keep it, never "Converted" for
// one it lost; each grey map downloaded and compared byte for byte, and
// the zip of all of them.
const MANY = 16; // (as many as headless Chromium lost on a loaded machine)
separately(`${MANY} large maps, then their downloads`, async () => {
  const big = makeMapFile('big.bmp', '--enlarged', '4096', '4096');
  const bigBytes = fs.readFileSync(path.join(inputs, big));
  const many = Array.from({ length: MANY }, (_, k) => write(`many/big${k}.bmp`,
    Buffer.concat([header(4096, 4096 - k), bigBytes.subarray(54, 54 + (4096 - k) * 4096 * 3)])));
  let at = Date.now();
  const took = (what) => {
    console.log(`  ${what}: ${Date.now() - at} ms`);
    at = Date.now();
  };
  await browser.upload('#files', many.map((name) => path.join(inputs, name)));
  await waitForAll(many.length, 600000);
  took('converted');
  const cards = await cardsShown();
  const kept = [];
  let nativeMs = 0;
  for (const [k, name] of many.entries()) {
    const card = cards[k];
    assert.equal(card.status, 0, `${name}: ${card.outcome}`);
    if (card.download === null) { // the browser could not keep it: the card says so
      await expectLost(k, name);
      continue;
    }
    assert.ok(!card.failed, `${name}: ${card.outcome}`);
    // (Not kept by nativeRun: a gigabyte of grey maps.)
    const nativeStarted = Date.now();
    const want = sha256(runNative(name, greyName(name)).output);
    nativeMs += Date.now() - nativeStarted;
    const file = path.basename(greyName(name));
    assert.equal(sha256(await download(`#maps section:nth-of-type(${k + 1}) a.download`, file)), want,
                 `${name}, downloaded byte for byte`);
    fs.rmSync(path.join(downloads, file));
    kept.push({ name, want });
  }
  took(`${kept.length} of ${many.length} grey maps kept by the browser and downloaded (the native program: ${nativeMs} ms)`);
  if (kept.length < 2) return;
  await waitFor((n) => !document.getElementById('all').hidden && document.getElementById('all').textContent.includes(n),
                String(kept.length), 60000);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  took('the zip downloaded');
  // (Picked one by one: each map by its own name, without the folder.)
  const inZip = (name) => path.basename(greyName(name));
  assert.deepEqual(Object.keys(entries).sort(), kept.map(({ name }) => inZip(name)).sort());
  for (const { name, want } of kept) assert.equal(sha256(entries[inZip(name)]), want, `${name} in the zip`);
  fs.rmSync(path.join(downloads, 'monovert-grey.zip'));
  took('the zip read');
}, { engines: ['chromium'], timeout: 900000 });

// Saving into a folder, where the browser can (Chromium): the folder
// picked is one of the page's own storage, whose files are read back
// (the browser's picker cannot be clicked by the test).  A page opened
// from a file has no storage: here it comes from a server on this machine.
separately('grey maps saved into a folder', async () => {
  const lossMaps = makeLossMaps();
  await openSaving('grey');
  // A map converted before the folder is chosen, then a folder of maps.
  await drop([lossMaps[0]]);
  await waitForAll(1);
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
  await folderIn('saved', { 's1/Fe.bmp': ['7', '3'], 's2/Fe.bmp': ['8', '3'], 's2/a:b.bmp': ['3', '2'] });
  const want = {
    [lossMaps[0]]: greyName(lossMaps[0]), 'saved/s1/Fe.bmp': 'saved/s1/Fe-grey.bmp',
    'saved/s2/Fe.bmp': 'saved/s2/Fe-grey.bmp', 'saved/s2/a:b.bmp': 'saved/s2/a_b-grey.bmp',
  };
  await waitForAll(4);
  const inFolder = await holds('grey', false);
  assert.deepEqual(Object.keys(inFolder).sort(), Object.values(want).sort(), 'each grey map in the folder, in its subfolder');
  for (const [name, file] of Object.entries(want))
    assert.ok(Buffer.from(inFolder[file], 'base64').equals(nativeRun(name).output), `${file} in the folder`);
  const cards = await cardsShown();
  for (const card of cards) {
    assert.equal(card.status, 0);
    assert.ok(card.outcome.includes(`Saved into the folder as ${want[card.title]}`), card.outcome);
  }
  // No longer in the browser's memory: read from the folder, for the downloads and the zip.
  assert.deepEqual(await browser.evaluate(() => maps.map((m) => m.grey instanceof File)), [true, true, true, true]);
  const k = cards.findIndex((c) => c.title === 'saved/s2/a:b.bmp');
  assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, 'a_b-grey.bmp'))
    .equals(nativeRun('saved/s2/a:b.bmp').output));
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  for (const [name, file] of Object.entries(want)) assert.ok(entries[file].equals(nativeRun(name).output), `${file} in the zip`);
}, { engines: ['chromium'] });

// The folder chosen for the grey maps as the user may have it: files and
// folders of their own, a disk that fills, a Worker that dies while
// saving.  (Each case a folder of the page's own storage, as above.)
separately('saving never writes over the folder\'s own files', async () => {
  const own = ownMaps();
  await openSaving('own');
  await ownEntry('own', 'own1-grey.bmp');
  await ownEntry('own', 'own2-grey.bmp', true);
  // A map converted before the folder is chosen, and one after.
  await drop([own[0]]);
  await waitForAll(1);
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
  await drop([own[1]]);
  await waitForAll(2);
  assert.deepEqual(await holds('own'), {
    'own1-grey.bmp': Buffer.from('a file of my own').toString('base64'), 'own2-grey.bmp/': true,
    'own1-grey-2.bmp': base64Of(own[0]), 'own2-grey-2.bmp': base64Of(own[1]),
  });
  const cards = await cardsShown();
  for (const [k, card] of cards.entries())
    assert.ok(card.outcome.includes(`Saved into the folder as own${k + 1}-grey-2.bmp`), card.outcome);
  assert.deepEqual(cards.map((c) => c.download), ['own1-grey-2.bmp', 'own2-grey-2.bmp']);
}, { engines: ['chromium'] });

// The folder holds a file of its own where a folder of grey maps goes: the
// folder is numbered (for a map converted before the folder was chosen
// and one after), and the file is left as it was.
separately('saving where the folder holds a file of a folder\'s name', async () => {
  const [one, two] = ownMaps();
  await openSaving('own-dirs');
  await ownEntry('own-dirs', 's1');
  const inS1 = (name) => ({ path: `s1/${name}`, base64: fs.readFileSync(path.join(inputs, name)).toString('base64') });
  await dropFolders([inS1(one)]);
  await waitForAll(1);
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
  await dropFolders([inS1(two)]);
  await waitForAll(2);
  await waitFor(() => maps[1].savedAs !== undefined, null, 60000);
  assert.deepEqual(await holds('own-dirs'), {
    s1: Buffer.from('a file of my own').toString('base64'), 's1-2/': true,
    's1-2/own1-grey.bmp': base64Of(one), 's1-2/own2-grey.bmp': base64Of(two),
  });
  const cards = await cardsShown();
  for (const [k, card] of cards.entries())
    assert.ok(card.outcome.includes(`Saved into the folder as s1-2/own${k + 1}-grey.bmp`), card.outcome);
}, { engines: ['chromium'] });

separately('a grey map that could not be written', async () => {
  const own = ownMaps();
  await openSaving('full');
  await workerWith('FileSystemWritableFileStream.prototype.write = () => ' +
                   'Promise.reject(new DOMException("the disk is full", "QuotaExceededError"));');
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => saveInto !== null, null, 10000);
  await drop([own[0]]);
  await waitForAll(1);
  await waitFor(() => maps.every((m) => !m.saving && (m.savedAs || m.saveError)), null, 60000);
  assert.deepEqual(await holds('full'), {}, 'no grey map half made left in the folder');
  const [card] = await cardsShown();
  assert.ok(card.outcome.includes('could not be saved') && card.outcome.includes('the disk is full'), card.outcome);
  assert.equal(card.download, greyName(own[0]), 'downloaded instead');
}, { engines: ['chromium'] });

separately('a Worker that dies while saving', async () => {
  const own = ownMaps();
  await openSaving('dies');
  await drop(own);
  await waitForAll(2);
  // The Worker dies as it is sent the first grey map to save.
  await browser.evaluate(() => {
    worker.postMessage = function (message, transfer) {
      Worker.prototype.postMessage.call(this, message, transfer);
      if (message.grey) this.dispatchEvent(new ErrorEvent('error', { message: 'died while saving', cancelable: true }));
    };
    document.getElementById('save-folder').click();
  });
  await waitFor(() => maps.every((m) => !m.saving && (m.savedAs || m.saveError)), null, 60000);
  const [notSaved, savedOne] = await cardsShown();
  assert.ok(notSaved.outcome.includes('could not be saved') && notSaved.outcome.includes('died while saving'), notSaved.outcome);
  assert.ok(savedOne.outcome.includes('Saved into the folder as own2-grey.bmp'), savedOne.outcome);
  // The folder chosen again: saved.
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
  assert.deepEqual(await holdsSettled('dies'), { 'own1-grey.bmp': base64Of(own[0]), 'own2-grey.bmp': base64Of(own[1]) });
}, { engines: ['chromium'] });

separately('a Worker that dies while writing into the folder', async () => {
  // It dies with a grey map's file begun in the folder, not yet written:
  // a map converted after the folder was chosen fails, and the next is
  // saved; grey maps sent to be saved are not, and are when the folder is
  // chosen again.  No empty file is left in the folder.
  const own = ownMaps();
  const dying = 'FileSystemWritableFileStream.prototype.write = function () {\n' +
    '  setTimeout(() => { throw new Error("died while writing"); });\n  return new Promise(() => {});\n};';
  await openSaving('begun');
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => saveInto !== null, null, 10000);
  await workerWith(dying);
  await drop(own);
  await waitForAll(2);
  const [died, next] = await cardsShown();
  assert.ok(died.failed && died.status === null && died.outcome.includes('died while writing'), died.outcome);
  assert.ok(next.outcome.includes('Saved into the folder as own2-grey.bmp'), next.outcome);
  assert.deepEqual(await holdsSettled('begun'), { 'own2-grey.bmp': base64Of(own[1]) });

  await openSaving('begun-later');
  await drop(own);
  await waitForAll(2);
  await workerWith(dying);
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps.every((m) => !m.saving && (m.savedAs || m.saveError)), null, 60000);
  for (const card of await cardsShown())
    assert.ok(card.outcome.includes('could not be saved') && card.outcome.includes('died while writing'), card.outcome);
  assert.deepEqual(await holdsSettled('begun-later'), {}, 'no grey map begun left in the folder');
  await browser.evaluate(() => document.getElementById('save-folder').click());
  await waitFor(() => maps.every((m) => m.savedAs !== undefined), null, 60000);
  assert.deepEqual(await holdsSettled('begun-later'), { 'own1-grey.bmp': base64Of(own[0]), 'own2-grey.bmp': base64Of(own[1]) });
}, { engines: ['chromium'] });

// ---- Running them: each case on the page opened anew, told as it ends;
// one that takes too long, or leaves the browser not answering, gets the
// next case a new browser.
async function runCases() {
  const failures = [];
  let ran = 0;
  const startedAll = Date.now();
  const relaunch = async () => {
    if (browser) await Promise.race([browser.close().catch(() => {}), sleep(20000)]);
    browser = await launch(engine, { downloads });
  };
  // The page anew (in WebKit in a window anew, the page's whole height its
  // own: see freshWindow); a browser that cannot open it (gone, or not
  // answering) is started anew.
  const openPage = async () => {
    try {
      await browser.freshWindow?.();
      await browser.open(pageUrl);
    } catch (e) {
      console.log(`(a new browser: ${String(e.message).split('\n')[0]})`);
      await relaunch();
      await browser.open(pageUrl);
    }
  };
  try {
    await relaunch();
    for (const { what, run, timeout = 300000 } of cases) {
      if (only && !only.test(what)) continue;
      ran++;
      const started = Date.now();
      const before = { browser, requests: browser.requests.length, errors: browser.errors.length };
      let timer;
      try {
        await openPage();
        await Promise.race([run(), new Promise((_, fail) => {
          timer = setTimeout(() => fail(new Error(`no end after ${timeout / 1000} s`)), timeout);
        })]);
        // Nothing left the page: every address it asked for is its own file,
        // in memory, or the page served here; no dialog, no page error.
        await browser.record();
        if (before.browser !== browser) Object.assign(before, { requests: 0, errors: 0 }); // (started anew)
        const outside = browser.requests.slice(before.requests).filter((u) => !/^(file|blob|data):/.test(u) && !served.has(u));
        assert.deepEqual(outside, [], 'requests that left the page');
        assert.deepEqual(browser.errors.slice(before.errors), [], 'no dialog, no page error');
        console.log(`passed: ${what} (${Date.now() - started} ms)`);
      } catch (e) {
        console.log(`FAILED: ${what} (${Date.now() - started} ms)`);
        console.error(e);
        failures.push({ what, e });
        await browser.record().catch(() => {}); // (what it said is this case's)
        const answers = await Promise.race([browser.evaluate(() => true).catch(() => false), sleep(10000)]);
        if (answers !== true || String(e.message).startsWith('no end after')) await relaunch();
      } finally {
        clearTimeout(timer);
      }
    }
  } catch (e) {
    failures.push({ what: 'the browser', e });
    console.error(e);
  } finally {
    await browser?.close().catch(() => {});
    server?.close();
  }
  const took = `${Math.round((Date.now() - startedAll) / 1000)} s`;
  if (ran === 0) failures.push({ what: `no case named like ${only}`, e: new Error('no case ran') });
  if (failures.length > 0) {
    console.error(`\npage test in ${engine}: ${failures.length} of ${ran} cases failed (${took}):`);
    for (const { what, e } of failures) console.error(`- ${what}: ${String(e.message).split('\n').slice(0, 12).join('\n    ')}`);
    process.exit(1);
  }
  console.log(`page test passed in ${engine}: ${ran} cases (${took})`);
  process.exit(0);
}

// The entries of a zip whose files are stored (not compressed), by name.
function unzip(bytes) {
  const entries = {};
  const end = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'a zip ends with its directory');
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  for (let i = 0; i < count; i++) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50);
    const method = bytes.readUInt16LE(at + 10), crc = bytes.readUInt32LE(at + 16);
    const size = bytes.readUInt32LE(at + 24), nameLength = bytes.readUInt16LE(at + 28);
    const extra = bytes.readUInt16LE(at + 30), comment = bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    const name = bytes.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    assert.equal(method, 0);
    // Made by Unix, names flagged UTF-8: unzip reads the names of a zip
    // made by MS-DOS in code page 437.
    assert.equal(bytes.readUInt8(at + 5), 3, `${name}: made by Unix`);
    assert.ok(bytes.readUInt16LE(at + 8) & 0x0800, `${name}: UTF-8 name`);
    const data = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    entries[name] = bytes.subarray(data, data + size);
    assert.equal(crc32(entries[name]), crc, `${name}: CRC-32`);
    at += 46 + nameLength + extra + comment;
  }
  return entries;
}

function crc32(bytes) {
  // (A byte's eight steps worked out once for each byte: a zip of a gigabyte.)
  const table = crc32.table ??= Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

separately('a file that changes or goes while it is read', async () => {
  // The Worker reads a map in slices of 16 MiB as the program asks for
  // them (17 MB: two slices), all but the first, which the page reads.
  // The browser refuses the second slice of the first map (as it
  // does a file changed on the disk since it was picked), gives too few
  // bytes of the second map's (a file cut meanwhile); the third converts.
  // (Where a Worker can read no file, WebKit's, the page reads each map
  // whole before it is converted, as the case of a file gone tells.)
  if (!(await browser.evaluate(() => workersRead))) return;
  await browser.evaluate(() => { readWhole = 0; }); // (the page reads a map of up to 64 MiB itself otherwise)
  const [changed, cut] = ['changed.bmp', 'cut.bmp'].map((name) => makeMapFile(name, '2400', '2400'));
  const [after] = ['after.bmp'].map((name) => makeMapFile(name, '9', '3'));
  await workerWith(`let reads = 0; const read = FileReaderSync.prototype.readAsArrayBuffer;
    FileReaderSync.prototype.readAsArrayBuffer = function (blob) {
      reads++;
      if (reads === 1) throw new DOMException('The file changed on the disk.', 'NotReadableError');
      const bytes = read.call(this, blob);
      return reads === 2 ? bytes.slice(0, 1000) : bytes;
    };`);
  await drop([changed, cut, after]);
  await waitForAll(3);
  const cards = await cardsShown();
  for (const [k, said] of [[0, 'NotReadableError'], [1, 'changed while it was read']]) {
    assert.equal(cards[k].status, null, cards[k].outcome);
    assert.ok(cards[k].failed && cards[k].download === null, `${cards[k].title}: nothing to download`);
    assert.ok(/could not be read|読めませんでした/.test(cards[k].outcome) && cards[k].outcome.includes(said),
              `${cards[k].title}: ${cards[k].outcome}`);
    assert.ok(!/Converted|変換しました/.test(cards[k].outcome), cards[k].outcome);
  }
  assert.equal(cards[2].status, 0, cards[2].outcome);
  assert.ok((await download('#maps section:nth-of-type(3) a.download', greyName(after))).equals(nativeRun(after).output));
});

separately('PNG and TIFF maps, each grey map in its own format', async () => {
  // Dropped one by one: a.tif and a.tiff both want a-grey.tif, the
  // second numbered in the zip; a PNG named .bmp is read as a PNG and
  // written as a BMP.  Each the native program's bytes for the same map
  // and output name.
  const names = pillowMaps([
    { name: 'Fe.png', width: 37, height: 23, seed: 1 },
    { name: 'a.tif', width: 19, height: 11, seed: 2 },
    { name: 'a.tiff', width: 8, height: 30, seed: 3, options: { compression: 'tiff_adobe_deflate' } },
    { name: 'png-named.bmp', width: 5, height: 4, seed: 4, options: { format: 'PNG' } },
  ]);
  await drop(names);
  await waitForAll(names.length);
  const cards = await cardsShown();
  const want = { 'Fe.png': 'Fe-grey.png', 'a.tif': 'a-grey.tif', 'a.tiff': 'a-grey-2.tif', 'png-named.bmp': 'png-named-grey.bmp' };
  for (const [k, name] of names.entries()) {
    const got = await shown(k);
    const native = expectLikeNative(k, name, got);
    assert.equal(got.status, 0, `${name}: ${got.outcome}`);
    assert.equal(cards[k].download, want[name], `${name}: the download's name`);
    const bytes = await download(`#maps section:nth-of-type(${k + 1}) a.download`, want[name]);
    assert.ok(bytes.equals(native.output), `${name}: the downloaded bytes are the native program's`);
  }
  // The pictures, drawn as the program reads the maps and the grey maps,
  // in every browser (which of them decodes a TIFF does not matter).
  await picturesDrawn();
  for (const [k, name] of names.entries()) {
    const got = await shown(k);
    assert.deepEqual(got.pictures, ['yes', 'yes'], `${name}: the pictures`);
    assert.deepEqual(got.notShown, [], `${name}: nothing said in their place`);
  }
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  const entries = unzip(await download('#all', 'monovert-grey.zip')); // (each entry's CRC-32 checked)
  assert.deepEqual(Object.keys(entries).sort(), Object.values(want).sort());
  for (const [k, name] of names.entries())
    assert.ok(entries[want[name]].equals(nativeRun(name).output), `${name} in the zip`);
});

// The pictures of a map and its grey map, drawn as the program reads them
// (a TIFF in Chromium and Firefox too, which decode none), each pixel of a
// picture the mean of the map's pixels it covers: a 6 x 5 TIFF of 30
// colours, drawn as it is, and a BMP of 2048 x 6 drawn 1024 x 3, each
// pixel the mean of 2 x 2, its colours made here and its grey levels the
// native program's grey maps as Pillow decodes them.  A picture out of
// view is not drawn until it is scrolled into view.
separately('the pictures, drawn as the program reads the maps', async () => {
  const colour = (x, y) => [20 + 40 * x, 10 + 60 * y, (53 * x + 101 * y) % 256];
  const wideColour = (x, y) => [(7 * x + 50 * y) % 256, (x >> 2) % 256, 255 - 40 * y];
  const tiff = 'pictures/spots.tif';
  fs.mkdirSync(path.join(inputs, 'pictures'), { recursive: true });
  execFileSync('/usr/bin/python3', ['-c', `
import json, sys
from PIL import Image
image = Image.new("RGB", (6, 5))
image.putdata([tuple(p) for p in json.loads(sys.argv[2])])
image.save(sys.argv[1])
`, path.join(inputs, tiff), JSON.stringify(Array.from({ length: 30 }, (_, k) => colour(k % 6, Math.floor(k / 6))))]);
  const rowBytes = 2048 * 3, rows = [];
  for (let y = 5; y >= 0; y--) { // (bottom-up)
    const row = Buffer.alloc(rowBytes);
    for (let x = 0; x < 2048; x++) row.set(wideColour(x, y).reverse(), 3 * x);
    rows.push(row);
  }
  const wide = write('pictures/wide.bmp', Buffer.concat([header(2048, 6), ...rows]));
  await drop([tiff, wide]);
  await waitForAll(2);
  // (A window low enough that the second card is out of view with the first's pictures in it.)
  try {
    await browser.resize(1200, 600);
    await browser.evaluate(() => maps[0].previews[0].scrollIntoView());
    await waitFor(() => maps[0].previews.every((c) => c.dataset.drawn), null, 60000);
    await waitFor(() => drawing === null && toDraw.size === 0, null, 60000);
    assert.deepEqual(await browser.evaluate(() => maps[1].previews.map((c) =>
      [c.getBoundingClientRect().top > window.innerHeight, c.dataset.drawn ?? null])), [[true, null], [true, null]],
    'the second card\'s pictures, out of view, not drawn');
  } finally {
    await browser.resize(1200, 900);
  }
  await picturesDrawn();
  const mean = (block) => [0, 1, 2].map((c) => Math.floor((block.reduce((n, p) => n + p[c], 0) + 2) / 4));
  const cases = [
    { map: 0, size: [6, 5], spots: [[0, 0], [5, 0], [3, 1], [2, 3], [5, 4]], colour, grey: pillowPixels(nativeRun(tiff).output),
      at: (pixels, x, y) => pixels[y][x] },
    { map: 1, size: [1024, 3], spots: [[0, 0], [517, 1], [100, 2], [1023, 2]], colour: (x, y) =>
      mean([[0, 0], [1, 0], [0, 1], [1, 1]].map(([dx, dy]) => wideColour(2 * x + dx, 2 * y + dy))),
      grey: pillowPixels(nativeRun(wide).output),
      at: (pixels, x, y) => mean([[0, 0], [1, 0], [0, 1], [1, 1]].map(([dx, dy]) => pixels[2 * y + dy][2 * x + dx])) },
  ];
  for (const { map, size, spots, colour: want, grey, at } of cases) {
    const name = [tiff, wide][map];
    const got = await shown(map);
    assert.deepEqual([got.pictures, got.notShown], [['yes', 'yes'], []], `${name}: both pictures drawn`);
    for (const [figure, expected] of [[1, (x, y) => want(x, y)], [2, (x, y) => at(grey, x, y)]]) {
      const seen = await canvasPixels(`#maps section:nth-of-type(${map + 1}) figure:nth-of-type(${figure}) canvas`, spots);
      assert.deepEqual([seen.width, seen.height], size, `${name}, picture ${figure}: its size`);
      assert.deepEqual(seen.pixels, spots.map(([x, y]) => [...expected(x, y), 255]),
                       `${name}, picture ${figure}: its pixels at ${JSON.stringify(spots)}`);
    }
  }
});

// One sample's folder whose maps' grey names clash on a Windows or Mac
// disk: named in the zip as the native program's folder job names them
// (monovert MAPS GREY), and as the rule says, written out here by hand:
// of names one disk takes for one, the first in the byte order of the
// paths keeps NAME-grey.EXT, the next gets NAME-grey-2.EXT.
separately('a folder of clashing names, named as the program\'s folder job names it', async () => {
  const nfc = '\u30ac', nfd = '\u30ab\u3099'; // ガ as one character, and as カ and its mark
  const [tif, tiff] = pillowMaps([{ name: 'made/clash.tif', width: 9, height: 4, seed: 8 },
                                  { name: 'made/clash.tiff', width: 6, height: 7, seed: 9 }]);
  await folderIn('clash', {
    'Fe.bmp': ['5', '3'], 'FE.bmp': ['6', '3'], 'Fe.tif': fs.readFileSync(path.join(inputs, tif)),
    'Fe.tiff': fs.readFileSync(path.join(inputs, tiff)), 'a:b.bmp': ['7', '3'], 'a_b.bmp': ['8', '3'],
    [`${nfc}.bmp`]: ['9', '3'], [`${nfd}.bmp`]: ['10', '3'],
  });
  const want = {
    'clash/FE.bmp': 'clash/FE-grey.bmp', 'clash/Fe.bmp': 'clash/Fe-grey-2.bmp',
    'clash/Fe.tif': 'clash/Fe-grey.tif', 'clash/Fe.tiff': 'clash/Fe-grey-2.tif',
    'clash/a:b.bmp': 'clash/a_b-grey.bmp', 'clash/a_b.bmp': 'clash/a_b-grey-2.bmp',
    [`clash/${nfd}.bmp`]: `clash/${nfd}-grey.bmp`, [`clash/${nfc}.bmp`]: `clash/${nfc}-grey-2.bmp`,
  };
  await waitForAll(Object.keys(want).length);
  const cards = await cardsShown();
  assert.deepEqual(cards.map((c) => c.title).sort(), Object.keys(want).sort());
  for (const card of cards) assert.equal(card.download, path.basename(want[card.title]), `${card.title}: its download`);
  await zipShown();
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), Object.values(want).sort(), 'the zip\'s names, as written out');
  // The native program's folder job on the same folder.
  const grey = path.join(work, 'clash-grey');
  fs.rmSync(grey, { recursive: true, force: true });
  execFileSync(native, [path.join(inputs, 'clash'), grey]);
  const job = {};
  for (const name of fs.readdirSync(grey)) job[`clash/${name}`] = fs.readFileSync(path.join(grey, name));
  assert.deepEqual(Object.keys(entries).sort(), Object.keys(job).sort(), 'the zip\'s names, as the folder job\'s');
  for (const [name, bytes] of Object.entries(job)) assert.ok(entries[name].equals(bytes), `${name}: the folder job's bytes`);
});

// The grey maps' format chosen on the page: a BMP map with PNG chosen
// gives NAME-grey.png, the bytes the native program writes with
// --format=png (its folder job, on a folder of that map); the choice is
// kept from one visit to the next (and set back after, for the others).
separately('the grey maps\' format, chosen and remembered', async () => {
  const name = makeMapFile('chosen/Ti.bmp', '13', '5');
  const grey = path.join(work, 'chosen-grey');
  fs.rmSync(grey, { recursive: true, force: true });
  execFileSync(native, ['--format=png', path.join(inputs, 'chosen'), grey]);
  const want = fs.readFileSync(path.join(grey, 'Ti-grey.png'));
  assert.deepEqual([...want.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], 'the folder job wrote a PNG');
  const choose = (value) => browser.evaluate((value) => {
    const select = document.getElementById('format');
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
  try {
    await choose('png');
    await browser.open(pageUrl);
    assert.equal(await browser.evaluate(() => document.getElementById('format').value), 'png', 'kept after a reload');
    await browser.upload('#files', [path.join(inputs, name)]);
    await waitForAll(1);
    const [card] = await cardsShown();
    assert.equal(card.download, 'Ti-grey.png', card.outcome);
    assert.ok((await download('#maps a.download', 'Ti-grey.png')).equals(want), 'the bytes of monovert --format=png');
  } finally {
    await choose('own');
  }
  await browser.open(pageUrl);
  assert.equal(await browser.evaluate(() => document.getElementById('format').value), 'own');
});

separately('a folder of PNG and TIFF maps, their earlier grey maps left out', async () => {
  const [png, tif] = pillowMaps([{ name: 'made/Co.png', width: 6, height: 5, seed: 5 },
                                 { name: 'made/Ni.tiff', width: 7, height: 3, seed: 6 }]);
  const earlier = Buffer.from('an earlier grey map');
  await folderIn('pt', { 'Co.png': fs.readFileSync(path.join(inputs, png)), 'Co-grey.png': earlier,
                         'Ni.tiff': fs.readFileSync(path.join(inputs, tif)), 'Ni-grey.tif': earlier,
                         'notes.txt': 'not a map' });
  await waitForAll(2);
  const cards = await cardsShown();
  assert.deepEqual(cards.map((c) => [c.title, c.status, c.download]),
                   [['pt/Co.png', 0, 'Co-grey.png'], ['pt/Ni.tiff', 0, 'Ni-grey.tif']]);
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  const entries = unzip(await download('#all', 'monovert-grey.zip'));
  assert.deepEqual(Object.keys(entries).sort(), ['pt/Co-grey.png', 'pt/Ni-grey.tif']);
  assert.ok(entries['pt/Co-grey.png'].equals(nativeRun('pt/Co.png').output), 'the PNG in the zip');
  assert.ok(entries['pt/Ni-grey.tif'].equals(nativeRun('pt/Ni.tiff').output), 'the TIFF in the zip');
});

separately('a PNG whose data breaks its CRC', async () => {
  // A byte of the compressed data changed, the CRC left as it was: the
  // program's status 4 and its message, no grey map.
  const [good] = pillowMaps([{ name: 'crc-good.png', width: 20, height: 10, seed: 7 }]);
  const bytes = Buffer.from(fs.readFileSync(path.join(inputs, good)));
  bytes[bytes.indexOf('IDAT') + 10] ^= 0x55;
  const bad = write('crc-bad.png', bytes);
  await drop([bad]);
  await waitForAll(1);
  const got = await shown(0);
  expectLikeNative(0, bad, got);
  assert.equal(got.status, 4, got.outcome);
  assert.ok(got.transcriptText.includes('PNGファイルのデータが壊れています。'), got.transcriptText);
  assert.ok(got.outcome.includes('4') && /PNG/.test(got.outcome), got.outcome);
  assert.equal(got.download, null, 'no grey map to download');
});

