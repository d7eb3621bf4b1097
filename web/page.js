// The page: maps in (dropped or picked), handed one at a time to the Worker
// that runs monovert, and for each what it gave: the outcome in words, the
// program's transcript, the original and the grey map side by side, and the
// grey map to download; with more than one, all of them in one zip.
// Names and transcripts are only ever set as text, never as markup.
'use strict';

const TEXTS = {
  ja: {
    tagline: 'EPMAのカラー元素マップを白黒に',
    about: 'EPMAのカラー元素マップ（24ビットBMP、PNG、TIFF）を、元素濃度に比例した白黒画像に変換します。' +
      '変換はこのコンピュータの中だけで行われ、ファイルはどこにも送られません。',
    drop: 'BMP・PNG・TIFFファイルをここにドロップするか、選んでください（いくつでも）。',
    folder: 'フォルダごと選ぶ（中のBMP・PNG・TIFFファイルをすべて変換）',
    pickFiles: 'ファイルを選ぶ…',
    pickFolder: 'フォルダを選ぶ…',
    format: '白黒のマップの形式：',
    formatOwn: '元のマップと同じ',
    skip: (n) => `${n} 個のマップの後へ移動`,
    afterMaps: (n) => `マップは以上の ${n} 個です。`,
    other: 'English',
    waiting: '待機中',
    converting: '変換中…',
    original: '元のマップ',
    grey: '白黒のマップ',
    noPreview: 'このファイルの画像を表示できませんでした。',
    download: (name) => `${name} をダウンロード`,
    all: (n) => `白黒のマップ ${n} 個をまとめてダウンロード（zip）`,
    transcript: 'プログラムの出力',
    inEnglish: '同じ出力を英語で',
    status: (s) => `終了ステータス ${s}`,
    outcomes: {
      0: '変換しました。',
      1: 'ファイルを開けませんでした。',
      3: 'ファイルが途中で終わっています（不完全なファイル）。白黒のマップは作られませんでした。',
      4: 'ファイルが形式の規則に反しています（壊れたPNGまたはTIFF）。白黒のマップは作られませんでした。',
      24: '24ビットのBMPファイルではありません。',
      25: 'この種類のTIFFは読めません。',
      26: '画素がないか、大きすぎるマップです。',
      42: 'BMP・PNG・TIFFのどのファイルでもありません。',
      255: '出力を書き込めませんでした（メモリ不足）。',
      none: '変換できませんでした（メモリ不足かもしれません）。',
      unreadable: 'このファイルを読めませんでした。変換していません。',
      unreadableFolder: 'このフォルダを読めませんでした。中のマップは変換していません。',
      lost: '白黒のマップは作られましたが、ブラウザが保持できませんでした（ブラウザが保持できる量には限りがあります）。' +
        '一度に変換するマップを減らすか、白黒のマップをフォルダに保存してください。',
      died: '変換できませんでした（変換の処理が止まりました）。',
    },
    saved: (name) => `フォルダに ${name} として保存しました。`,
    notSaved: (error) => `フォルダに保存できませんでした（${error}）。`,
    saveFolder: '白黒のマップをフォルダに保存…',
    saveFolderAbout: '選んだフォルダに、白黒のマップを変換したそばから書き込みます（サブフォルダも作ります）。' +
      'ブラウザのメモリに収まらないほど多くのマップも変換できます。',
    savingInto: (name) => `白黒のマップはフォルダ「${name}」に保存されます。`,
    howMuch: 'このブラウザは白黒のマップをページを閉じるまでメモリに保持します。確実に収まるのは合わせて1 GBほど' +
      '（4096×4096のマップで20個ほど）です。それより多いときは、何回かに分けて変換し、そのたびにダウンロードしてください。',
    noMaps: (name) => name ? `フォルダ「${name}」にはBMP・PNG・TIFFファイルがありません。` : '選んだフォルダにはBMP・PNG・TIFFファイルがありません。',
    reading: 'フォルダを読み込んでいます…',
    tooMany: 'zipには65,535個・4GiBまでしか入らないため、白黒のマップは1つずつダウンロードしてください。',
  },
  en: {
    tagline: 'EPMA colour element maps to grey',
    about: 'Converts EPMA false-colour element maps (24-bit BMP, PNG or TIFF) into grey maps whose brightness ' +
      'follows the element concentration. The conversion runs on this computer only; ' +
      'the files are sent nowhere.',
    drop: 'Drop BMP, PNG or TIFF files here, or pick them (as many as you like).',
    folder: 'Or pick a whole folder (every BMP, PNG and TIFF file in it is converted)',
    pickFiles: 'Choose files…',
    pickFolder: 'Choose a folder…',
    format: 'The grey maps\' format:',
    formatOwn: 'The map\'s own',
    skip: (n) => `Skip past the ${n} maps`,
    afterMaps: (n) => `End of the ${n} maps.`,
    other: '日本語',
    waiting: 'Waiting',
    converting: 'Converting…',
    original: 'Original map',
    grey: 'Grey map',
    noPreview: 'No picture of this file could be drawn.',
    download: (name) => `Download ${name}`,
    all: (n) => `Download all ${n} grey maps (zip)`,
    transcript: 'What the program said (in Japanese)',
    inEnglish: 'The same, in English',
    status: (s) => `exit status ${s}`,
    outcomes: {
      0: 'Converted.',
      1: 'The file could not be opened.',
      3: 'The file ends early (it is incomplete). No grey map was made.',
      4: 'The file breaks the rules of its format (a damaged PNG or TIFF). No grey map was made.',
      24: 'Not a 24-bit BMP file.',
      25: 'A TIFF of a kind this program does not read.',
      26: 'The map has no pixels, or is larger than the program takes.',
      42: 'Not a BMP, PNG or TIFF file.',
      255: 'The output could not be written (out of memory).',
      none: 'The conversion failed (out of memory, perhaps).',
      unreadable: 'The file could not be read. It was not converted.',
      unreadableFolder: 'The folder could not be read. The maps in it were not converted.',
      lost: 'The grey map was made, but the browser could not keep it (it keeps only so much): ' +
        'convert fewer maps at once, or save the grey maps into a folder.',
      died: 'The conversion failed (the converting process stopped).',
    },
    saved: (name) => `Saved into the folder as ${name}.`,
    notSaved: (error) => `It could not be saved into the folder (${error}).`,
    saveFolder: 'Save the grey maps into a folder…',
    saveFolderAbout: 'Each grey map is written into the folder you choose as soon as it is made (in subfolders ' +
      'as the maps are): more maps than the browser can keep in its memory.',
    savingInto: (name) => `The grey maps are saved into the folder “${name}”.`,
    howMuch: 'This browser keeps the grey maps in its memory until the page is closed: about 1 GB of them ' +
      '(some 20 maps of 4096 × 4096) is sure to fit. For more, convert them a part at a time, and download ' +
      'each part before the next.',
    noMaps: (name) => name ? `No BMP, PNG or TIFF files in the folder “${name}”.` : 'No BMP, PNG or TIFF files in the folder picked.',
    reading: 'Reading the folder…',
    tooMany: 'A zip holds at most 65,535 maps and 4 GiB: download the grey maps one by one.',
  },
};

// The grey maps' format, as chosen on the page (each map's own, PNG, TIFF
// or BMP), for the maps that come after the choice: the program's rule
// names the grey maps with its extension, and the program writes the
// format its output's name says.  Remembered from one visit to the next
// where the browser keeps the page's storage.
const formatKey = 'monovert-grey-format';
const greyFormat = () => document.getElementById('format').value;
try {
  const kept = localStorage.getItem(formatKey);
  if (['own', 'png', 'tiff', 'bmp'].includes(kept)) document.getElementById('format').value = kept;
} catch (e) {
  // no storage for this page: each map's own
}
document.getElementById('format').addEventListener('change', (event) => {
  try {
    localStorage.setItem(formatKey, event.target.value);
  } catch (e) {
    // kept for this visit only
  }
});

// Where a map's time goes, for bench/web_bench.mjs: with the page opened
// as monovert.html#marks, each step's moment (performance.now(), the
// page's clock; the Worker's steps put on it) in `marks`, as [step, map's
// number or -1, ms]; nothing kept otherwise.
const marking = location.hash === '#marks';
const marks = [];
const mark = (step, id = -1, at = performance.now()) => { if (marking) marks.push([step, id, at]); };

let language = (navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en';
const t = () => TEXTS[language];

// ---- The Worker, made from the script inside this page: a page opened
// from a file may not load a Worker from a file.  (The test makes one die
// by giving it another script.)
let workerUrl = URL.createObjectURL(new Blob([fromBase64(WORKER_BASE64)], { type: 'text/javascript' }));
let worker = startWorker();

// The helper: a Worker of the same script that answers what the page asks
// of the program's own code (the grey maps' names, which files of a folder
// are maps, the transcript in English), so that no rule of the program is
// written again here; and another that draws the pictures (see preview).
// Each returns a function that asks it a question (its answer, a promise;
// `moved`, what the question hands over); the first is started at once,
// ready for the first maps' names, the other when first asked.  One that
// stops fails the questions it had, and a new one takes the next.
function helping(now) {
  let helper = null;
  const questions = new Map();
  let asked = 0;
  const start = () => {
    helper = new Worker(workerUrl, { name: 'helper' });
    helper.onmessage = ({ data }) => {
      const question = questions.get(data.help);
      questions.delete(data.help);
      if (data.error === undefined) question.ok(data.answer);
      else question.fail(new Error(data.error));
    };
    helper.onerror = (event) => {
      event.preventDefault();
      helper.terminate();
      helper = null;
      for (const question of questions.values()) question.fail(new Error(event.message || 'the helper stopped'));
      questions.clear();
    };
  };
  if (now) start();
  return (question, moved = []) => new Promise((ok, fail) => {
    if (!helper) start();
    questions.set(++asked, { ok, fail });
    helper.postMessage({ ...question, help: asked }, moved);
  });
}
const ask = helping(true);
const askPicture = helping(false);

// A new Worker.  One that dies (an error it did not catch, no memory) fails
// the map it was converting, and the grey map it was saving is not saved;
// the next map gets a new one.  What a Worker holds is the maps it was
// sent (`holds`), which is not always the map being converted (the next
// map is sent as soon as one is done).
function startWorker() {
  const started = new Worker(workerUrl);
  started.holds = new Set();
  started.onmessage = received;
  const died = (event) => {
    event.preventDefault();
    if (worker !== started) return;
    worker.terminate();
    started.onmessage = null;
    worker = startWorker();
    const message = event.message || String(event.type);
    for (const map of started.holds) {
      const saving = map.saving && map.savingIn === started; // (not one still to be sent to the next)
      const told = () => {
        if (saving) received({ data: { id: map.id, kind: 'saved', saved: null, saveError: message } });
        if (!map.answered) received({ data: { id: map.id, kind: 'failed', died: true, message } });
      };
      // (Being saved into the folder: one sent to be saved, or converted
      // after the folder was chosen.  One the Worker was just sent may be
      // begun only after it was stopped: looked for again before it is
      // saved anew.)
      if (saving) map.begun = { folder: saveInto, name: map.zipName };
      if (saving || (!map.answered && map.fixed && saveInto)) unbegin(saveInto, map.zipName).then(told);
      else told();
    }
    started.holds.clear();
    updateAll();
  };
  started.onerror = died;
  started.onmessageerror = died;
  return started;
}

// A grey map the Worker was writing into the folder when it died: the
// file it had begun (empty until written whole) is taken away, as the
// Worker takes away one it could not write.
async function unbegin(folder, name) {
  try {
    const parts = name.split('/'), own = parts[parts.length - 1];
    for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part);
    if ((await (await folder.getFileHandle(own)).getFile()).size === 0) await folder.removeEntry(own);
  } catch (e) {
    // none begun
  }
}

// ---- The maps, in the order they came.
const maps = [];
const queue = [];
let busy = false;
let current = null; // the map being converted

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  for (const c of children) e.append(c); // strings become text nodes
  return e;
}

// A grey map's type, by its name's extension (the program writes the format its output's name says).
const greyType = (name) => ({ bmp: 'image/bmp', png: 'image/png', tif: 'image/tiff' })[name.slice(name.lastIndexOf('.') + 1)];

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

// The maps of a folder and those below it, as the program's folder job
// takes them (the helper says which files are maps), in the order of their
// paths; a folder that could not be read is there too, by its path, for
// it may have held maps.
async function folderMaps(files) {
  const isMap = await ask({ kind: 'maps', paths: files.map((f) => f.path) });
  return files.filter((f, k) => f.folder || isMap[k])
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// The folders in which no map was found, in them or below them, each
// named by its path (not the folders below it as well): `folders` every
// folder seen, `found` the maps found (and what could not be read, which
// has its card).
function withoutMaps(folders, found) {
  const holding = new Set();
  for (const { path } of found) {
    const parts = path.split('/');
    for (let k = 1; k < parts.length; k++) holding.add(parts.slice(0, k).join('/'));
  }
  const above = (folder) => folder.slice(0, Math.max(folder.lastIndexOf('/'), 0));
  return folders.filter((f) => !holding.has(f) && (!f.includes('/') || holding.has(above(f))));
}

// What was dropped: files as they are, folders walked (entries read in
// batches until one comes back empty).  A file or folder the browser
// cannot read (no permission, gone meanwhile) is kept with what it said,
// and the walk goes on.  A folder in which no map was found, in it or
// below it, is named in `empty`.  Each path is made of the entries' own
// names.
async function dropped(entries) {
  const files = [], empty = [];
  const walk = async (entry, path, found, folders) => {
    if (entry.isFile) {
      try {
        found.push({ file: await new Promise((ok, fail) => entry.file(ok, fail)), path });
      } catch (e) {
        found.push({ path, error: String(e) });
      }
    } else if (entry.isDirectory) {
      folders.push(path);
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
        for (const e of batch) await walk(e, `${path}/${e.name}`, found, folders);
      }
    }
  };
  for (const { entry, file } of entries) {
    if (entry && entry.isDirectory) {
      const found = [], folders = [];
      await walk(entry, entry.name, found, folders);
      const maps = await folderMaps(found);
      empty.push(...withoutMaps(folders, maps));
      files.push(...maps);
    } else if (file) {
      files.push({ file });
    }
  }
  return { files, empty };
}

// A picked folder's file by its path within the folder: its folders from
// the path the browser gives, its own name as it is (Chromium gives
// "back\slash.bmp" the path "s/back/slash.bmp", which is another file's).
// Chromium makes a backslash in a folder's name a "/" as well: what it
// made an empty part of the path was a backslash (the folder "a\" gives
// "s/a//b.bmp"), kept with the name before it, for no folder has an empty
// name.  (A backslash inside a folder's name, "x\y", cannot be told from
// two folders.)
function pickedPath(file) {
  const path = file.webkitRelativePath || file.name;
  const own = file.name.replaceAll('\\', '/');
  const folder = path.endsWith(`/${own}`) ? path.slice(0, path.length - own.length)
    : path.slice(0, path.lastIndexOf('/') + 1);
  const parts = [];
  let before = '';
  for (const part of folder.split('/').slice(0, -1)) {
    if (part !== '') {
      parts.push(before + part);
      before = '';
    } else if (parts.length > 0) {
      parts[parts.length - 1] += '\\';
    } else {
      before += '\\';
    }
  }
  return parts.map((part) => `${part}/`).join('') + file.name;
}

// The grey maps' names of the session, from the program's rule (the
// helper's): each drop or pick named at once, as the folder job names a
// folder's maps, after the ones before (`given`: their names are taken);
// `occupied`, the names of files and folders of the save folder's own,
// which no grey map gets; `renamed`, the folders that go by another name.
// A name once given stays its map's.
const naming = { given: [], occupied: [], renamed: [] };
let named = Promise.resolve();
let namingBatches = 0; // (batches being named: no zip of all meanwhile)

function nameMaps(paths, format) {
  namingBatches++;
  const names = named.then(async () => {
    try {
      const answer = await ask({ kind: 'names', maps: paths, format, ...naming });
      naming.given.push(...answer.greys);
      naming.renamed = answer.renamed;
      return answer.greys;
    } finally {
      namingBatches--; // (before the caller goes on)
    }
  });
  named = names.catch(() => {});
  return names;
}

// A grey map whose name a file or folder of the save folder's own has
// (with `depth` parts of its name, fewer than all: a file where one of its
// folders goes): named anew, in the format it was named in.
async function renameMap(map, depth) {
  const parts = map.zipName.split('/');
  naming.occupied.push(parts.slice(0, Math.min(depth, parts.length)).join('/'));
  [map.zipName] = await nameMaps([map.name], map.format);
  if (map.card && answered(map)) show(map);
}

// Maps come as files picked or dropped one by one, each its name, or from
// folders, each its path within them ("s1/Fe.bmp"), which the program is
// given, which the card shows; the grey map's name (the program's output,
// and the zip's name of it) comes from the rule.  A file or folder that
// could not be read gets its card, saying so.
async function addMaps(files) {
  const format = greyFormat();
  const toName = files.filter((f) => f.error === undefined).map((f) => f.path || f.file.name);
  let greys = [];
  try {
    greys = await nameMaps(toName, format);
    mark('named');
  } catch (e) {
    files = files.map((f) => (f.error === undefined ? { ...f, error: String(e) } : f));
  }
  for (const { file, path, error, folder } of files) {
    const name = path || file.name;
    const map = { id: maps.length, file, name, format, inFolder: Boolean(path) };
    if (error === undefined) map.outName = map.zipName = greys.shift();
    map.card = element('section', { class: 'map' });
    map.title = element('h2', { id: `map-${map.id}` });
    map.title.textContent = map.name;
    map.outcome = element('p', { class: 'outcome' });
    map.progress = element('progress', { max: 1, value: 0, 'aria-labelledby': `map-${map.id}` });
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
  if (busy) workersRead.then(ahead); // (the first of them, while another converts)
  updateAll();
  showSkip();
}

// Past the cards in one step, by keyboard: each card has a few stops of its own.
function showSkip() {
  const skip = document.getElementById('skip'), after = document.getElementById('after-maps');
  skip.hidden = maps.length < 2;
  skip.textContent = t().skip(maps.length);
  after.textContent = maps.length < 2 ? '' : t().afterMaps(maps.length);
}

// Said to a screen reader (the outcomes as they come, the zip when it is ready).
function announce(text) {
  document.getElementById('announce').textContent = text;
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

// Whether a Worker can read a file it is sent: WebKit's reads no Blob at
// all in a page opened from a file.  (Asked once, of a Worker of its own;
// one that has not answered in 5 s is taken for one that cannot, so that
// no map waits for it: the page then reads each map itself.)
const workersRead = new Promise((resolve) => {
  const probe = new Worker(URL.createObjectURL(new Blob([
    'onmessage = (e) => { try { postMessage(new FileReaderSync().readAsArrayBuffer(e.data).byteLength === 1); }' +
    ' catch (error) { postMessage(false); } };'], { type: 'text/javascript' })));
  const answer = (can) => {
    clearTimeout(late);
    probe.terminate();
    resolve(can);
  };
  const late = setTimeout(() => answer(false), 5000);
  probe.onmessage = ({ data }) => answer(data === true);
  probe.onerror = (event) => {
    event.preventDefault();
    answer(false);
  };
  probe.postMessage(new Blob([new Uint8Array(1)]));
});

// The next map to the Worker.  A map of up to `readWhole` bytes is read
// here, whole, in slices read at once (and a larger one where a Worker can
// read no file, WebKit's), and its bytes sent; a larger one's file is
// sent, its first slice read here, and the Worker reads the rest as the
// program asks for the bytes, so that reading and converting go on
// together and little more than a slice is held.  The next map's first
// bytes (a map of up to `readWhole` bytes whole) are read while the one
// before it converts (see ahead).  Measured on 15 cores: the Worker's
// reads (FileReaderSync, 16 MiB at a time) took 67 ms of a 48 MB map's
// 114 ms run in Chromium, where the page read it whole in some 45 ms and
// the run took 50 (the page 2.1 times the copy page's time, then 1.1);
// and 20 maps of 1024 x 1024, each file read by the Worker only once the
// map before was done, 1.7 times, a third of each map's time in that read.
// A file gone from the disk since it was picked, or one the browser will
// not read, is told at once, with what the browser said; one that goes or
// changes while the Worker reads it comes back from there as not read.
async function next() {
  if (busy || queue.length === 0) return;
  busy = true;
  const map = current = queue.shift();
  map.started = performance.now();
  mark('start', map.id, map.started);
  map.state = 'converting';
  // The grey map's slices, as the Worker hands them on: a Blob each (see greyBlob).
  map.parts = [];
  const workers = await workersRead;
  show(map);
  let first = null, buffers = null;
  try {
    const start = await (map.ahead || readStart(map.file, workers));
    if (workers && map.file.size > readWhole) {
      [first] = start;
    } else {
      const got = start.reduce((n, b) => n + b.byteLength, 0);
      buffers = got < map.file.size ? [...start, ...await readSlices(map.file, got)] : start;
    }
  } catch (e) {
    // Gone from the disk or changed meanwhile, not to be read, or too
    // large for the browser's memory: what the browser said is shown.
    received({ data: { id: map.id, kind: 'failed', unreadable: true, message: String(e) } });
    return;
  }
  // (Saved into a folder, by its name there, which no other map takes from it now.)
  if (saveInto) map.fixed = true;
  worker.holds.add(map);
  mark('sent', map.id);
  map.ahead = null;
  worker.postMessage({ id: map.id, name: map.name, outName: map.outName, file: buffers ? null : map.file, first,
                       buffers, sliceBytes: SLICE, save: saveInto && { folder: saveInto, name: map.zipName }, marking },
                     buffers || [first]);
  ahead(workers);
}

// The first bytes of the next map, read now, while the map before it
// converts.  A read that fails is told at the map's turn.
function ahead(workers) {
  const map = queue[0];
  if (!map || map.ahead) return;
  map.ahead = readStart(map.file, workers);
  map.ahead.catch(() => {});
  mark('ahead', map.id);
}

// The first bytes of `file` read here: a map of up to `readWhole` bytes
// whole, in the page's slices; a larger one, where the Worker reads the
// file, its first slice (worker.js's READ_SLICE), as one array; else the
// page's slices of its first AHEAD bytes (the rest read at its turn: two
// large maps are not held at once).
// (The test lowers readWhole, to have the Worker read the files of small maps.)
let readWhole = 64 * 1024 * 1024; // (a 4096 x 4096 map is 48 MB)
const AHEAD = 16 * 1024 * 1024;
const readStart = (file, workers) => (file.size <= readWhole ? readSlices(file)
  : workers ? file.slice(0, AHEAD).arrayBuffer().then((bytes) => [bytes]) : readSlices(file, 0, AHEAD));

// A map's bytes in slices, each an array of its own, which the Worker can
// hand back one by one as the program writes over them (and make Blobs of
// them meanwhile: small enough that the last is made soon after the run).
const SLICE = 4 * 1024 * 1024;

// (From `start` to `end`, the whole file by default.  An empty file is
// read too: one gone from the disk says so.  A slice that comes short is
// a file that changed since it was picked.)
function readSlices(file, start = 0, end = file.size) {
  if (file.size === 0) return file.arrayBuffer().then((empty) => [empty]);
  const reads = [];
  for (let from = start; from < Math.min(file.size, end); from += SLICE) {
    const to = Math.min(file.size, end, from + SLICE);
    reads.push(file.slice(from, to).arrayBuffer().then((bytes) => {
      if (bytes.byteLength !== to - from)
        throw new Error(`${file.name}: ${bytes.byteLength} bytes read of ${to - from}; the file changed while it was read`);
      return bytes;
    }));
  }
  return Promise.all(reads);
}

// Whether the browser still has a Blob: a grey map it could not keep (it
// keeps only so much) cannot be read, and a download of it would be empty.
function readable(blob) {
  if (blob.size === 0) return Promise.resolve(true); // (nothing in it to lose)
  return blob.slice(Math.max(blob.size - 1, 0)).arrayBuffer().then(() => true, () => false);
}

// The grey map's Blob, of the Blobs made of its slices as they came (the
// browser takes each into its own process while the rest is converted)
// and the bytes that came with its end; or null where the browser could
// not make it.  Neither streamed into a Response's Blob, which took 80
// to 140 ms after the run to end the Blob of a 48 MB grey map in Chromium
// and Firefox, against 10 to 30 ms with the slices' Blobs made as they
// came; and for 3 MB as much in Chromium, four times as long in Firefox.
function greyBlob(parts, bytes, type) {
  try {
    return new Blob([...parts, ...bytes], { type });
  } catch (e) {
    return null;
  }
}

// The map's grey map, in the browser's memory (a Blob) or saved (a file of
// the folder): kept, or lost (null: one the browser could not make).
async function keep(map, grey) {
  map.grey = grey;
  if (grey && (await readable(grey))) {
    map.greyUrl = URL.createObjectURL(grey);
  } else {
    map.lost = true;
    map.grey = null;
  }
}

// A grey map saved into the folder: kept as the folder's file (which the
// browser reads from the disk), no longer in its memory.
async function keepSaved(map, handle) {
  let file;
  try {
    file = await handle.getFile();
  } catch (e) {
    map.lost = true;
    map.grey = null;
    return;
  }
  await keep(map, file);
}

function received({ data }) {
  const map = maps[data.id];
  if (data.kind === 'progress') {
    map.progress.max = Math.max(data.tate0, 1);
    map.progress.value = data.rows;
  } else if (data.kind === 'part') { // a slice of the grey map, written whole
    if (map.parts) map.parts.push(new Blob([data.bytes]));
  } else if (data.kind === 'done' || data.kind === 'failed') {
    for (const [step, at] of data.marks || []) mark(step, map.id, at - performance.timeOrigin);
    mark('answered', map.id);
    map.answered = true;
    map.status = data.kind === 'done' ? data.status : null;
    if (data.unreadable) map.unread = 'unreadable';
    map.crc = data.crc;
    map.error = data.message;
    map.died = data.died;
    map.transcriptBytes = data.transcript || new Uint8Array();
    // The same lines in English, from the console's own table (the helper's).
    if (map.transcriptBytes.length > 0)
      ask({ kind: 'english', bytes: map.transcriptBytes }).then((english) => {
        map.englishBytes = english;
        mark('english', map.id);
        if (map.english && map.state === 'done') map.english.textContent = consoleText(english, false);
      }, () => {});
    map.runMs = data.runMs;
    map.readMs = data.readMs;
    map.memory = data.memory;
    map.held = data.held;
    const parts = map.parts || [];
    map.parts = null;
    current = null;
    busy = false;
    next();
    (async () => {
      if (map.status === 0) {
        if (data.saved) {
          map.savedAs = map.zipName;
          await keepSaved(map, data.saved);
        } else {
          map.saveError = data.saveError;
          if (data.taken) await renameMap(map, data.taken); // (a file of the folder's own has the name)
          const grey = greyBlob(parts, data.grey, greyType(map.outName));
          mark('blob', map.id);
          await keep(map, grey);
          mark('kept', map.id);
          if (saveInto && !map.saveError && !map.lost) saveIntoFolder(map); // (sent before the folder was chosen)
        }
      }
      // The outcome and the grey map's link first; the transcript (thousands
      // of progress lines to lay out) once the browser has shown them.
      map.state = 'shown';
      show(map);
      map.readyMs = performance.now() - map.started;
      mark('link', map.id, map.started + map.readyMs);
      announce(`${map.name}: ${map.outcome.textContent}`);
      afterPaint(() => {
        map.state = 'done';
        watch(map); // (its pictures, once its link is there to see)
        if (map.transcript) map.transcript.textContent = consoleText(map.transcriptBytes);
        if (map.english && map.englishBytes) map.english.textContent = consoleText(map.englishBytes, false);
        mark('transcript', map.id);
        updateAll(); // the last of them: the zip of all
      });
    })();
  } else if (data.kind === 'saved') { // an earlier grey map, saved into the folder
    map.saving = false;
    if (data.taken) { // a file of the folder's own has the name: another one
      renameMap(map, data.taken).then(() => saveIntoFolder(map));
      return;
    }
    if (data.saved) {
      map.saveError = undefined;
      map.savedAs = map.zipName;
      if (map.greyUrl) URL.revokeObjectURL(map.greyUrl);
      keepSaved(map, data.saved).then(() => { show(map); updateAll(); });
      return;
    }
    map.saveError = data.saveError;
    show(map);
  }
}

// Runs `fn` once the browser has drawn what was just put on the page (or
// soon, where it draws nothing: a page out of sight).
function afterPaint(fn) {
  let ran = false;
  const once = () => {
    if (!ran) {
      ran = true;
      fn();
    }
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 100);
}

// A map with its outcome on its card (its transcript maybe still to come).
const answered = (map) => map.state === 'done' || map.state === 'shown';

// What a console shows of the transcript: code page 932 decoded, each CR
// going back to the line's start, so that the progress line counts in
// place and what comes after it overwrites it, column by column: Japanese
// characters are two columns wide, as on a console.
// How many columns `text` takes (a character, or a line's part): the wide
// characters are CJK, kana, Hangul, the full-width forms, and those past
// U+1FFFF.  (By UTF-16 unit, no string made per character: a line's
// thousands of parts are measured.)
function columns(text) {
  let n = 0;
  for (let k = 0; k < text.length; k++) {
    const c = text.charCodeAt(k);
    if (c >= 0xd800 && c <= 0xdbff) { // (a pair: past U+FFFF, U+20000 on from 0xd840)
      n += c >= 0xd840 ? 2 : 1;
      k++;
    } else {
      n += (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
        (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6) ? 2 : 1;
    }
  }
  return n;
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

// The last of a line's parts (between its CRs) at least as wide as each
// before it: it writes over every column they wrote, so that the line is
// the same from it on.  The progress line's thousands of parts are each
// as wide as the one before: only the last is laid out (in WebKit, laying
// out each part took 5 ms a map of 1024 rows, on the page's thread).
function lastOver(parts) {
  let last = 0, widest = 0;
  for (const [k, part] of parts.entries()) {
    const width = columns(part);
    if (width >= widest) {
      last = k;
      widest = width;
    }
  }
  return last;
}

// (`overwrite` false: a CR starts the line anew, for the English lines,
// which are not padded to write over the line before as the Japanese are.)
function consoleText(bytes, overwrite = true) {
  const text = new TextDecoder('shift_jis').decode(bytes);
  return text.split('\n').map((line) => {
    const cells = []; // one per column: a character, or null for a wide one's second half
    const parts = line.split('\r');
    for (const part of overwrite ? parts.slice(lastOver(parts)) : parts.filter((p) => p !== '').slice(-1)) {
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

// A map whose grey map the browser lost is never said to be converted.
const lost = (map) => Boolean(map.lost && !map.savedAs);

function outcomeText(map) {
  const status = map.status;
  if (lost(map)) return t().outcomes.lost;
  const words = t().outcomes[map.unread || (map.died && 'died') || (status === -1 ? 255 : status)] || t().outcomes.none;
  const said = status === null ? words : `${words} (${t().status(status)})`;
  if (map.savedAs) return `${said} ${t().saved(map.savedAs)}`;
  return map.saveError ? `${said} ${t().notSaved(map.saveError)}` : said;
}

function show(map) {
  const card = map.card;
  map.outcome.classList.toggle('failed', answered(map) && (map.status !== 0 || lost(map)));
  if (!answered(map)) {
    map.outcome.textContent = map.state === 'converting' ? t().converting : t().waiting;
    return;
  }
  map.outcome.textContent = outcomeText(map) + (map.error ? ` (${map.error})` : '');
  map.progress.hidden = true;
  card.querySelector('.details')?.remove();
  const details = element('div', { class: 'details' });
  if (map.status === 0 && map.greyUrl && !map.lost) {
    // A download is saved by its name alone; the zip keeps the folders.
    // (Named as in the zip: the names of two maps' downloads differ.)
    const link = element('a', { class: 'download', href: map.greyUrl, download: baseName(map.zipName), 'data-map': map.id });
    link.textContent = t().download(map.zipName);
    details.append(link);
    if (!map.previews) map.previews = [preview(() => map.file, map.name), preview(() => map.grey, map.outName)];
    if (map.state === 'done') watch(map);
    const figure = (canvas, caption) => element('figure', {}, canvas,
      ...(canvas.dataset.drawn === 'no' ? [noPreview()] : []), element('figcaption', {}, caption));
    details.append(element('div', { class: 'pictures' },
      figure(map.previews[0], t().original), figure(map.previews[1], t().grey)));
  }
  if (!map.unread) { // the program ran: what it said
    const transcript = element('details', { open: '' }, element('summary', {}, t().transcript));
    // (Focusable: a long line scrolls, by keyboard too.)
    const pre = map.transcript = element('pre', { class: 'transcript', lang: 'ja', tabindex: '0' });
    if (map.state === 'done') pre.textContent = consoleText(map.transcriptBytes);
    transcript.append(pre);
    details.append(transcript);
    // On the English page, beside it, the same lines in English.
    map.english = null;
    if (language === 'en') {
      const english = element('details', { open: '' }, element('summary', {}, t().inEnglish));
      map.english = element('pre', { class: 'transcript english', lang: 'en', tabindex: '0' });
      if (map.state === 'done' && map.englishBytes) map.english.textContent = consoleText(map.englishBytes, false);
      english.append(map.english);
      details.append(english);
    }
  }
  card.append(details);
}

// A map drawn for the eye, as the program reads it (web/preview.cpp, by
// the pictures' helper Worker), in every browser, a TIFF too: at most
// `previewSide` pixels on its longer side, each pixel the mean of the
// map's pixels it covers, so that many large maps on one page hold little
// memory (a 4096 x 4096 map decoded is 64 MB); the page scales it to the
// window, a small map's pixels as squares.  `source` gives the file (the
// map, or its grey map as the card holds it now).  Drawn only once it
// comes into view, after its card's link is shown (watch), one at a time,
// in the order they came into view; one that leaves the view before its
// turn waits until it comes back.
const previewSide = 1024;
const sources = new WeakMap(); // canvas: its source
const toDraw = new Set(); // the canvases in view, not drawn yet
let drawing = null; // the canvas being drawn
const inView = new IntersectionObserver((entries) => {
  for (const { target, isIntersecting } of entries) {
    if (isIntersecting) toDraw.add(target);
    else toDraw.delete(target);
  }
  drawNext();
});

function preview(source, name) {
  const canvas = element('canvas', { role: 'img', 'aria-label': name, width: 1, height: 1 });
  sources.set(canvas, source);
  return canvas;
}

// The map's pictures watched, to be drawn as they come into view.
function watch(map) {
  for (const canvas of map.previews || []) if (!canvas.dataset.drawn && canvas !== drawing) inView.observe(canvas);
}

async function drawNext() {
  if (drawing || toDraw.size === 0) return;
  const canvas = drawing = toDraw.values().next().value;
  toDraw.delete(canvas);
  inView.unobserve(canvas);
  try {
    const blob = sources.get(canvas)();
    if (!blob) throw new Error('no file');
    // (Where a Worker reads no file, its bytes, as for a conversion.)
    const buffers = (await workersRead) ? null : await readSlices(blob);
    const { width, height, pixels } = await askPicture(
      { kind: 'picture', file: buffers ? null : blob, buffers, sliceBytes: SLICE, side: previewSide }, buffers || []);
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(pixels.buffer), width, height), 0, 0);
    canvas.dataset.drawn = 'yes';
    mark('picture', Number(canvas.closest('.map')?.querySelector('h2')?.id.slice(4) ?? -1));
  } catch (e) {
    // Said where the picture would be, not left blank.
    canvas.dataset.drawn = 'no';
    canvas.hidden = true;
    canvas.after(noPreview());
  }
  drawing = null;
  drawNext();
}

const noPreview = () => element('p', { class: 'no-preview' }, t().noPreview);

// ---- All grey maps in one zip (stored, not compressed: grey BMPs are
// made of what was just converted, and a stored zip is built from the Blobs
// without copying them).
let allUrl = null;

let zipRound = 0;
let zipped = []; // the maps in the zip offered

// A grey map the browser has lost since it was kept: its card says so.
function lose(map) {
  map.lost = true;
  map.grey = null;
  if (map.greyUrl) URL.revokeObjectURL(map.greyUrl);
  if (map.card) show(map);
}

// A grey map's download, or the zip's, once its grey maps are read back
// (one byte each): one the browser has lost since would download as an
// empty or broken file.  Its card says it is lost, and the zip is made
// anew of the others.
document.addEventListener('click', (event) => {
  const link = event.target.closest && event.target.closest('#maps a.download, a#all');
  if (!link) return;
  if (link.dataset.checked) { // (read back: this is the download)
    delete link.dataset.checked;
    return;
  }
  event.preventDefault();
  const held = link.id === 'all' ? zipped : [maps[Number(link.dataset.map)]];
  Promise.all(held.map((m) => (m.grey ? readable(m.grey) : false))).then((kept) => {
    if (!kept.includes(false)) {
      link.dataset.checked = 'yes';
      link.click();
      return;
    }
    held.forEach((m, k) => { if (!kept[k]) lose(m); });
    updateAll();
  });
}, true);

async function updateAll() {
  const round = ++zipRound;
  const link = document.getElementById('all');
  link.hidden = true;
  // Made once the maps in hand are all converted: a folder of thousands of
  // maps would otherwise make a zip of all so far after each one.
  if (busy || queue.length > 0 || reading > 0 || namingBatches > 0 || maps.some((m) => m.state === 'converting')) return;
  const converted = maps.filter((m) => m.status === 0 && !m.lost);
  const done = converted.filter((m) => m.crc !== undefined);
  if (allUrl) URL.revokeObjectURL(allUrl);
  allUrl = null;
  // A zip without its 64-bit extension holds at most 65,535 files and
  // 4 GiB: beyond that, the maps are downloaded one by one.
  const encoder = new TextEncoder();
  // (A zip's names part their folders with '/' alone: a backslash, which
  // a folder's name on Linux or a Mac may hold, is written as '_', as the
  // rule already takes it when it compares names.)
  const entries = done.length > 0xffff ? [] : done.map((m) =>
    ({ name: encoder.encode(m.zipName.replaceAll('\\', '_')), blob: m.grey, crc: m.crc }));
  const size = entries.reduce((n, e) => n + e.blob.size + 2 * e.name.length + 30 + 46, 22);
  const tooMany = done.length > 0xffff || size >= 2 ** 32;
  const note = document.getElementById('too-many');
  note.hidden = !tooMany;
  note.textContent = t().tooMany;
  if (done.length < 2 || done.length < converted.length || tooMany) return;
  // Each grey map read back first: one the browser has lost since would
  // make a zip that cannot be saved.  Its card says so, and the zip is of the others.
  const kept = await Promise.all(done.map((m) => readable(m.grey)));
  if (round !== zipRound) return; // (another came meanwhile)
  if (kept.includes(false)) {
    done.forEach((m, k) => { if (!kept[k]) lose(m); });
    return updateAll();
  }
  zipped = done;
  allUrl = URL.createObjectURL(zip(entries));
  link.href = allUrl;
  link.download = 'monovert-grey.zip';
  link.textContent = t().all(done.length);
  link.hidden = false;
  announce(link.textContent);
  mark('zip');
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

// ---- Saving into a folder (where the browser can): each grey map written
// into it as it is made, by the Worker, from the program's output, by its
// name in the zip (the same folders, the same safe names), and then read
// from there, not kept in the browser's memory: so a session holds more
// maps than the browser keeps.  The grey maps made before go there too.
let saveInto = null;

function saveIntoFolder(map) {
  map.fixed = true;
  map.saving = true;
  const send = () => {
    map.savingIn = worker;
    worker.holds.add(map);
    worker.postMessage({ id: map.id, save: { folder: saveInto, name: map.zipName }, grey: map.grey });
  };
  const begun = map.begun;
  map.begun = undefined;
  if (begun) unbegin(begun.folder, begun.name).then(send);
  else send();
}

function showSaving() {
  document.getElementById('saving').textContent = saveInto ? t().savingInto(saveInto.name) : '';
}

if (typeof window.showDirectoryPicker === 'function') {
  document.getElementById('save').hidden = false;
  document.getElementById('save-folder').addEventListener('click', async () => {
    let folder;
    try {
      folder = await window.showDirectoryPicker({ id: 'monovert-grey', mode: 'readwrite' });
    } catch (e) {
      return; // none chosen
    }
    saveInto = folder;
    showSaving();
    for (const map of maps)
      if (answered(map) && map.status === 0 && !map.lost && !map.savedAs && !map.saving) saveIntoFolder(map);
  });
} else {
  document.getElementById('how-much').hidden = false;
}

// ---- Texts, language, and the ways maps come in.
function showTexts() {
  document.documentElement.lang = language;
  for (const e of document.querySelectorAll('[data-text]')) e.textContent = t()[e.dataset.text];
  const button = document.getElementById('language');
  button.textContent = t().other;
  button.lang = language === 'ja' ? 'en' : 'ja'; // (the other language's name, in it)
  for (const map of maps) show(map);
  told([]);
  showSaving();
  showSkip();
  updateAll();
}

document.getElementById('language').addEventListener('click', () => {
  language = language === 'ja' ? 'en' : 'ja';
  showTexts();
});
document.getElementById('files').addEventListener('change', (event) => {
  mark('picked');
  forget();
  addMaps([...event.target.files].map((file) => ({ file })));
  event.target.value = '';
});
document.getElementById('folder').addEventListener('change', async (event) => {
  const files = [...event.target.files].map((file) => ({ file, path: pickedPath(file) }));
  event.target.value = '';
  const found = await folderMaps(files);
  // The folders of the files (a folder holding no file at all comes without its name).
  const folders = new Set();
  for (const { path } of files)
    for (let end = path.indexOf('/'); end > 0; end = path.indexOf('/', end + 1)) folders.add(path.slice(0, end));
  forget();
  told(files.length === 0 ? [''] : withoutMaps([...folders], found));
  addMaps(found);
});
document.getElementById('skip').addEventListener('click', (event) => {
  event.preventDefault();
  const after = document.getElementById('after-maps');
  after.focus();
  after.scrollIntoView();
});
for (const [button, input] of [['pick-files', 'files'], ['pick-folder', 'folder']])
  document.getElementById(button).addEventListener('click', () => document.getElementById(input).click());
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
