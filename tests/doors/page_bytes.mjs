// The page's grey maps, as a user gets them: monovert.html opened from its
// file in one engine (web/test/engines.mjs), and
//
// - maps: every file of a folder picked at once with the page's file
//   button, and each grey map's bytes as the page keeps them for its
//   download (the Blob its link is made of) written into OUT_DIR under the
//   name the page gives it.  Prints, as JSON, the status of each map the
//   page did not convert ({} when it converted all).
// - folder: the folder TREE itself given to the page (picked with its
//   folder button in Chromium; dropped on the page in Firefox and WebKit,
//   whose drivers set files only, as entries the page walks as it walks a
//   dropped folder's), and the zip of all its grey maps downloaded as a
//   user downloads it, into OUT_DIR/monovert-grey.zip.  Prints, as JSON,
//   each map the page found, by its path as the page has it ("TREE/s1/
//   Fe.bmp"), with its status and its grey map's name in the zip.
//
//   node page_bytes.mjs ENGINE PAGE.html IN_DIR OUT_DIR DOWNLOADS_DIR
//   node page_bytes.mjs ENGINE PAGE.html --folder TREE OUT_DIR DOWNLOADS_DIR
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../../web/test/engines.mjs';

const args = process.argv.slice(2);
const [engine, pagePath] = args;
const folderMode = args[2] === '--folder';
const [inputs, outputs, downloads] = args.slice(folderMode ? 3 : 2);
fs.mkdirSync(outputs, { recursive: true });
fs.mkdirSync(downloads, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Until `test` holds in the page, for at most 10 minutes (a loaded machine
// takes its time).
async function waitFor(test, arg, what) {
  for (const until = Date.now() + 600000; ;) {
    if (await browser.evaluate(test, arg)) return;
    if (Date.now() > until) throw new Error(`${engine}: ${what} in 10 minutes`);
    await sleep(200);
  }
}

// Every file below `top`, by its path from top's folder ("tree/s1/Fe.bmp").
function filesBelow(top) {
  const found = [];
  const walk = (at, rel) => {
    for (const e of fs.readdirSync(at, { withFileTypes: true })) {
      const file = path.join(at, e.name);
      if (e.isDirectory()) walk(file, `${rel}/${e.name}`);
      else found.push({ path: `${rel}/${e.name}`, base64: fs.readFileSync(file).toString('base64') });
    }
  };
  walk(top, path.basename(top));
  return found;
}

// The folder dropped as a browser drops one: the page's drop event, its
// item the folder's entry, whose readers give a few entries at a time.
const dropFolder = (files) => browser.evaluate((files) => {
  const fileEntry = (f, name) => ({
    isFile: true, isDirectory: false, name, fullPath: `/${f.path}`,
    file: (ok) => setTimeout(() => ok(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], name))),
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
      return { readEntries: (ok) => setTimeout(() => ok(all.splice(0, 2))) };
    },
  });
  const top = folder(`/${files[0].path.split('/')[0]}`);
  const event = new Event('drop', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'dataTransfer', { value: {
    items: [{ kind: 'file', webkitGetAsEntry: () => top, getAsFile: () => null }],
  } });
  document.getElementById('drop').dispatchEvent(event);
}, files);

// The file the browser saves under `name` once it has finished writing it.
async function saved(name) {
  const file = path.join(downloads, name);
  for (const until = Date.now() + 120000; !fs.existsSync(file);) {
    if (Date.now() > until) throw new Error(`${engine}: no download of ${name}`);
    await sleep(100);
  }
  for (let size = -1; ;) {
    await sleep(200);
    const now = fs.statSync(file).size;
    if (now === size && now > 0) return file;
    size = now;
  }
}

async function folder() {
  if (engine === 'chromium') await browser.upload('#folder', [path.resolve(inputs)]);
  else await dropFolder(filesBelow(path.resolve(inputs)));
  // Every map converted or failed, the page no longer reading, the zip of all offered.
  await waitFor(() => typeof maps !== 'undefined' && maps.length > 0 && maps.every((m) => m.state === 'done')
    && !document.getElementById('all').hidden, null, 'the page did not offer the zip of the folder');
  const found = await browser.evaluate(() => Object.fromEntries(maps.map((m) =>
    [m.name, { status: m.status ?? 'none', grey: m.zipName ?? null, error: m.error ?? null }])));
  await browser.evaluate(() => document.getElementById('all').click());
  fs.copyFileSync(await saved('monovert-grey.zip'), path.join(outputs, 'monovert-grey.zip'));
  return found;
}

async function each() {
  const files = fs.readdirSync(inputs).sort().map((name) => path.resolve(inputs, name));
  await browser.upload('#files', files);
  await waitFor((n) => typeof maps !== 'undefined' && maps.length === n && maps.every((m) => m.state === 'done'),
                files.length, `the page did not convert ${files.length} maps`);
  const failed = {};
  const count = await browser.evaluate(() => maps.length);
  for (let k = 0; k < count; k++) {
    // (Base64: the drivers carry strings, not bytes.)
    const got = await browser.evaluate(async (k) => {
      const m = maps[k];
      if (m.status !== 0 || !m.grey) return { outName: m.outName, status: m.status ?? 'none', base64: null };
      const bytes = new Uint8Array(await m.grey.arrayBuffer());
      let text = '';
      for (let at = 0; at < bytes.length; at += 0x8000)
        text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
      return { outName: m.outName, status: m.status, base64: btoa(text) };
    }, k);
    if (got.base64 === null) failed[got.outName] = got.status;
    else fs.writeFileSync(path.join(outputs, got.outName), Buffer.from(got.base64, 'base64'));
  }
  return failed;
}

const browser = await launch(engine, { downloads: path.resolve(downloads) });
try {
  await browser.open(pathToFileURL(path.resolve(pagePath)).href);
  const told = folderMode ? await folder() : await each();
  if (browser.errors.length) throw new Error(`${engine}: ${browser.errors.join('; ')}`);
  process.stdout.write(JSON.stringify(told));
} finally {
  await browser.close();
}
