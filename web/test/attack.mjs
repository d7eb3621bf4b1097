// Reproductions of faults in the page, by a hostile but legal user (not run by CTest):
//   node attack.mjs chromium|firefox PAGE.html MAKE_MAP SCENARIO...
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launch } from './engines.mjs';

const [engine, pagePath, makeMap, ...scenarios] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'attack-'));
// Maps of widths 1..40, height 2: a grey map says which map it came from by its width.
const fixtures = {};
for (let w = 1; w <= 40; w++) {
  const f = path.join(tmp, `w${w}.bmp`);
  execFileSync(makeMap, [String(w), '2', f]);
  fixtures[w] = fs.readFileSync(f).toString('base64');
}

const server = http.createServer((q, r) => { r.setHeader('content-type', 'text/html; charset=utf-8'); r.end(fs.readFileSync(pagePath)); });
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/monovert.html`;
const browser = await launch(engine, { downloads: tmp });
const ev = browser.evaluate;

async function open() {
  await browser.open(url);
  await ev((fixtures) => {
    window.FIX = {};
    window.BLOBS = new Map();
    const make = URL.createObjectURL;
    URL.createObjectURL = (b) => { const u = make(b); BLOBS.set(u, b); return u; };
    for (const [w, b] of Object.entries(fixtures)) FIX[w] = Uint8Array.from(atob(b), (c) => c.charCodeAt(0));
    window.A = {
      file: (name, w) => new File([FIX[w]], name),
      dropFiles(files) { // [[name, width] | File]
        const t = new DataTransfer();
        for (const f of files) t.items.add(f instanceof File ? f : A.file(f[0], f[1]));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: t, bubbles: true }));
      },
      // A dropped folder tree: { 'top/a/b.bmp': width | 'text' }
      dropTree(tree) {
        const files = Object.entries(tree).map(([p, w]) => ({ path: p, w }));
        const fileEntry = (f, name) => ({ isFile: true, isDirectory: false, name,
          file: (ok) => setTimeout(() => ok(typeof f.w === 'number' ? A.file(name, f.w) : new File([f.w], name))) });
        const folder = (full) => ({ isFile: false, isDirectory: true, name: full.slice(full.lastIndexOf('/') + 1),
          createReader() {
            const below = new Map();
            for (const f of files) {
              if (!f.path.startsWith(full + '/')) continue;
              const [first, ...rest] = f.path.slice(full.length + 1).split('/');
              below.set(first, rest.length === 0 ? fileEntry(f, first) : folder(`${full}/${first}`));
            }
            const all = [...below.values()];
            return { readEntries: (ok) => setTimeout(() => ok(all.splice(0, 2))) };
          } });
        const tops = [...new Set(files.map((f) => f.path.split('/')[0]))].map(folder);
        const e = new Event('drop', { bubbles: true, cancelable: true });
        Object.defineProperty(e, 'dataTransfer', { value: { items: tops.map((entry) => ({ kind: 'file', webkitGetAsEntry: () => entry, getAsFile: () => null })) } });
        document.getElementById('drop').dispatchEvent(e);
      },
      done: (n) => maps.length === n && maps.every((m) => m.state === 'done') && !busy,
      width: async (blob) => new DataView(await blob.slice(18, 22).arrayBuffer()).getInt32(0, true),
      async cards() {
        return Promise.all(maps.map(async (m) => {
          const a = m.card.querySelector('a.download');
          let w = null;
          if (a) { try { w = await A.width(BLOBS.get(a.href)); } catch (e) { w = `fetch failed: ${e}`; } }
          return { title: m.card.querySelector('h2').textContent, outcome: m.outcome.textContent,
                   failed: m.outcome.classList.contains('failed'), download: a && a.getAttribute('download'), w, zipName: m.zipName };
        }));
      },
      async zip() { // { name: width of the grey map in it }
        const link = document.getElementById('all');
        if (link.hidden) return null;
        const b = new Uint8Array(await BLOBS.get(link.href).arrayBuffer());
        const d = new DataView(b.buffer), out = {};
        let end = b.length - 22;
        let at = d.getUint32(end + 16, true);
        for (let i = 0; i < d.getUint16(end + 10, true); i++) {
          const n = d.getUint16(at + 28, true), local = d.getUint32(at + 42, true);
          const name = new TextDecoder().decode(b.subarray(at + 46, at + 46 + n));
          const data = local + 30 + d.getUint16(local + 26, true) + d.getUint16(local + 28, true);
          out[name] = d.getInt32(data + 18, true);
          at += 46 + n;
        }
        return out;
      },
      async opfs(name) { return (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true }); },
      async listing(folder) {
        const out = {};
        const walk = async (f, at) => {
          for await (const [n, h] of f.entries()) {
            if (h.kind === 'directory') await walk(h, `${at}${n}/`);
            else { const file = await h.getFile(); out[at + n] = file.size < 30 ? await file.text() : `w=${await A.width(file)}`; }
          }
        };
        await walk(folder, '');
        return out;
      },
    };
  }, fixtures);
}
async function waitFor(fn, arg, timeout = 60000) {
  for (const until = Date.now() + timeout; !(await ev(fn, arg));) {
    if (Date.now() > until) throw new Error(`timed out: ${fn}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const show = (label, v) => console.log(`${label}:`, JSON.stringify(v, null, 1));

const S = {};

S.order = async () => { // the unchanged name after the changed one, across drops, with the first download taken
  await open();
  await ev(() => A.dropFiles([['a:b.bmp', 3]]));
  await waitFor(() => A.done(1));
  show('after drop 1', await ev(() => A.cards()));
  await ev(() => A.dropFiles([['a_b.bmp', 4]]));
  await waitFor(() => A.done(2));
  await new Promise((r) => setTimeout(r, 500));
  show('after drop 2', await ev(() => A.cards()));
  show('zip', await ev(() => A.zip()));
};

S.fold = async () => {
  await open();
  const names = [['Fe.bmp', 3], ['fe.bmp', 4], ['FE.BMP', 5], ['é.bmp'.normalize('NFC'), 6], ['é.bmp'.normalize('NFD'), 7],
    ['ß.bmp', 8], ['ss.bmp', 9], ['SS.bmp', 10], ['ẞ.bmp', 11], ['a:B.bmp', 12], ['A_b.bmp', 13], ['a?b.bmp', 14],
    ['con.bmp', 15], ['con', 16], ['nul.txt.bmp', 17], ['σ.bmp', 18], ['ς.bmp', 19], ['Σ.bmp', 20],
    ['ﬀ.bmp', 21], ['ff.bmp', 22], ['İ.bmp', 23], ['i̇.bmp', 24], ['K.bmp', 25], ['k.bmp', 26], ['Å.bmp', 27], ['å.bmp', 28],
    ['ǅ.bmp', 29], ['ǆ.bmp', 30], ['x .bmp', 31], ['x.bmp', 32], ['Ω.bmp', 33], ['ω.bmp', 34]];
  await ev((n) => A.dropFiles(n), names);
  await waitFor((n) => A.done(n), names.length);
  await waitFor(() => !document.getElementById('all').hidden);
  const cards = await ev(() => A.cards());
  const zip = await ev(() => A.zip());
  for (const [k, c] of cards.entries()) {
    const problems = [];
    if (c.w !== names[k][1]) problems.push(`download holds w=${c.w}`);
    if (zip[c.zipName] !== names[k][1]) problems.push(`zip entry ${c.zipName} holds ${zip[c.zipName]}`);
    console.log(JSON.stringify(names[k][0]), '->', JSON.stringify(c.download), c.zipName, problems.join('; '));
  }
  // Names a case-insensitive disk (Windows: NTFS upcase table; macOS APFS: NFD + case fold) takes for one.
  const fold = (s) => s.normalize('NFD').toUpperCase();
  const seen = new Map();
  for (const c of cards) {
    for (const [label, f] of [['upper+NFD', fold(c.zipName)], ['lower', c.zipName.normalize('NFC').toLowerCase()]]) {
      const key = label + f;
      if (seen.has(key)) console.log(`COLLIDE (${label}):`, seen.get(key), c.zipName);
      seen.set(key, c.zipName);
    }
  }
};

S.long = async () => {
  await open();
  const long = (ch, n, tail) => ch.repeat(n) + tail;
  const names = [[long('あ', 84, 'A.bmp'), 3], [long('あ', 84, 'B.bmp'), 4], [long('a', 251, '.bmp'), 5], [long('a', 252, '.bmp'), 6],
    [long('😀', 62, 'xy.bmp'), 7], [long('😀', 62, 'xz.bmp'), 8], [long('a', 243, '.bmp'), 9], [long('a', 244, '.bmp'), 10],
    [long('a', 245, '.bmp'), 11], [long('a', 246, '.bmp'), 12]];
  await ev((n) => A.dropFiles(n), names.filter(([n]) => new TextEncoder().encode(n).length <= 255));
  const n = names.filter(([n]) => new TextEncoder().encode(n).length <= 255).length;
  await waitFor((n) => A.done(n), n);
  await waitFor(() => !document.getElementById('all').hidden);
  const cards = await ev(() => A.cards());
  const zip = await ev(() => A.zip());
  const enc = new TextEncoder();
  for (const c of cards) console.log(enc.encode(c.title).length, '->', enc.encode(c.download).length, c.download.slice(-20), 'w', c.w, 'zip', zip[c.zipName]);
};

S.many = async () => { // thousands of maps of one name, then the unchanged one
  await open();
  const t0 = Date.now();
  await ev(() => {
    const files = [];
    for (let k = 0; k < 3000; k++) files.push(A.file(k % 2 ? 'a:b.bmp' : 'a?b.bmp', 3));
    files.push(A.file('a_b.bmp', 4));
    A.dropFiles(files);
  });
  await waitFor(() => A.done(3001), null, 600000);
  await waitFor(() => !document.getElementById('all').hidden, null, 120000);
  console.log('ms', Date.now() - t0);
  const r = await ev(async () => {
    const zip = await A.zip();
    const names = maps.map((m) => m.zipName);
    return { distinct: new Set(names.map((n) => n.toLowerCase())).size, n: names.length, last: maps[3000].zipName,
             w: zip['a_b-grey.bmp'], first: maps[0].zipName, entries: Object.keys(zip).length,
             downloads: new Set(maps.map((m) => m.card.querySelector('a.download')?.getAttribute('download'))).size };
  });
  show('many', r);
};

S.folderNames = async () => { // dropped folders named with \, :, trailing dots, devices, case
  await open();
  const tree = { 'top/s./Fe.bmp': 3, 'top/s/Fe.bmp': 4, 'top/s_/Fe.bmp': 5, 'top/a:b/Fe.bmp': 6, 'top/a_b/Fe.bmp': 7,
    'top/x\\y/Fe.bmp': 8, 'top/x/y/Fe.bmp': 9, 'top/CON/Fe.bmp': 10, 'top/_CON/Fe.bmp': 11, 'top/S/Fe.bmp': 12,
    'top/Fe-grey.bmp/x.bmp': 13, 'top/Fe.bmp': 14, 'top/empty./notes.txt': 'no', 'top/d/Fe-grey.bmp': 15, 'top/D/Fe.bmp': 16 };
  await ev((t) => A.dropTree(t), tree);
  await waitFor(() => maps.length > 0 && A.done(maps.length));
  await waitFor(() => !document.getElementById('all').hidden);
  const cards = await ev(() => A.cards());
  const zip = await ev(() => A.zip());
  for (const c of cards) console.log(c.title, '->', c.zipName, 'dl', c.download, 'w', c.w, 'zip', zip[c.zipName], 'want', tree[c.title]);
  console.log('notice:', await ev(() => document.getElementById('notice').textContent));
  console.log('zip names:', Object.keys(zip));
};

S.overwrite = async () => { // the save folder holds a file of the grey map's name
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    const f = await A.opfs('samples');
    const put = async (name, data) => { const w = await (await f.getFileHandle(name, { create: true })).createWritable(); await w.write(data); await w.close(); };
    await put('Fe-grey.bmp', 'PRECIOUS: my own file');
    await put('a.bmp', FIX[3]);
    await put('a-grey.bmp', FIX[7]); // a colour map of its own, named so
    window.showDirectoryPicker = async () => A.opfs('samples');
    // The folder chosen first, then the maps dropped as files (from the folder itself).
    document.getElementById('save-folder').click();
    await new Promise((r) => setTimeout(r, 300));
    A.dropFiles([A.file('Fe.bmp', 5), await (await f.getFileHandle('a.bmp')).getFile(), await (await f.getFileHandle('a-grey.bmp')).getFile()]);
  });
  await waitFor(() => A.done(3));
  show('cards', await ev(() => A.cards()));
  show('folder now', await ev(async () => A.listing(await A.opfs('samples'))));
};

S.overwriteEarlier = async () => { // grey maps from an earlier session; a second session saves into it
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    window.showDirectoryPicker = async () => A.opfs('out');
    A.dropFiles([['Fe.bmp', 3]]);
  });
  await waitFor(() => A.done(1));
  await ev(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined);
  show('session 1 folder', await ev(async () => A.listing(await A.opfs('out'))));
  // Session 2: another sample's Fe.bmp, same folder.
  await open();
  await ev(async () => { window.showDirectoryPicker = async () => A.opfs('out'); A.dropFiles([['Fe.bmp', 9]]); });
  await waitFor(() => A.done(1));
  await ev(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined || maps[0].saveError);
  show('session 2 cards', await ev(() => A.cards()));
  show('folder after session 2', await ev(async () => A.listing(await A.opfs('out'))));
};

S.twoTabs = async () => {}; // (not run)

S.writeFails = async () => { // createWritable rejects; close rejects; permission revoked mid-run
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    window.showDirectoryPicker = async () => A.opfs('out');
    document.getElementById('save-folder').click();
  });
  // A Worker whose handles' createWritable rejects (the handle's methods are in the Worker).
  await ev(() => {
    const src = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) +
      `\nFileSystemFileHandle.prototype.createWritable = function () { return Promise.reject(new DOMException('quota', 'QuotaExceededError')); };`;
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
    worker.terminate(); worker = startWorker(); workerUrl = real;
    A.dropFiles([['Fe.bmp', 3], ['Si.bmp', 4]]);
  });
  await waitFor(() => A.done(2));
  await new Promise((r) => setTimeout(r, 500));
  show('cards', await ev(() => A.cards()));
  show('zip', await ev(() => A.zip()));
  show('folder', await ev(async () => A.listing(await A.opfs('out'))));
};

S.diesAfterDone = async () => { // the Worker dies after "done", before the CRC
  await open();
  await ev(() => {
    const src = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) +
      `\nconst post = self.postMessage.bind(self); let dead = false;
       self.postMessage = (m, t) => { if (dead) return; if (m.kind === 'crc') { dead = true; setTimeout(() => { throw new Error('died after done'); }); return; } post(m, t); };`;
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
    worker.terminate(); worker = startWorker(); workerUrl = real;
    window.log = [];
    const r = received;
    A.dropFiles([['a.bmp', 3], ['b.bmp', 4], ['c.bmp', 5]]);
  });
  await new Promise((r) => setTimeout(r, 5000));
  show('cards', await ev(() => A.cards()));
  show('state', await ev(() => ({ busy, queue: queue.length, current: current && current.id, crc: maps.map((m) => m.crc),
    all: !document.getElementById('all').hidden })));
};

S.diesMidSave = async () => { // the Worker dies while saving a map converted before the folder was chosen
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    window.showDirectoryPicker = async () => A.opfs('out');
    A.dropFiles([['a.bmp', 3], ['b.bmp', 4]]);
  });
  await waitFor(() => A.done(2));
  await ev(() => {
    worker.postMessage = function (m, t) { Worker.prototype.postMessage.call(this, m, t); if (m.grey) this.dispatchEvent(new ErrorEvent('error', { message: 'died while saving', cancelable: true })); };
    document.getElementById('save-folder').click();
  });
  await new Promise((r) => setTimeout(r, 2000));
  show('cards', await ev(() => A.cards()));
  show('saving', await ev(() => maps.map((m) => ({ saving: m.saving, savedAs: m.savedAs, fixed: m.fixed }))));
};

S.secondFolder = async () => {
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    let k = 0;
    window.showDirectoryPicker = async () => A.opfs(`out${++k}`);
    A.dropFiles([['a:b.bmp', 3]]);
  });
  await waitFor(() => A.done(1));
  await ev(() => document.getElementById('save-folder').click());
  await waitFor(() => maps[0].savedAs !== undefined);
  await ev(() => { document.getElementById('save-folder').click(); });
  await new Promise((r) => setTimeout(r, 300));
  await ev(() => A.dropFiles([['a_b.bmp', 4], ['c.bmp', 5]]));
  await waitFor(() => A.done(3));
  await new Promise((r) => setTimeout(r, 500));
  show('cards', await ev(() => A.cards()));
  show('out1', await ev(async () => A.listing(await A.opfs('out1'))));
  show('out2', await ev(async () => A.listing(await A.opfs('out2'))));
  show('zip', await ev(() => A.zip()));
};

S.lostAtClick = async () => { // lost after the zip was made: detected at click?
  await open();
  await ev(() => A.dropFiles([['a.bmp', 3], ['b.bmp', 4]]));
  await waitFor(() => A.done(2));
  await waitFor(() => !document.getElementById('all').hidden);
  await ev(() => {
    const slice = Blob.prototype.slice;
    Blob.prototype.slice = function (...a) { const p = slice.apply(this, a); if (this === maps[0].grey) p.arrayBuffer = () => Promise.reject(new DOMException('x', 'NotReadableError')); return p; };
    window.clicks = 0;
    document.querySelector('#maps a.download').click();
    document.getElementById('all').click();
  });
  await new Promise((r) => setTimeout(r, 1000));
  show('cards after click', await ev(() => A.cards()));
  show('zip offered', await ev(() => !document.getElementById('all').hidden));
};

S.a11y = async () => {
  await open();
  const axe = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  await ev((n) => { const f = []; for (let k = 0; k < n; k++) f.push([`m${k}.bmp`, 1 + (k % 40)]); A.dropFiles(f); }, 400);
  await waitFor(() => A.done(400), null, 600000);
  await waitFor(() => !document.getElementById('all').hidden);
  await browser.inject(axe);
  show('axe', await ev(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => `${v.id}: ${v.help} x${v.nodes.length}`)));
  const stops = await ev(() => [...document.querySelectorAll('a[href],button,input,select,textarea,summary,[tabindex]')]
    .filter((e) => e.tabIndex >= 0 && !e.hidden && !e.closest('[hidden]')).length);
  console.log('tab stops', stops);
  // By keyboard from the top: where does Tab go?
  await ev(() => document.activeElement.blur());
  const seq = [];
  for (let k = 0; k < 9; k++) { await browser.keys('\t'); seq.push(await ev(() => { const a = document.activeElement; return `${a.tagName}#${a.id} ${a.textContent.slice(0, 40)}`; })); }
  show('first stops', seq);
  await ev(() => document.getElementById('skip').focus());
  await browser.keys('\n');
  await new Promise((r) => setTimeout(r, 300));
  await browser.keys('\t');
  show('after skip + Tab', await ev(() => `${document.activeElement.tagName}#${document.activeElement.id}`));
  show('live region', await ev(() => document.getElementById('announce').textContent));
};


S.writeFailsAtWrite = async () => { // the disk fills while writing (the write rejects); a file of that name was there before
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    window.showDirectoryPicker = async () => A.opfs('out');
    document.getElementById('save-folder').click();
    const src = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) +
      `\nFileSystemWritableFileStream.prototype.write = function () { return Promise.reject(new DOMException('disk full', 'QuotaExceededError')); };`;
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
    worker.terminate(); worker = startWorker(); workerUrl = real;
    A.dropFiles([['Fe.bmp', 3]]);
  });
  await waitFor(() => A.done(1));
  show('cards', await ev(() => A.cards()));
  show('folder', await ev(async () => A.listing(await A.opfs('out'))));
};

S.diesAfterDoneTold = async () => { // what was said, and which map was failed, when the Worker dies after "done"
  await open();
  await ev(() => {
    const src = new TextDecoder().decode(Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))) +
      `\nconst post = self.postMessage.bind(self); let dead = false;
       self.postMessage = (m, t) => { if (dead) return; if (m.kind === 'crc') { dead = true; setTimeout(() => { throw new Error('died after done'); }); return; } post(m, t); };`;
    const real = workerUrl;
    workerUrl = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
    worker.terminate(); worker = startWorker(); workerUrl = real;
    window.said = [];
    const region = document.getElementById('announce');
    new MutationObserver(() => said.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
    window.posted = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (m, t) { if (m.name) posted.push(`${m.name} (busy=${busy}, current=${current && current.name})`); return post.call(this, m, t); };
    A.dropFiles([['a.bmp', 3], ['b.bmp', 4], ['c.bmp', 5], ['d.bmp', 6]]);
  });
  await new Promise((r) => setTimeout(r, 5000));
  show('said', await ev(() => said));
  show('posted', await ev(() => posted));
  show('zip offered', await ev(() => !document.getElementById('all').hidden));
  await ev(() => A.dropFiles([['e.bmp', 7]]));
  await new Promise((r) => setTimeout(r, 3000));
  show('zip offered after another drop', await ev(() => ({ offered: !document.getElementById('all').hidden, note: document.getElementById('too-many').hidden ? null : document.getElementById('too-many').textContent })));
};

S.pickedBackslash = async () => { // a real folder picked: folder names with \ and :
  const top = path.join(tmp, 'pick');
  const put = (p, w) => { fs.mkdirSync(path.dirname(path.join(top, p)), { recursive: true }); fs.copyFileSync(path.join(tmp, `w${w}.bmp`), path.join(top, p)); };
  put('s/x\\y/Fe.bmp', 3); put('s/x/y/Fe.bmp', 4); put('s/back\\slash.bmp', 5); put('s/back/slash.bmp', 6);
  put('s/a\\/b.bmp', 7); put('s/a/\\b.bmp', 8); put('s/q\\r\\/t.bmp', 9);
  fs.mkdirSync(path.join(top, 's/empty\\dir'), { recursive: true }); fs.writeFileSync(path.join(top, 's/empty\\dir/n.txt'), 'x');
  await open();
  await browser.upload('#folder', [path.join(top, 's')]);
  await waitFor(() => maps.length > 0 && A.done(maps.length));
  show('relative paths', await ev(() => maps.map((m) => [m.file.name, m.file.webkitRelativePath])));
  const cards = await ev(() => A.cards());
  for (const c of cards) console.log(c.title, '->', c.zipName, 'w', c.w);
  console.log('notice:', await ev(() => document.getElementById('notice').textContent));
};

S.pickedSlashes = async () => { // folder "a\" beside folder "a", both holding b.bmp; saved into a folder and zipped
  const top = path.join(tmp, 'pick2');
  const put = (p, w) => { fs.mkdirSync(path.dirname(path.join(top, p)), { recursive: true }); fs.copyFileSync(path.join(tmp, `w${w}.bmp`), path.join(top, p)); };
  put('s/a\\/b.bmp', 7); put('s/a/b.bmp', 8);
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
  });
  await browser.upload('#folder', [path.join(top, 's')]);
  await waitFor(() => maps.length > 0 && A.done(maps.length));
  await waitFor(() => !document.getElementById('all').hidden);
  const cards = await ev(() => A.cards());
  for (const c of cards) console.log(c.title, '->', c.zipName, 'w', c.w);
  const b64 = await ev(async () => { const b = new Uint8Array(await BLOBS.get(document.getElementById('all').href).arrayBuffer()); let s = ''; for (const x of b) s += String.fromCharCode(x); return btoa(s); });
  const zipFile = path.join(tmp, 'slashes.zip');
  fs.writeFileSync(zipFile, Buffer.from(b64, 'base64'));
  console.log('zip written to', zipFile);
  // Saving into a folder.
  await open();
  await ev(() => { window.showDirectoryPicker = async () => A.opfs('out'); document.getElementById('save-folder').click(); });
  await new Promise((r) => setTimeout(r, 300));
  await browser.upload('#folder', [path.join(top, 's')]);
  await waitFor(() => maps.length > 0 && A.done(maps.length));
  show('saved cards', (await ev(() => A.cards())).map((c) => `${c.title}: ${c.outcome}`));
  show('folder', await ev(async () => A.listing(await A.opfs('out'))));
};

S.folderAfterFixed = async () => { // a folder named as a grey map already saved by that name
  await open();
  await ev(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [n] of root.entries()) await root.removeEntry(n, { recursive: true });
    window.showDirectoryPicker = async () => A.opfs('out');
    document.getElementById('save-folder').click();
    await new Promise((r) => setTimeout(r, 300));
    A.dropFiles([['x.bmp', 3]]);
  });
  await waitFor(() => A.done(1));
  await ev(() => A.dropTree({ 'x-grey.bmp/y.bmp': 4 }));
  await waitFor(() => A.done(2));
  await waitFor(() => !document.getElementById('all').hidden);
  show('cards', (await ev(() => A.cards())).map((c) => `${c.title} -> ${c.zipName}: ${c.outcome}`));
  show('zip', await ev(() => A.zip()));
};

S.manyNames = async () => { // the naming alone: thousands of changed names, then the unchanged one
  await open();
  show('names', await ev(() => {
    const outs = [];
    for (let k = 0; k < 5000; k++) outs.push(k % 2 ? 'a:b-grey.bmp' : 'A?B-grey.bmp');
    outs.push('a_b-grey.bmp', 'A_B-grey.bmp');
    const t = performance.now();
    const names = zipNames(outs);
    return { ms: Math.round(performance.now() - t), distinct: new Set(names.map((n) => n.toLowerCase())).size, n: names.length,
             first: names[0], plain: names[5000], plainUpper: names[5001] };
  }));
};

try {
  for (const s of scenarios) {
    console.log(`==== ${s}`);
    try { await S[s](); } catch (e) { console.log(`!! ${s}:`, e.stack); }
  }
  if (browser.errors.length) show('page errors', browser.errors);
} finally {
  await browser.close().catch(() => {});
  server.close();
}
