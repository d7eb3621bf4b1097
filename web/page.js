// The page: maps in (dropped or picked), handed one at a time to the Worker
// that runs monovert, and for each what it gave: the outcome in words, the
// program's transcript, the original and the grey map side by side, and the
// grey map to download; with more than one, all of them in one zip.
// Names and transcripts are only ever set as text, never as markup.
'use strict';

const TEXTS = {
  ja: {
    tagline: 'EPMAのカラー元素マップを白黒に',
    about: 'EPMAのカラー元素マップ（24ビットBMP）を、元素濃度に比例した白黒画像に変換します。' +
      '変換はこのコンピュータの中だけで行われ、ファイルはどこにも送られません。',
    drop: 'BMPファイルをここにドロップするか、選んでください（いくつでも）。',
    folder: 'フォルダごと選ぶ（中のBMPファイルをすべて変換）',
    other: 'English',
    waiting: '待機中',
    converting: '変換中…',
    original: '元のマップ',
    grey: '白黒のマップ',
    download: (name) => `${name} をダウンロード`,
    all: (n) => `白黒のマップ ${n} 個をまとめてダウンロード（zip）`,
    transcript: 'プログラムの出力',
    status: (s) => `終了ステータス ${s}`,
    outcomes: {
      0: '変換しました。',
      1: 'ファイルを開けませんでした。',
      3: 'ファイルが途中で終わっています（不完全なファイル）。白黒のマップは作られませんでした。',
      24: '24ビットのBMPファイルではありません。',
      42: 'BMPファイルではありません。',
      255: '出力を書き込めませんでした（メモリ不足）。',
      none: '変換できませんでした（メモリ不足かもしれません）。',
      unreadable: 'このファイルを読めませんでした。変換していません。',
      unreadableFolder: 'このフォルダを読めませんでした。中のマップは変換していません。',
    },
    noMaps: (name) => name ? `フォルダ「${name}」にはBMPファイルがありません。` : '選んだフォルダにはBMPファイルがありません。',
    reading: 'フォルダを読み込んでいます…',
    tooMany: 'zipには65,535個・4GiBまでしか入らないため、白黒のマップは1つずつダウンロードしてください。',
  },
  en: {
    tagline: 'EPMA colour element maps to grey',
    about: 'Converts EPMA false-colour element maps (24-bit BMP) into grey maps whose brightness ' +
      'follows the element concentration. The conversion runs on this computer only; ' +
      'the files are sent nowhere.',
    drop: 'Drop BMP files here, or pick them (as many as you like).',
    folder: 'Or pick a whole folder (every BMP file in it is converted)',
    other: '日本語',
    waiting: 'Waiting',
    converting: 'Converting…',
    original: 'Original map',
    grey: 'Grey map',
    download: (name) => `Download ${name}`,
    all: (n) => `Download all ${n} grey maps (zip)`,
    transcript: 'What the program said',
    status: (s) => `exit status ${s}`,
    outcomes: {
      0: 'Converted.',
      1: 'The file could not be opened.',
      3: 'The file ends early (it is incomplete). No grey map was made.',
      24: 'Not a 24-bit BMP file.',
      42: 'Not a BMP file.',
      255: 'The output could not be written (out of memory).',
      none: 'The conversion failed (out of memory, perhaps).',
      unreadable: 'The file could not be read. It was not converted.',
      unreadableFolder: 'The folder could not be read. The maps in it were not converted.',
    },
    noMaps: (name) => name ? `No BMP files in the folder “${name}”.` : 'No BMP files in the folder picked.',
    reading: 'Reading the folder…',
    tooMany: 'A zip holds at most 65,535 maps and 4 GiB: download the grey maps one by one.',
  },
};

let language = (navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en';
const t = () => TEXTS[language];

// ---- The Worker, made from the script inside this page: a page opened
// from a file may not load a Worker from a file.
const workerUrl = URL.createObjectURL(new Blob(
  [Uint8Array.from(atob(WORKER_BASE64), (c) => c.charCodeAt(0))], { type: 'text/javascript' }));
const worker = new Worker(workerUrl);

// ---- The maps, in the order they came.
const maps = [];
const queue = [];
let busy = false;

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  for (const c of children) e.append(c); // strings become text nodes
  return e;
}

function greyName(name) {
  return name.replace(/\.[^.\/\\]*$/, '') + '-grey.bmp';
}

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

// The maps of a folder and those below it: every .bmp file, but a grey
// map written beside its map (NAME-grey.bmp beside NAME.bmp), in the
// order of their paths; a folder that could not be read is there too,
// by its path, for it may have held maps.
function folderMaps(files) {
  // A file's folder as it is (S1 and s1 are two), its name in any case.
  const key = (path) => path.slice(0, path.lastIndexOf('/') + 1) + path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  const paths = new Set(files.map((f) => key(f.path)));
  return files
    .filter((f) => f.folder || /\.bmp$/i.test(f.path))
    .filter((f) => !(/-grey\.bmp$/i.test(f.path) && paths.has(key(f.path).replace(/-grey\.bmp$/, '.bmp'))))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// What was dropped: files as they are, folders walked (entries read in
// batches until one comes back empty).  A file or folder the browser
// cannot read (no permission, gone meanwhile) is kept with what it said,
// and the walk goes on.  A folder in which nothing was found is named in
// `empty`.
async function dropped(entries) {
  const files = [], empty = [];
  const walk = async (entry, found) => {
    const path = entry.fullPath.replace(/^\//, '');
    if (entry.isFile) {
      try {
        found.push({ file: await new Promise((ok, fail) => entry.file(ok, fail)), path });
      } catch (e) {
        found.push({ path, error: String(e) });
      }
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        let batch;
        try {
          batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
        } catch (e) {
          found.push({ path: `${path}/`, folder: true, error: String(e) });
          return;
        }
        if (batch.length === 0) break;
        for (const e of batch) await walk(e, found);
      }
    }
  };
  for (const { entry, file } of entries) {
    if (entry && entry.isDirectory) {
      const found = [];
      await walk(entry, found);
      const maps = folderMaps(found);
      if (maps.length === 0) empty.push(entry.name);
      files.push(...maps);
    } else if (file) {
      files.push({ file });
    }
  }
  return { files, empty };
}

// Maps come as files picked or dropped one by one, each its name, or from
// folders, each its path within them ("s1/Fe.bmp"), which the program is
// given, which the card shows, and under which the zip keeps its grey map.
// A file or folder that could not be read gets its card, saying so.
function addMaps(files) {
  for (const { file, path, error, folder } of files) {
    const name = path || file.name;
    const map = { id: maps.length, file, name, outName: greyName(name), inFolder: Boolean(path) };
    map.card = element('section', { class: 'map' });
    map.title = element('h2');
    map.title.textContent = map.name;
    map.outcome = element('p', { class: 'outcome' });
    map.progress = element('progress', { max: 1, value: 0 });
    map.card.append(map.title, map.outcome, map.progress);
    document.getElementById('maps').append(map.card);
    maps.push(map);
    if (error === undefined) {
      queue.push(map);
    } else {
      Object.assign(map, { state: 'done', status: null, error, unread: folder ? 'unreadableFolder' : 'unreadable' });
    }
    show(map);
  }
  next();
  updateAll();
}

// Above the maps: the folders in which no map was found, since the last
// maps were dropped or picked, and whether a dropped folder is still being
// read (until it is, the zip of all would lack its maps).
let noMaps = [];
let reading = 0;

function told(empty) {
  noMaps.push(...empty);
  const notice = document.getElementById('notice');
  notice.textContent = '';
  for (const name of noMaps) notice.append(element('span', {}, t().noMaps(name)), element('br'));
  if (reading > 0) notice.append(element('span', {}, t().reading));
}

function forget() {
  noMaps = [];
  told([]);
}

async function next() {
  if (busy || queue.length === 0) return;
  busy = true;
  const map = queue.shift();
  map.started = performance.now();
  map.state = 'converting';
  show(map);
  let buffer;
  try {
    buffer = await map.file.arrayBuffer();
  } catch (e) {
    // Gone from the disk or changed meanwhile, not to be read, or too
    // large for the browser's memory: what the browser said is shown.
    map.unread = 'unreadable';
    worker.onmessage({ data: { id: map.id, kind: 'failed', message: String(e) } });
    return;
  }
  worker.postMessage({ id: map.id, name: map.name, outName: map.outName, buffer }, [buffer]);
}

worker.onmessage = ({ data }) => {
  const map = maps[data.id];
  if (data.kind === 'progress') {
    map.progress.max = Math.max(data.tate0, 1);
    map.progress.value = data.rows;
  } else if (data.kind === 'done' || data.kind === 'failed') {
    map.state = 'done';
    map.status = data.kind === 'done' ? data.status : null;
    map.error = data.message;
    map.transcriptBytes = data.transcript || new Uint8Array();
    map.runMs = data.runMs;
    map.memory = data.memory;
    map.held = data.held;
    if (map.status === 0) {
      map.grey = data.grey;
      map.greyUrl = URL.createObjectURL(map.grey);
    }
    map.readyMs = performance.now() - map.started;
    show(map);
    busy = false;
    next();
    updateAll(); // the last of them: the zip of all
  } else if (data.kind === 'crc') {
    map.crc = data.crc;
    updateAll();
  }
};

// What a console shows of the transcript: code page 932 decoded, each CR
// going back to the line's start, so that the progress line counts in
// place and what comes after it overwrites it, column by column: Japanese
// characters are two columns wide, as on a console.
function columns(ch) {
  const c = ch.codePointAt(0);
  const wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
    (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || c >= 0x20000;
  return wide ? 2 : 1;
}

// Writes `ch`, `w` columns wide, at column `at`; a wide character partly
// overwritten leaves a space in its other half.
function put(cells, at, ch, w) {
  for (let k = at; k < at + w; k++) {
    if (cells[k] === null) cells[k - 1] = ' ';
    else if (cells[k + 1] === null) cells[k + 1] = ' ';
  }
  cells[at] = ch;
  if (w === 2) cells[at + 1] = null;
}

function consoleText(bytes) {
  const text = new TextDecoder('shift_jis').decode(bytes);
  return text.split('\n').map((line) => {
    const cells = []; // one per column: a character, or null for a wide one's second half
    for (const part of line.split('\r')) {
      let at = 0;
      for (const ch of part) {
        const w = columns(ch);
        put(cells, at, ch, w);
        at += w;
      }
    }
    return Array.from(cells, (c) => (c === undefined ? ' ' : c)).filter((c) => c !== null).join('');
  }).join('\n');
}

function outcomeText(map) {
  const status = map.status;
  const words = t().outcomes[map.unread || (status === -1 ? 255 : status)] || t().outcomes.none;
  return status === null ? words : `${words} (${t().status(status)})`;
}

function show(map) {
  const card = map.card;
  map.outcome.classList.toggle('failed', map.state === 'done' && map.status !== 0);
  if (map.state !== 'done') {
    map.outcome.textContent = map.state === 'converting' ? t().converting : t().waiting;
    return;
  }
  map.outcome.textContent = outcomeText(map) + (map.error ? ` (${map.error})` : '');
  map.progress.hidden = true;
  card.querySelector('.details')?.remove();
  const details = element('div', { class: 'details' });
  if (map.status === 0) {
    // A download is saved by its name alone; the zip keeps the folders.
    const link = element('a', { class: 'download', href: map.greyUrl, download: greyFileName(baseName(map.outName)) });
    link.textContent = t().download(map.outName);
    details.append(link);
    if (!map.previews) map.previews = [preview(map.file, map.name), preview(map.grey, map.outName)];
    const figure = (canvas, caption) => element('figure', {}, canvas, element('figcaption', {}, caption));
    details.append(element('div', { class: 'pictures' },
      figure(map.previews[0], t().original), figure(map.previews[1], t().grey)));
  }
  if (!map.unread) { // the program ran: what it said
    const transcript = element('details', { open: '' }, element('summary', {}, t().transcript));
    // (Focusable: a long line scrolls, by keyboard too.)
    const pre = element('pre', { class: 'transcript', tabindex: '0' });
    pre.textContent = consoleText(map.transcriptBytes);
    transcript.append(pre);
    details.append(transcript);
  }
  card.append(details);
}

// A map drawn for the eye: at most `previewWidth` pixels wide, so that many
// large maps on one page hold little memory (a 4096 x 4096 map decoded is
// 64 MB); the page scales it to the window, a small map's pixels as squares.
const previewWidth = 1024;

function preview(blob, name) {
  const canvas = element('canvas', { role: 'img', 'aria-label': name, width: 1, height: 1 });
  (async () => {
    const header = new DataView(await blob.slice(0, 26).arrayBuffer());
    const width = header.getInt32(18, true), height = Math.abs(header.getInt32(22, true));
    const scale = Math.min(1, previewWidth / width);
    const size = { resizeWidth: Math.max(1, Math.round(width * scale)),
                   resizeHeight: Math.max(1, Math.round(height * scale)), resizeQuality: 'medium' };
    const bitmap = await createImageBitmap(blob, scale < 1 ? size : {});
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
    canvas.dataset.drawn = 'yes';
  })().catch(() => { canvas.dataset.drawn = 'no'; });
  return canvas;
}

// ---- All grey maps in one zip (stored, not compressed: grey BMPs are
// made of what was just converted, and a stored zip is built from the Blobs
// without copying them).
let allUrl = null;

function updateAll() {
  const link = document.getElementById('all');
  // Made once the maps in hand are all converted: a folder of thousands of
  // maps would otherwise make a zip of all so far after each one.
  if (busy || queue.length > 0 || reading > 0) {
    link.hidden = true;
    return;
  }
  const converted = maps.filter((m) => m.status === 0);
  const done = converted.filter((m) => m.crc !== undefined);
  if (allUrl) URL.revokeObjectURL(allUrl);
  allUrl = null;
  // A zip without its 64-bit extension holds at most 65,535 files and
  // 4 GiB: beyond that, the maps are downloaded one by one.
  const encoder = new TextEncoder();
  const entries = done.length > 0xffff ? [] : zipNames(done.map((m) => m.outName)).map((name, k) =>
    ({ name: encoder.encode(name), blob: done[k].grey, crc: done[k].crc }));
  const size = entries.reduce((n, e) => n + e.blob.size + 2 * e.name.length + 30 + 46, 22);
  const tooMany = done.length > 0xffff || size >= 2 ** 32;
  link.hidden = done.length < 2 || done.length < converted.length || tooMany;
  const note = document.getElementById('too-many');
  note.hidden = !tooMany;
  note.textContent = t().tooMany;
  if (link.hidden) return;
  allUrl = URL.createObjectURL(zip(entries));
  link.href = allUrl;
  link.download = 'monovert-grey.zip';
  link.textContent = t().all(done.length);
}

// A name as one part of a path wherever the zip is opened, Windows
// included (a name from Linux or a Mac may hold anything but "/"): what
// Windows does not allow in a name becomes "_" (a backslash would make
// "..\x.bmp" a file outside the folder, "C:" a drive), and so do the
// dots and spaces at a name's end, which Windows drops (making "s1." and
// "s1" one folder); a device's name (CON, NUL, COM1, ...) gets "_" before
// it; and a name is no longer than a disk holds (255 bytes, whole characters).
const safeName = (name) => cut(portable(name), 255).replace(/[. ]+$/, (end) => '_'.repeat(end.length));

function portable(name) {
  const safe = name.replace(/[\x00-\x1f\x7f"*:<>?\\|]/g, '_').replace(/[. ]+$/, (end) => '_'.repeat(end.length));
  return /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$) *(\.|$)/i.test(safe) ? `_${safe}` : safe;
}

// The first characters of `name` that `bytes` bytes of UTF-8 hold.
function cut(name, bytes) {
  let end = 0;
  for (const ch of name) {
    const c = ch.codePointAt(0);
    bytes -= c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes < 0) break;
    end += ch.length;
  }
  return name.slice(0, end);
}

// A grey map's name (NAME-grey.bmp) as a download or a file of the zip:
// safe, with a number `k` after "-grey" when k > 1, the map's own name cut
// where the whole would be longer than a disk holds.
function greyFileName(name, k = 1) {
  const end = `-grey${k > 1 ? `-${k}` : ''}.bmp`;
  const own = portable(name).slice(0, -'-grey.bmp'.length);
  return cut(own, 255 - end.length) + end;
}

// A name as Windows and macOS disks compare them: in any case (as those
// disks fold it: σ and ς one, ẞ, ß and ss one), an accented letter written
// as one character or two.
const folded = (name) => name.normalize('NFC').toLowerCase().toUpperCase().toLowerCase();

// The grey maps' names in the zip: the folders kept, each part safe, and
// a name that a disk would take for another's or for a folder's made
// another: it gets a number, the next after the last one its name got
// (thousands of maps of one name would otherwise try every number before).
function zipNames(names) {
  const split = names.map((name) => {
    const parts = name.split('/');
    return { folders: parts.slice(0, -1).map(safeName), file: parts[parts.length - 1] };
  });
  const used = new Set(), next = new Map();
  for (const { folders } of split)
    for (let k = 1; k <= folders.length; k++) used.add(folded(folders.slice(0, k).join('/')));
  return split.map(({ folders, file }) => {
    const named = (k) => [...folders, greyFileName(file, k)].join('/');
    const first = folded(named(1));
    let k = next.get(first) || 1;
    while (used.has(folded(named(k)))) k++;
    next.set(first, k + 1);
    used.add(folded(named(k)));
    return named(k);
  });
}

// A stored zip of `entries`, each its name (UTF-8 bytes), Blob and CRC-32.
function zip(entries) {
  const parts = [], directory = [];
  let offset = 0;
  const now = new Date();
  const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
  const date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
  for (const entry of entries) {
    const nameBytes = entry.name;
    const size = entry.blob.size;
    const header = (signature, central) => {
      const h = new DataView(new ArrayBuffer(central ? 46 : 30));
      let at = 0;
      const u16 = (v) => { h.setUint16(at, v, true); at += 2; };
      const u32 = (v) => { h.setUint32(at, v, true); at += 4; };
      u32(signature);
      // Made by Unix, version 2.0: unzip takes the names of a zip made by
      // MS-DOS for code page 437 whatever the UTF-8 flag says.
      if (central) u16(0x0314);
      u16(20);              // needed: version 2.0
      u16(0x0800);          // the name is UTF-8
      u16(0);               // stored
      u16(time); u16(date);
      u32(entry.crc); u32(size); u32(size);
      u16(nameBytes.length); u16(0);
      if (central) { u16(0); u16(0); u16(0); u32(0o100644 * 0x10000); u32(offset); } // a file, rw-r--r--
      return h.buffer;
    };
    parts.push(header(0x04034b50, false), nameBytes, entry.blob);
    directory.push(header(0x02014b50, true), nameBytes);
    offset += 30 + nameBytes.length + size;
  }
  const directorySize = directory.reduce((n, p) => n + p.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, directorySize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...directory, end.buffer], { type: 'application/zip' });
}

// ---- Texts, language, and the ways maps come in.
function showTexts() {
  document.documentElement.lang = language;
  for (const e of document.querySelectorAll('[data-text]')) e.textContent = t()[e.dataset.text];
  document.getElementById('language').textContent = t().other;
  for (const map of maps) show(map);
  told([]);
  updateAll();
}

document.getElementById('language').addEventListener('click', () => {
  language = language === 'ja' ? 'en' : 'ja';
  showTexts();
});
document.getElementById('files').addEventListener('change', (event) => {
  forget();
  addMaps([...event.target.files].map((file) => ({ file })));
  event.target.value = '';
});
document.getElementById('folder').addEventListener('change', (event) => {
  const files = [...event.target.files];
  const found = folderMaps(files.map((file) => ({ file, path: file.webkitRelativePath || file.name })));
  // (A folder holding no file at all comes without its name.)
  forget();
  told(found.length === 0 ? [files.length ? files[0].webkitRelativePath.split('/')[0] : ''] : []);
  addMaps(found);
  event.target.value = '';
});
const drop = document.getElementById('drop');
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
document.addEventListener('dragleave', () => drop.classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  // Each item's entry now: the list is emptied once the event is over.
  const items = [...event.dataTransfer.items].filter((item) => item.kind === 'file')
    .map((item) => ({ entry: item.webkitGetAsEntry && item.webkitGetAsEntry(), file: item.getAsFile() }));
  if (items.length === 0) return; // text or a link: no maps
  // Said at once: the drop's folders may take a while to read, and another
  // drop may come meanwhile.
  forget();
  reading++;
  told([]);
  updateAll();
  dropped(items).then(({ files, empty }) => {
    reading--;
    told(empty);
    addMaps(files);
  });
});
showTexts();
