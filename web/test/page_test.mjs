// monovert.html in one browser engine (Chromium, Firefox or WebKit, as
// engines.mjs starts them), opened from a file: maps dropped and picked,
// what the page shows, the bytes it lets the user download, compared with
// what the native program writes for the same maps; an accessibility audit
// (axe-core) and the page used by keyboard alone.
//
//   node page_test.mjs ENGINE PAGE.html NATIVE_MONOVERT MAKE_MAP WORK_DIR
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

function makeMapFile(name, ...args) {
  execFileSync(makeMap, [...args, path.join(inputs, name)]);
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
// gives it: its status, its transcript and its output, byte for byte.
const nativeRuns = new Map();
function nativeRun(name) {
  if (!nativeRuns.has(name)) nativeRuns.set(name, runNative(name));
  return nativeRuns.get(name);
}

function runNative(name) {
  const out = path.join(inputs, greyName(name));
  // A grey map already there (in a folder, beside its map) is put back after.
  const there = fs.existsSync(out) ? fs.readFileSync(out) : null;
  let status = 0, transcript;
  try {
    transcript = execFileSync(native, [name, greyName(name)], { cwd: inputs });
  } catch (e) {
    status = e.status;
    transcript = e.stdout;
  }
  const output = fs.readFileSync(out);
  if (there) fs.writeFileSync(out, there);
  else fs.rmSync(out);
  return { status, transcript, output };
}

// A 24-bit BMP header block.
function header(width, height, offset = 54) {
  const h = Buffer.alloc(54);
  h.write('BM', 0, 'latin1');
  h.writeUInt32LE(offset, 10);
  h.writeUInt32LE(40, 14);
  h.writeInt32LE(width, 18);
  h.writeInt32LE(height, 22);
  h.writeUInt16LE(1, 26);
  h.writeUInt16LE(24, 28);
  return h;
}

// ---- The browser and the page.

const browser = await launch(engine, { downloads });
let failed = false;
try {
  await browser.open(pathToFileURL(pagePath).href);

  // Waits until fn(arg) in the page is true.
  async function waitFor(fn, arg, timeout = 300000) {
    for (const until = Date.now() + timeout; !(await browser.evaluate(fn, arg));) {
      assert.ok(Date.now() < until, `waited ${timeout} ms for ${fn}`);
      await new Promise((r) => setTimeout(r, 100));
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

  const waitForAll = (count) =>
    waitFor((n) => maps.length === n && maps.every((m) => m.state === 'done'), count);

  // What the page shows and keeps of map k.
  function shown(k) {
    return browser.evaluate((k) => {
      const m = maps[k];
      const link = m.card.querySelector('a.download');
      return {
        title: m.card.querySelector('h2').textContent,
        outcome: m.outcome.textContent,
        status: m.status,
        transcript: Array.from(m.transcriptBytes),
        transcriptText: m.card.querySelector('pre.transcript').textContent,
        download: link && link.getAttribute('download'),
        pictures: [...m.card.querySelectorAll('.pictures canvas')].map((c) => c.dataset.drawn),
      };
    }, k);
  }

  // Waits for the browser to save `name` (after `act`) and returns its bytes.
  async function saved(name, act) {
    const file = path.join(downloads, name);
    fs.rmSync(file, { force: true });
    await act();
    for (let waited = 0; !fs.existsSync(file); waited += 100) {
      assert.ok(waited < 120000, `no download of ${name}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    let size = -1;
    for (;;) { // until the browser has finished writing it
      await new Promise((r) => setTimeout(r, 200));
      const now = fs.statSync(file).size;
      if (now === size && now > 0) return fs.readFileSync(file);
      size = now;
    }
  }

  // Clicks a link and returns the bytes of the file the browser saved.
  const download = (selector, name) =>
    saved(name, () => browser.evaluate((s) => document.querySelector(s).click(), selector));

  function expectLikeNative(k, name, got) {
    const want = nativeRun(name);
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

  await audit('as it opens');

  // 1. Two maps and a file that is not a BMP, dropped at once.
  const fe = makeMapFile('Fe map.bmp', '254', '254');     // rows with padding
  const si = makeMapFile('Si.bmp', '--jpeg-like', '64', '40');
  const notes = write('notes.txt', 'measurement notes, not a map\n');
  await drop([fe, si, notes]);
  await waitForAll(3);
  await waitFor(() => [...document.querySelectorAll('.pictures canvas')].every((c) => c.dataset.drawn), null, 60000);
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
  assert.ok(text.outcome.includes('42'));

  // The zip of both grey maps.
  await waitFor(() => !document.getElementById('all').hidden, null, 60000);
  const zip = await download('#all', 'monovert-grey.zip');
  const entries = unzip(zip);
  assert.deepEqual(Object.keys(entries).sort(), [greyName(fe), greyName(si)].sort());
  for (const name of [fe, si])
    assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
  await browser.evaluate(() => window.scrollTo(0, 0));
  await browser.screenshot(path.join(work, 'page.png'));

  // By keyboard alone: Tab reaches the language button, the file input
  // (the drop area shows it has the focus), each download and the zip, in
  // the page's order; Enter and Space press the button, Enter downloads.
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

  // 2. A map cut short, a top-down map with a colour table, a strange name.
  const whole = fs.readFileSync(path.join(inputs, fe));
  const cut = write('cut.bmp', whole.subarray(0, 54 + 2000));
  const rows = Buffer.alloc(2 * 12);
  for (let i = 0; i < rows.length; i++) rows[i] = (i * 37 + 11) & 255;
  const topDown = write('top-down.bmp', Buffer.concat([header(3, -2, 62), Buffer.from('TABLE...'), rows]));
  const strange = write('<img src=x onerror=alert(1)>.bmp', whole);
  await drop([cut, topDown, strange]);
  await waitForAll(6);
  const cutShown = await shown(3);
  expectLikeNative(3, cut, cutShown);
  assert.equal(cutShown.status, 3);
  assert.equal(cutShown.download, null, 'no ordinary download of an incomplete output');
  assert.ok(cutShown.transcriptText.includes('入力ファイルが途中で終わっています。'));
  const topShown = await shown(4);
  const topWant = expectLikeNative(4, topDown, topShown);
  assert.ok((await download('#maps section:nth-of-type(5) a.download', greyName(topDown))).equals(topWant.output));
  const strangeShown = await shown(5);
  assert.equal(strangeShown.title, strange, 'the name shown as text');
  assert.equal(await browser.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0,
               'no markup from a name');

  // 3. A 4096 x 4096 map (48 MB), picked with the file input.
  const big = makeMapFile('big.bmp', '--enlarged', '4096', '4096');
  await browser.upload('#files', [path.join(inputs, big)]);
  await waitForAll(7);
  const bigShown = await shown(6);
  assert.equal(bigShown.status, 0);
  // The program streams: its memory is what it started with (16 MiB), whatever the map.
  assert.equal(await browser.evaluate(() => maps[6].memory), 16 * 1024 * 1024);
  assert.ok((await download('#maps section:nth-of-type(7) a.download', greyName(big))).equals(nativeRun(big).output),
            'the 4096 x 4096 map, byte for byte');

  // 4. A map whose last row lacks its padding (the page's array for the
  // output grows by what is written past the input's end, not doubling);
  // a name of characters that only code page 932 has (the transcript
  // holds its code page 932 bytes, as the Windows program writes them);
  // a long name without spaces (no part of the page wider than the window).
  const unpadded = write('unpadded.bmp', whole.subarray(0, whole.length - 2));
  // Each character and its bytes in code page 932, from its table.
  const cp932 = [['①', [0x87, 0x40]], ['～', [0x81, 0x60]], ['髙', [0xFB, 0xFC]], ['ⅰ', [0xFA, 0x40]],
                 ['∵', [0x81, 0xE6]], ['あ', [0x82, 0xA0]], ['ｱ', [0xB1]], ['é', [0x3F]], ['_', [0x5F]]];
  const japanese = cp932.map(([c]) => c).join('');
  const named = makeMapFile(`${japanese}.bmp`, '5', '2');
  const long = makeMapFile('EPMA_Fe-Ka_2024-05-12_sample0123_area04_15kV_50nA_map.bmp', '17', '9');
  await drop([unpadded, named, long]);
  await waitForAll(10);
  const unpaddedShown = await shown(7);
  const unpaddedWant = expectLikeNative(7, unpadded, unpaddedShown);
  assert.equal(unpaddedWant.output.length, whole.length, 'the native program writes the missing padding');
  assert.equal(await browser.evaluate(() => maps[7].held), unpaddedWant.output.length,
               'the array that held the output: as long as the output');
  assert.ok((await download('#maps section:nth-of-type(8) a.download', greyName(unpadded))).equals(unpaddedWant.output));
  const namedShown = await shown(8);
  const namedWant = nativeRun(named);
  const utf8 = Buffer.from(japanese), inCp932 = Buffer.from(cp932.flatMap(([, bytes]) => bytes));
  const want932 = Buffer.from(namedWant.transcript.toString('latin1').replaceAll(utf8.toString('latin1'),
                                                                                 inCp932.toString('latin1')), 'latin1');
  assert.ok(want932.length < namedWant.transcript.length, 'the name is in the transcript');
  assert.equal(namedShown.status, 0);
  assert.deepEqual(Buffer.from(namedShown.transcript), want932, 'the name in code page 932');
  assert.ok(namedShown.transcriptText.includes(`①～髙ⅰ∵あｱ?_-grey.bmp`), 'and shown as such');
  assert.ok((await download('#maps section:nth-of-type(9) a.download', greyName(named))).equals(namedWant.output));
  expectLikeNative(9, long, await shown(9));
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

  // 5. Whole folders, as labs keep them: a folder per sample, maps of the
  // same names in each, a grey map already written beside its map (left
  // out), a grey map without its map (a map like any other), a text file
  // (left out), a file named .bmp that is not one, a folder deeper down.
  const tree = {
    's1/Fe.bmp': ['254', '254'], 's1/Ti.bmp': ['--jpeg-like', '31', '7'], 's1/Fe-grey.bmp': ['3', '3'],
    's2/Fe.bmp': ['--enlarged', '40', '30'], 's2/Ti.bmp': ['9', '4'], 's2/Si-grey.bmp': ['6', '5'],
    's2/notes.txt': 'not a map', 's2/broken.bmp': 'not a map either', 's2/deeper/Fe.bmp': ['2', '1'],
    // A folder differing in case alone is another folder: its map named as
    // a grey map has no map beside it.
    'S3/Co.bmp': ['4', '2'], 's3/Co-grey.bmp': ['5', '3'],
  };
  for (const [name, what] of Object.entries(tree)) {
    fs.mkdirSync(path.dirname(path.join(inputs, 'samples', name)), { recursive: true });
    if (typeof what === 'string') write(path.join('samples', name), what);
    else makeMapFile(path.join('samples', name), ...what);
  }
  // Every .bmp but the grey map beside its map, by path.
  const inTree = ['S3/Co.bmp', 's1/Fe.bmp', 's1/Ti.bmp', 's2/Fe.bmp', 's2/Si-grey.bmp', 's2/Ti.bmp', 's2/broken.bmp',
                  's2/deeper/Fe.bmp', 's3/Co-grey.bmp'].map((p) => `samples/${p}`);
  const treeFiles = Object.keys(tree).map((name) => ({
    path: `samples/${name}`, base64: fs.readFileSync(path.join(inputs, 'samples', name)).toString('base64'),
  }));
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
  // Picked with the folder input in Chromium; Firefox's WebDriver BiDi and
  // WebKitWebDriver set files only, not folders: there, dropped.
  if (browser.engine === 'chromium') await browser.upload('#folder', [path.join(inputs, 'samples')]);
  else await dropFolders(treeFiles);
  await waitForAll(10 + inTree.length);
  const folderZip = () => download('#all', 'monovert-grey.zip');
  for (const [k, name] of inTree.entries()) {
    const got = await shown(10 + k);
    assert.equal(got.title, name, 'each map shown by its path within the folder');
    const want = expectLikeNative(10 + k, name, got);
    assert.equal(got.download, name.endsWith('broken.bmp') ? null : path.basename(greyName(name)));
    if (name === 'samples/s2/Fe.bmp')
      assert.ok((await download(`#maps section:nth-of-type(${11 + k}) a.download`, 'Fe-grey.bmp')).equals(want.output));
  }
  await waitFor((n) => !document.getElementById('all').hidden && document.getElementById('all').textContent.includes(n),
                String(8 + inTree.length - 1));
  const folderEntries = unzip(await folderZip());
  for (const name of inTree.filter((n) => !n.endsWith('broken.bmp')))
    assert.ok(folderEntries[greyName(name)]?.equals(nativeRun(name).output), `${greyName(name)} in the zip, in its folder`);
  const droppedPaths = await dropFolders(treeFiles, { found: true });
  assert.deepEqual(droppedPaths, { paths: inTree, empty: [] }, 'a dropped folder: the same maps');

  // 6. Folders as they may come from a user's disk: a file or a folder the
  // browser cannot read (said on its card, the other maps converted), a
  // file that is gone when its turn comes, a folder without maps (said
  // above the maps, though a slower drop ends after it), names that
  // Windows cannot hold or would take for others (in the zip, each a file
  // of its own in its folder wherever the zip is opened): a backslash, a
  // colon, a device's name, a folder's name ending in a dot, names that
  // differ only in case (σ and ς too) or in how an accented letter is
  // written, a map whose grey name is a folder's; names as long as a disk
  // holds, cut (by whole characters) when a number or "_" makes them longer.
  if (browser.engine === 'chromium') { // (the other drivers cannot pick folders)
    write('nothing/notes.txt', 'no maps in here');
    await browser.upload('#folder', [path.join(inputs, 'nothing')]);
    await waitFor(() => document.getElementById('notice').textContent.includes('nothing'), null, 10000);
    assert.equal(await browser.evaluate(() => maps.length), 10 + inTree.length, 'a folder without maps: no card');
  }
  const nfd = 'e\u0301', nfc = '\u00e9';
  // Each map and the name its grey map has in the zip, in the order of their paths.
  const lab = {
    'lab/a/..\\..\\x.bmp': 'lab/a/.._.._x-grey.bmp', 'lab/a/MN.bmp': 'lab/a/MN-grey.bmp',
    'lab/a/Mn.bmp': 'lab/a/Mn-grey-2.bmp', [`lab/a/${nfd}.bmp`]: `lab/a/${nfd}-grey.bmp`,
    [`lab/a/${nfc}.bmp`]: `lab/a/${nfc}-grey-2.bmp`, 'lab/a/ΑΣ.bmp': 'lab/a/ΑΣ-grey.bmp',
    'lab/a/Ασ.bmp': 'lab/a/Ασ-grey-2.bmp', 'lab/a/a:b?.bmp': 'lab/a/a_b_-grey.bmp',
    'lab/b/Fe.bmp': 'lab/b/Fe-grey.bmp', 'lab/b./Fe.bmp': 'lab/b_/Fe-grey.bmp',
    'lab/C:/Co.bmp': 'lab/C_/Co-grey.bmp', 'lab/con/Ni.bmp': 'lab/_con/Ni-grey.bmp',
    'lab/CONIN$/Zn.bmp': 'lab/_CONIN$/Zn-grey.bmp',
    'lab/c/a.bmp': 'lab/c/a-grey-2.bmp', 'lab/c/a-grey.bmp/b.bmp': 'lab/c/a-grey.bmp/b-grey.bmp',
    'lab/e/ß.bmp': 'lab/e/ß-grey.bmp', 'lab/e/ẞ.bmp': 'lab/e/ẞ-grey-2.bmp',
    [`lab/A/${'L'.repeat(246)}.bmp`]: `lab/A/${'L'.repeat(246)}-grey.bmp`,
    [`lab/a/${'L'.repeat(246)}.bmp`]: `lab/a/${'L'.repeat(244)}-grey-2.bmp`,
    [`lab/f/x${'あ'.repeat(82)}.bmp`]: `lab/f/x${'あ'.repeat(81)}-grey.bmp`,
    [`lab/g/con.${'L'.repeat(242)}.bmp`]: `lab/g/_con.${'L'.repeat(241)}-grey.bmp`,
  };
  for (const [k, name] of Object.keys(lab).entries()) {
    fs.mkdirSync(path.dirname(path.join(inputs, name)), { recursive: true });
    makeMapFile(name, String(3 + k), '2');
  }
  const labFiles = [
    ...Object.keys(lab).map((name) => ({ path: name, base64: fs.readFileSync(path.join(inputs, name)).toString('base64') })),
    { path: 'lab/a/locked.bmp', fails: true }, { path: 'lab/a/locked.txt', fails: true },
    { path: 'lab/b/gone.bmp', gone: true }, { path: 'lab/closed/Co.bmp', base64: '' },
  ];
  const emptyFiles = [{ path: 'empty-sample/notes.txt', base64: 'bm8gbWFwcw==' }];
  assert.deepEqual((await dropFolders([...labFiles, ...emptyFiles], { found: true, closed: ['lab/closed'] })).empty,
                   ['empty-sample'], 'a folder without maps, told apart');
  const before = 10 + inTree.length;
  // The maps' folder read slowly, the one without maps dropped meanwhile.
  await dropFolders(labFiles, { closed: ['lab/closed'], delay: 150 });
  assert.equal(await browser.evaluate(() => document.getElementById('all').hidden), true,
               'no zip of all while a folder is being read: it would lack its maps');
  await dropFolders(emptyFiles);
  const cards = [...Object.keys(lab), 'lab/a/locked.bmp', 'lab/b/gone.bmp', 'lab/closed/'];
  await waitForAll(before + cards.length);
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
  for (let k = before; k < before + cards.length; k++) {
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
  const labZip = unzip(await folderZip());
  assert.deepEqual(Object.keys(labZip).filter((n) => n.startsWith('lab/')).sort(), Object.values(lab).sort());
  // (The native program writes elsewhere: lab/c/a-grey.bmp is a folder.)
  const nativeOutput = (name) => {
    execFileSync(native, [name, path.join(work, 'native-grey.bmp')], { cwd: inputs });
    return fs.readFileSync(path.join(work, 'native-grey.bmp'));
  };
  for (const [name, entry] of Object.entries(lab))
    assert.ok(labZip[entry].equals(nativeOutput(name)), `${name} in the zip as ${entry}`);
  // Names as Windows and macOS compare them (Unicode's case folding, by
  // Python): no two files alike (folders alike are one folder there), no
  // file alike a folder.
  const names = Object.keys(labZip);
  const folders = names.flatMap((n) => n.split('/').slice(0, -1).map((_, k, parts) => parts.slice(0, k + 1).join('/')));
  const fold = (list) => JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import json, sys, unicodedata; print(json.dumps([unicodedata.normalize("NFC", n).casefold() for n in json.load(sys.stdin)]))'],
  { input: JSON.stringify(list) }));
  const foldedFiles = fold(names), foldedFolders = new Set(fold(folders));
  assert.equal(new Set(foldedFiles).size, foldedFiles.length, `no two files in the zip one on Windows or macOS: ${names}`);
  assert.deepEqual(foldedFiles.filter((n) => foldedFolders.has(n)), [], 'no file in the zip a folder on Windows or macOS');
  for (const name of names)
    assert.ok(name.split('/').every((part) => !/[\x00-\x1f"*:<>?\\|]|[. ]$/.test(part)), `${name}: a name Windows holds`);

  // The Worker, when the program can get no instance (no memory for one):
  // the map fails, it does not wait for ever.
  const noInstance = await browser.evaluate(() => new Promise((done) => {
    const source = 'WebAssembly.instantiate = () => Promise.reject(new RangeError("no memory for an instance"));\n' +
      new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0)));
    const failing = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    failing.onmessage = ({ data }) => { failing.terminate(); done(data); };
    setTimeout(() => done({ kind: 'no answer in 60 s' }), 60000);
    failing.postMessage({ id: 0, name: 'a.bmp', outName: 'a-grey.bmp', buffer: new ArrayBuffer(54) });
  }));
  assert.equal(noInstance.kind, 'failed');
  assert.ok(noInstance.message.includes('no memory for an instance'), noInstance.message);

  await audit('with maps converted and failed');

  // A zip holds at most 65,535 files (its count has 16 bits): with more
  // maps converted, none is offered.  (Maps made up in the page, last, all
  // of one name: each its own number.)
  const zipOffered = (count) => browser.evaluate(async (count) => {
    for (let n = maps.filter((m) => m.status === 0).length; n < count; n++)
      maps.push({ status: 0, crc: 0, grey: new Blob([]), outName: 's/Fe-grey.bmp' });
    await updateAll();
    const all = document.getElementById('all'), tooMany = document.getElementById('too-many');
    return { offered: !all.hidden, toldWhy: !tooMany.hidden && tooMany.textContent.length > 0 };
  }, count);
  assert.deepEqual(await zipOffered(0xffff), { offered: true, toldWhy: false }, '65,535 maps in one zip');
  const numbered = await browser.evaluate(() => {
    const names = zipNames(maps.filter((m) => m.status === 0).map((m) => m.outName));
    return { distinct: new Set(names).size === names.length, last: names[names.length - 1] };
  });
  assert.equal(numbered.distinct, true);
  assert.equal(numbered.last, `s/Fe-grey-${0xffff - (await browser.evaluate(() =>
    maps.filter((m) => m.status === 0 && m.outName !== 's/Fe-grey.bmp').length))}.bmp`);
  assert.deepEqual(await zipOffered(0x10000), { offered: false, toldWhy: true }, 'no zip of 65,536 maps, and why');

  // Cases of their own, each on the page opened anew: one that fails does
  // not keep the others from running.
  const failures = [];
  async function separately(what, run) {
    const started = Date.now();
    try {
      await browser.open(pathToFileURL(pagePath).href);
      await run();
      console.log(`${what}: ${Date.now() - started} ms`);
    } catch (e) {
      console.error(`${what}: failed`);
      failures.push(`${what}: ${e.stack}`);
    }
  }
  // The cards: each map's title, outcome, download's name, and whether it is shown converted.
  const cardsShown = () => browser.evaluate(() => maps.map((m) => ({
    title: m.card.querySelector('h2').textContent, status: m.status, outcome: m.outcome.textContent,
    failed: m.outcome.classList.contains('failed'),
    download: m.card.querySelector('a.download')?.getAttribute('download') ?? null,
  })));
  // The folder `top` of `files` (path: what make_map is given, or text),
  // picked in Chromium, dropped in the others.
  async function folderIn(top, files) {
    for (const [name, what] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(inputs, top, name)), { recursive: true });
      if (typeof what === 'string' || Buffer.isBuffer(what)) write(`${top}/${name}`, what);
      else makeMapFile(`${top}/${name}`, ...what);
    }
    if (browser.engine === 'chromium') await browser.upload('#folder', [path.join(inputs, top)]);
    else await dropFolders(Object.keys(files).map((name) => ({
      path: `${top}/${name}`, base64: fs.readFileSync(path.join(inputs, top, name)).toString('base64') })));
  }

  await separately('names that say which map they hold', async () => {
    // "a:b" made safe is "a_b", another map's name; "back\slash.bmp" is
    // a file of the folder s, not slash.bmp in s/back; a folder without
    // maps in the folder picked (and one in it) is named.
    await folderIn('names', {
      's/a:b.bmp': ['3', '2'], 's/a_b.bmp': ['4', '2'], 's/back\\slash.bmp': ['5', '2'], 's/back/slash.bmp': ['6', '2'],
      's/nomaps/notes.txt': 'no maps', 's/nomaps/deeper/notes.txt': 'none here either',
    });
    // Each map and its grey map's name in the zip.
    const want = {
      'names/s/a:b.bmp': 'names/s/a_b-grey-2.bmp', 'names/s/a_b.bmp': 'names/s/a_b-grey.bmp',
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
    const k = cards.findIndex((c) => c.title === 'names/s/a:b.bmp');
    assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, 'a_b-grey-2.bmp'))
      .equals(nativeRun('names/s/a:b.bmp').output), 'a:b.bmp downloaded as a_b-grey-2.bmp');
  });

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
  const lossMaps = ['lost.bmp', 'kept.bmp', 'later.bmp'].map((name, k) => makeMapFile(name, String(5 + 4 * k), '2'));
  const greySize = (name) => nativeRun(name).output.length;
  assert.equal(new Set(lossMaps.map(greySize)).size, 3, 'grey maps of three sizes');

  await separately('a grey map the browser lost as it came', async () => {
    await loseGreyMapsOf(greySize(lossMaps[0]));
    await drop(lossMaps);
    await waitForAll(3);
    await expectLost(0, lossMaps[0]);
    await waitFor(() => !document.getElementById('all').hidden, null, 60000);
    const entries = unzip(await download('#all', 'monovert-grey.zip'));
    assert.deepEqual(Object.keys(entries).sort(), [greyName(lossMaps[1]), greyName(lossMaps[2])].sort(), 'the zip of those kept');
  });

  await separately('a grey map the browser lost before the zip', async () => {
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

  await separately('a Worker that dies', async () => {
    // The next Worker made dies at its first map: an error it does not catch.
    await browser.evaluate(() => {
      const source = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) +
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

  await separately('what a screen reader is told, and the stops of many cards', async () => {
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

  // The next Worker made from the page's own script with `tail` after it.
  const workerWith = (tail) => browser.evaluate((tail) => {
    const source = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) + '\n' + tail;
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    worker.terminate();
    worker = startWorker();
    workerUrl = real;
  }, tail);
  const zipShown = () => waitFor(() => !document.getElementById('all').hidden, null, 60000);

  await separately('a Worker that dies after a map is done', async () => {
    // It dies as it would send the CRC-32 of its first map, while the
    // page has sent it the next: the first stays converted (its CRC-32
    // worked out in the page), no map is sent twice, and the zip comes.
    await workerWith(`const post = self.postMessage.bind(self); let dead = false;
      self.postMessage = (m, t) => {
        if (dead) return;
        if (m.kind === 'crc') { dead = true; setTimeout(() => { throw new Error('died after a map'); }); return; }
        post(m, t);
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
    const entries = unzip(await download('#all', 'monovert-grey.zip'));
    assert.deepEqual(Object.keys(entries).sort(), converted.map(greyName).sort());
    for (const name of converted) assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
  });

  await separately('a name shown stays with its map', async () => {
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

  await separately('a grey map lost before its download is clicked', async () => {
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

  await separately('a folder whose name ends in a backslash', async () => {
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

  // Saving into a folder, where the browser can (Chromium): the folder
  // picked is one of the page's own storage, whose files are read back
  // (the browser's picker cannot be clicked by the test).  A page opened
  // from a file has no storage: here it comes from a server on this machine.
  let served = null;
  if (browser.engine === 'chromium') await separately('grey maps saved into a folder', async () => {
    const server = http.createServer((request, response) => {
      response.setHeader('content-type', 'text/html; charset=utf-8');
      response.end(fs.readFileSync(pagePath));
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    served = `http://127.0.0.1:${server.address().port}/monovert.html`;
    try {
      await browser.open(served);
      await browser.evaluate(() => {
        window.showDirectoryPicker = async () =>
          (await navigator.storage.getDirectory()).getDirectoryHandle('grey', { create: true });
      });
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
      const inFolder = await browser.evaluate(async () => {
        const files = {};
        const walk = async (folder, at) => {
          for await (const [name, handle] of folder.entries()) {
            if (handle.kind === 'directory') await walk(handle, `${at}${name}/`);
            else files[at + name] = btoa(String.fromCharCode(...new Uint8Array(await (await handle.getFile()).arrayBuffer())));
          }
        };
        await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle('grey'), '');
        return files;
      });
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
      await waitFor(() => !document.getElementById('all').hidden, null, 60000);
      const entries = unzip(await download('#all', 'monovert-grey.zip'));
      for (const [name, file] of Object.entries(want)) assert.ok(entries[file].equals(nativeRun(name).output), `${file} in the zip`);
    } finally {
      server.close();
    }
  });

  // The folder chosen for the grey maps as the user may have it: files and
  // folders of their own, a disk that fills, a Worker that dies while
  // saving.  (Each case a folder of the page's own storage, as above.)
  let servedToo = null;
  if (browser.engine === 'chromium') {
    const server = http.createServer((request, response) => {
      response.setHeader('content-type', 'text/html; charset=utf-8');
      response.end(fs.readFileSync(pagePath));
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    servedToo = `http://127.0.0.1:${server.address().port}/monovert.html`;
    // The page served, saving into the folder `name` of its storage once "Save…" is clicked.
    const openSaving = async (name) => {
      await browser.open(servedToo);
      await browser.evaluate((name) => {
        window.showDirectoryPicker = async () =>
          (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
      }, name);
    };
    // What the folder holds: each file's bytes (base64), each folder as "NAME/".
    const holds = (name) => browser.evaluate(async (name) => {
      const found = {};
      const walk = async (folder, at) => {
        for await (const [n, handle] of folder.entries()) {
          if (handle.kind === 'directory') {
            found[`${at}${n}/`] = true;
            await walk(handle, `${at}${n}/`);
          } else {
            found[at + n] = btoa(String.fromCharCode(...new Uint8Array(await (await handle.getFile()).arrayBuffer())));
          }
        }
      };
      await walk(await (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true }), '');
      return found;
    }, name);
    const ownMaps = ['own1.bmp', 'own2.bmp'].map((name, k) => makeMapFile(name, String(6 + k), '2'));
    const bytes = (name) => nativeRun(name).output.toString('base64');
    try {
      await separately('saving never writes over the folder\'s own files', async () => {
        await openSaving('own');
        await browser.evaluate(async () => {
          const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle('own', { create: true });
          const writable = await (await folder.getFileHandle('own1-grey.bmp', { create: true })).createWritable();
          await writable.write('a file of my own');
          await writable.close();
          await folder.getDirectoryHandle('own2-grey.bmp', { create: true });
        });
        // A map converted before the folder is chosen, and one after.
        await drop([ownMaps[0]]);
        await waitForAll(1);
        await browser.evaluate(() => document.getElementById('save-folder').click());
        await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
        await drop([ownMaps[1]]);
        await waitForAll(2);
        assert.deepEqual(await holds('own'), {
          'own1-grey.bmp': Buffer.from('a file of my own').toString('base64'), 'own2-grey.bmp/': true,
          'own1-grey-2.bmp': bytes(ownMaps[0]), 'own2-grey-2.bmp': bytes(ownMaps[1]),
        });
        const cards = await cardsShown();
        for (const [k, card] of cards.entries())
          assert.ok(card.outcome.includes(`Saved into the folder as own${k + 1}-grey-2.bmp`), card.outcome);
        assert.deepEqual(cards.map((c) => c.download), ['own1-grey-2.bmp', 'own2-grey-2.bmp']);
      });

      await separately('a grey map that could not be written', async () => {
        await openSaving('full');
        await workerWith('FileSystemWritableFileStream.prototype.write = () => ' +
                         'Promise.reject(new DOMException("the disk is full", "QuotaExceededError"));');
        await browser.evaluate(() => document.getElementById('save-folder').click());
        await new Promise((r) => setTimeout(r, 300));
        await drop([ownMaps[0]]);
        await waitForAll(1);
        assert.deepEqual(await holds('full'), {}, 'no grey map half made left in the folder');
        const [card] = await cardsShown();
        assert.ok(card.outcome.includes('could not be saved') && card.outcome.includes('the disk is full'), card.outcome);
        assert.equal(card.download, greyName(ownMaps[0]), 'downloaded instead');
      });

      await separately('a Worker that dies while saving', async () => {
        await openSaving('dies');
        await drop(ownMaps);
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
        const [notSaved, saved] = await cardsShown();
        assert.ok(notSaved.outcome.includes('could not be saved') && notSaved.outcome.includes('died while saving'), notSaved.outcome);
        assert.ok(saved.outcome.includes('Saved into the folder as own2-grey.bmp'), saved.outcome);
        // The folder chosen again: saved.
        await browser.evaluate(() => document.getElementById('save-folder').click());
        await waitFor(() => maps[0].savedAs !== undefined, null, 60000);
        assert.deepEqual(await holds('dies'), { 'own1-grey.bmp': bytes(ownMaps[0]), 'own2-grey.bmp': bytes(ownMaps[1]) });
      });
    } finally {
      server.close();
    }
  }

  // Many large maps at once (twenty of 4096 x 4096 and a few rows fewer,
  // 1 GB): each grey map as the browser holds it (its SHA-256, worked out
  // in the page), the first and the last downloaded, and the zip offered.
  // (Every download and the zip of a gigabyte took three minutes more.)
  if (browser.engine === 'chromium') await separately('many large maps', async () => {
    const bigBytes = fs.readFileSync(path.join(inputs, big));
    const many = Array.from({ length: 20 }, (_, k) => write(`many/big${k}.bmp`,
      Buffer.concat([header(4096, 4096 - k), bigBytes.subarray(54, 54 + (4096 - k) * 4096 * 3)])));
    await browser.upload('#files', many.map((name) => path.join(inputs, name)));
    await waitForAll(many.length);
    const held = await browser.evaluate(() => Promise.all(maps.map(async (m) =>
      m.grey && Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await m.grey.arrayBuffer())),
                           (b) => b.toString(16).padStart(2, '0')).join(''))));
    const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
    for (const [k, name] of many.entries()) {
      const want = runNative(name).output;
      assert.equal(held[k], sha256(want), `${name}, byte for byte`);
      if (k === 0 || k === many.length - 1) {
        assert.ok((await download(`#maps section:nth-of-type(${k + 1}) a.download`, path.basename(greyName(name))))
          .equals(want), `${name}, downloaded`);
        fs.rmSync(path.join(downloads, path.basename(greyName(name))));
      }
    }
    await waitFor((n) => !document.getElementById('all').hidden && document.getElementById('all').textContent.includes(n),
                  String(many.length), 60000);
  });

  await separately('a file that changes or goes while it is read', async () => {
    // The Worker reads a map in slices of 4 MiB as the program asks for
    // them.  The browser refuses the second slice of the first map (as it
    // does a file changed on the disk since it was picked), gives too few
    // bytes of the second map's (a file cut meanwhile); the third converts.
    // (Where a Worker can read no file, WebKit's, the page reads each map
    // whole before it is converted, as the case of a file gone tells.)
    if (!(await browser.evaluate(() => workersRead))) return;
    const [changed, cut] = ['changed.bmp', 'cut.bmp'].map((name) => makeMapFile(name, '1400', '1200'));
    const [after] = ['after.bmp'].map((name) => makeMapFile(name, '9', '3'));
    await workerWith(`let reads = 0; const read = FileReaderSync.prototype.readAsArrayBuffer;
      FileReaderSync.prototype.readAsArrayBuffer = function (blob) {
        reads++;
        if (reads === 2) throw new DOMException('The file changed on the disk.', 'NotReadableError');
        const bytes = read.call(this, blob);
        return reads === 4 ? bytes.slice(0, 1000) : bytes;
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

  await separately('a Worker that dies right after a grey map', async () => {
    // It dies once it has handed over its first map's grey map (and its
    // CRC-32), while the page sends it the next: the first stays
    // converted, in the zip with its CRC-32, and the maps after it go on.
    await workerWith(`const post = self.postMessage.bind(self); let dead = false;
      self.postMessage = (m, t) => {
        if (dead) return;
        post(m, t);
        if (m.kind === 'done') { dead = true; setTimeout(() => { throw new Error('died after its grey map'); }); }
      };`);
    await drop(lossMaps);
    await waitForAll(3);
    await zipShown();
    const cards = await cardsShown();
    assert.equal(cards[0].status, 0, `the map handed over before the Worker died: ${cards[0].outcome}`);
    for (const card of cards.filter((c) => c.status !== 0))
      assert.ok(card.failed && card.outcome.includes('died after its grey map'), `${card.title}: ${card.outcome}`);
    const converted = cards.filter((c) => c.status === 0).map((c) => c.title);
    assert.ok(converted.length >= 2, `the others converted: ${JSON.stringify(cards)}`);
    const entries = unzip(await download('#all', 'monovert-grey.zip')); // (each entry's CRC-32 checked)
    assert.deepEqual(Object.keys(entries).sort(), converted.map(greyName).sort());
    for (const name of converted) assert.ok(entries[greyName(name)].equals(nativeRun(name).output), `${name} in the zip`);
  });

  await separately('PNG and TIFF maps, each grey map in its own format', async () => {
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
    await waitFor(() => !document.getElementById('all').hidden, null, 60000);
    const entries = unzip(await download('#all', 'monovert-grey.zip')); // (each entry's CRC-32 checked)
    assert.deepEqual(Object.keys(entries).sort(), Object.values(want).sort());
    for (const [k, name] of names.entries())
      assert.ok(entries[want[name]].equals(nativeRun(name).output), `${name} in the zip`);
  });

  await separately('a folder of PNG and TIFF maps, their earlier grey maps left out', async () => {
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

  await separately('a PNG whose data breaks its CRC', async () => {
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

  assert.deepEqual(failures, [], 'the cases of their own');

  // Nothing left the page: every address it asked for is its own file or in memory.
  await browser.close();
  const outside = browser.requests.filter((u) => !/^(file|blob|data):/.test(u) && u !== served && u !== servedToo);
  assert.deepEqual(outside, [], 'requests that left the page');
  assert.deepEqual(browser.errors, [], 'no dialog, no page error');
  console.log(`page test passed in ${engine}`);
} catch (e) {
  failed = true;
  console.error(e);
  await browser.close().catch(() => {});
}
process.exit(failed ? 1 : 0);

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
