// The Worker: converts the maps it is sent, one at a time, each with a new
// instance of the program (createMonovert, from monovert.js before this
// script), whose memory and static state go with it; the WebAssembly
// (WASM_BASE64, before that) is compiled once, and the next map's instance
// is made while the Worker waits for it.  A large map's file is read here,
// a slice at a time as the program asks for its bytes, so that reading and
// converting go on together (the page sends the bytes of a map of up to
// 64 MiB, which it reads faster, and of any map where a Worker can read
// no file), and the program writes its output over the slices it has read
// (see convert).  It posts the program's progress as
// its standard output comes (and each slice of the output once the
// program has written it whole); then the exit status, the whole
// transcript, and the rest of the output: its bytes, and the CRC-32 of the
// whole that the program worked out as it wrote them (for the zip of all
// grey maps), or the file it was saved as in a folder.
'use strict';

function joined(chunks) {
  const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.length;
  }
  return all;
}

const CR = 13;

const compiled = WebAssembly.compile(fromBase64(WASM_BASE64));

// The map being converted: what the program's standard output and exit are told to.
let run = null;

// A new instance of the program, ready to run its main once.
async function instance() {
  const module = await compiled;
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  return Promise.race([failed, createMonovert({
    // From the compiled module; `fail` is told if there can be none (no memory for it, say).
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(module, imports).then((made) => receive(made, module), fail);
      return {};
    },
    onOutput(fd, bytes) { if (run && fd === 1) run.output(bytes); },
    onExit(code) { if (run) run.status = code; },
    print() {},
    printErr() {},
  })]);
}

// The next map's instance, made ahead (one that could not be made is tried
// again for the map after).
let spare = null;
function spareInstance() {
  const made = instance();
  made.catch(() => {});
  return made;
}

// Writes `bytes` (an array or a Blob) into the folder as `name` (its
// folders made as needed); returns the file's handle, or, where the
// folder holds something of its own in the way (which is never written
// over: the page gives the map another name), how many parts of `name`
// its name has: all of them for a file or a folder of the grey map's
// name, fewer for a file where one of its folders goes.  A file that
// could not be written is taken away again: no empty grey map is left.
async function saveInto(folder, name, bytes) {
  const parts = name.split('/'), own = parts[parts.length - 1];
  for (const [k, part] of parts.slice(0, -1).entries()) {
    try {
      folder = await folder.getDirectoryHandle(part, { create: true });
    } catch (e) {
      if (e.name === 'TypeMismatchError') return k + 1; // a file of the folder's name
      throw e;
    }
  }
  try {
    await folder.getFileHandle(own);
    return parts.length; // a file of that name
  } catch (e) {
    if (e.name === 'TypeMismatchError') return parts.length; // a folder of that name
    if (e.name !== 'NotFoundError') throw e;
  }
  const file = await folder.getFileHandle(own, { create: true });
  let writable = null;
  try {
    writable = await file.createWritable();
    await writable.write(bytes);
    await writable.close();
  } catch (e) {
    if (writable) await writable.abort().catch(() => {});
    await folder.removeEntry(own).catch(() => {});
    throw e;
  }
  return file;
}

// The file read in slices of this many bytes: few enough reads (each has a
// cost of its own: 48 MB read in 16 MiB slices took half the time of 4 MiB
// ones in Chromium), each small beside a large map.
const READ_SLICE = 16 * 1024 * 1024;

async function convert({ id, name, outName, file, first, buffers, sliceBytes, save, marking }) {
  // (Each step's moment, on the clock the page's and this one share, when the page asks.)
  const marks = [];
  const mark = (step) => { if (marking) marks.push([step, performance.timeOrigin + performance.now()]); };
  mark('received');
  // (Or the slices the page sent, each but the last of `sliceBytes`.)
  const SLICE = file ? READ_SLICE : sliceBytes;
  const made = spare || spareInstance();
  spare = null;
  const program = await made;
  mark('instance');
  const chunks = [];
  const state = { status: null };
  let rows = 0, tate0 = 0, lastPost = 0;
  run = {
    output(bytes) {
      chunks.push(bytes);
      // "tate0=N" gives the rows; each progress line ends in a CR (the
      // first CR ends the start line).
      if (bytes[0] === 0x74 && String.fromCharCode(...bytes.subarray(0, 6)) === 'tate0=')
        tate0 = parseInt(String.fromCharCode(...bytes.subarray(6, 20)), 10);
      if (bytes[bytes.length - 1] === CR) {
        rows++;
        const now = performance.now();
        if (now - lastPost > 50) {
          lastPost = now;
          self.postMessage({ id, kind: 'progress', rows: rows - 1, tate0 });
        }
      }
    },
    set status(code) { state.status = code; },
  };
  // The files.  The input is read in slices as the program asks for its
  // bytes, each slice an array of its own; the program writes each byte of
  // its output at the offset of the input byte it came from, after reading
  // that byte (its ring keeps the input's offsets), so the output is
  // written over the slices read, and never over a byte not yet read; only
  // a few bytes past the input's end (a short header block, a last row's
  // padding) go into an array of their own.  No second copy of the map.
  // (Where the page sent the map's bytes instead of its file, in slices of
  // this size, they are the slices.)
  // That holds for a BMP converted into a BMP (the bitmap stream) alone:
  // a PNG or TIFF map, or a grey map of either, is read where its reader
  // asks and written where its writer puts it, so that output goes into an
  // array of its own, grown as it is written.
  // A file that cannot be read as it was picked (gone from the disk,
  // changed meanwhile: fewer or other bytes than its size) is a failed
  // read, told with what the browser said.
  // (Where the Worker reads the file, the page has read its first slice.)
  const size = file ? file.size : buffers.reduce((n, b) => n + b.byteLength, 0);
  const slices = file ? [new Uint8Array(first)] : buffers.map((b) => new Uint8Array(b));
  let readPos = 0, readError = null;
  if (file && slices[0].length !== Math.min(size, SLICE))
    readError = `${file.name || name}: ${slices[0].length} bytes read of ${Math.min(size, SLICE)}; the file changed while it was read`;
  let readMs = 0; // (spent reading the file: what the bench takes from the run's time)
  let outPos = 0, outSize = 0, crc = 0;
  let beyond = new Uint8Array(0); // the output past the input's end
  // The slices whose output is written whole are handed on as they are
  // (`handed` of them, from the first), so that the page puts them into
  // the grey map's Blob while the rest is converted: a browser takes a
  // while to keep a large Blob (in another process), and waits for that
  // before it can read a byte of it back.  Not when the grey map is to be
  // saved into a folder here.
  const handing = !save;
  let handed = 0, handedBytes = 0;
  const slice = (k) => {
    if (k < handed) throw new Error('the program went back to bytes of the map handed on');
    if (slices[k] === undefined) {
      const from = k * SLICE, to = Math.min(size, from + SLICE);
      const reading = performance.now();
      const bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(file.slice(from, to)));
      readMs += performance.now() - reading;
      if (bytes.length !== to - from) throw new Error(`${file.name || name}: ${bytes.length} bytes read of ${to - from}; the file changed while it was read`);
      slices[k] = bytes;
    }
    return slices[k];
  };
  const readAt = (at, n, pos) => {
    if (readError) return -1;
    n = Math.max(0, Math.min(n, size - pos));
    try {
      for (let done = 0; done < n;) {
        const k = Math.floor((pos + done) / SLICE), from = (pos + done) - k * SLICE;
        const part = slice(k).subarray(from, from + (n - done));
        program.HEAPU8.set(part, at + done);
        done += part.length;
      }
    } catch (e) {
      readError = String(e);
      return -1;
    }
    return n;
  };
  // (What might be a PNG or a TIFF by its first bytes, more than the program takes for one.)
  const neitherPngNorTiff = (bytes) => !(bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e &&
    bytes[3] === 0x47) && !(bytes.length >= 4 && ((bytes[0] === 0x49 && bytes[1] === 0x49) ||
    (bytes[0] === 0x4d && bytes[1] === 0x4d)));
  let overInput = false;
  try { // (the program reads these bytes first in any case)
    overInput = !/\.(png|tiff?)$/i.test(outName) && (size === 0 || neitherPngNorTiff(slice(0)));
  } catch (e) {
    readError = String(e);
  }
  let own = new Uint8Array(0); // the output, where it is not written over the input
  program.inputSize = size;
  program.readInput = (at, n) => {
    const got = readAt(at, n, readPos);
    if (got > 0) readPos += got;
    return got;
  };
  program.readInputAt = (at, n, pos) => readAt(at, n, pos);
  program.readOutput = (at, n, pos) => {
    n = Math.max(0, Math.min(n, outSize - pos));
    if (overInput && pos < handed * SLICE) return -1; // (never asked: the output was written in order)
    for (let done = 0; done < n;) {
      const from = pos + done;
      let part;
      if (!overInput) part = own.subarray(from, from + (n - done));
      else if (from >= size) part = beyond.subarray(from - size, from - size + (n - done));
      else part = slices[Math.floor(from / SLICE)].subarray(from % SLICE, from % SLICE + Math.min(n - done, SLICE - from % SLICE));
      program.HEAPU8.set(part, at + done);
      done += part.length;
    }
    return n;
  };
  program.outputCrc = (sum) => { crc = sum; };
  program.truncateOutput = () => { outPos = outSize = 0; };
  program.writeOutput = (at, n, to) => {
    const bytes = program.HEAPU8.subarray(at, at + n);
    if (!overInput) {
      try {
        if (own.length < to + n) {
          const grown = new Uint8Array(Math.max(to + n, Math.min(2 * own.length, to + n + 64 * SLICE)));
          grown.set(own.subarray(0, outSize));
          own = grown;
        }
      } catch (e) {
        return -1; // (no memory for it)
      }
      own.set(bytes, to);
      outSize = Math.max(outSize, to + n);
      return n;
    }
    // (The bitmap stream writes its output in order: a write elsewhere,
    // which could go back over slices handed to the page, is refused.)
    if (handing && to !== outPos) return -1;
    outPos = to;
    try {
      for (let done = 0; done < n;) {
        const pos = outPos + done;
        if (pos >= size) {
          if (beyond.length < pos - size + (n - done)) {
            const grown = new Uint8Array(pos - size + (n - done));
            grown.set(beyond.subarray(0, Math.max(outSize - size, 0)));
            beyond = grown;
          }
          beyond.set(bytes.subarray(done), pos - size);
          done = n;
        } else {
          const k = Math.floor(pos / SLICE), from = pos - k * SLICE;
          const into = slice(k); // (read already: the program read the byte before it writes over it)
          const part = bytes.subarray(done, done + Math.min(n - done, into.length - from));
          into.set(part, from);
          done += part.length;
        }
      }
    } catch (e) {
      return -1; // (the input could not be read: no memory, say)
    }
    outPos += n;
    outSize = Math.max(outSize, outPos);
    if (handing) {
      for (; handed * SLICE < size && outPos >= Math.min(size, (handed + 1) * SLICE); handed++) {
        handedBytes += slices[handed].length;
        self.postMessage({ id, kind: 'part', bytes: slices[handed] }, [slices[handed].buffer]);
        slices[handed] = null;
      }
    }
    return n;
  };
  const started = performance.now();
  mark('run');
  readMs = 0; // (the reads during the run)
  try {
    const returned = program.callMain([name, outName]);
    if (state.status === null) state.status = returned;
  } catch (e) {
    // An abort (no memory, say): no exit status, reported as such.
  }
  run = null;
  const runMs = performance.now() - started;
  mark('ran');
  // The output's bytes: the slices not handed on, as far as the output
  // goes, and what lies beyond them.
  const parts = [];
  if (!overInput) {
    if (outSize > 0) parts.push(own.subarray(0, outSize));
  } else {
    for (let k = handed, at = handed * SLICE; at < Math.min(outSize, size); k++, at += SLICE)
      parts.push(slices[k].subarray(0, Math.min(outSize - at, SLICE)));
    if (outSize > size) parts.push(beyond.subarray(0, outSize - size));
  }
  const held = handedBytes + slices.reduce((n, s) => n + (s ? s.length : 0), 0) + beyond.length + own.length;
  const transcript = joined(chunks);
  // The program's own memory, which no map makes grow (the map's bytes stay out of it).
  const memory = program.HEAPU8.length;
  spare = spareInstance(); // (while the page takes the grey map)
  mark('posting');
  if (readError) {
    self.postMessage({ id, kind: 'failed', unreadable: true, message: readError, transcript }, [transcript.buffer]);
    return;
  }
  // Saved into the folder, when there is one: the page gets the file,
  // which the browser reads from the disk.  If it cannot be saved, the
  // bytes, and why.  (A name the folder holds already: the bytes, and the
  // page names it anew.)
  let saved = null, saveError, taken = 0;
  if (state.status === 0 && save) {
    try {
      const got = await saveInto(save.folder, save.name, new Blob(parts));
      if (typeof got === 'number') taken = got;
      else saved = got;
    } catch (e) {
      saveError = String(e);
    }
  }
  // The bytes themselves, handed over (not copied): the page makes the
  // grey map's Blob of them (a Blob made here reaches WebKit's page late).
  const grey = saved || state.status !== 0 ? null : parts;
  const moved = [transcript.buffer, ...new Set((grey || []).map((p) => p.buffer))];
  self.postMessage({ id, kind: 'done', status: state.status, transcript, grey, crc, saved, saveError, taken, runMs,
                     readMs, memory, held, marks }, moved);
}

// ---- The helpers: the page's other Workers, made from this script (named
// "helper": they make no instance ahead for a map), answer what the page
// asks of the program's own code (`help`: the question's number) on one
// instance whose main never runs: the grey maps' names (web/names.cpp),
// the transcript in English (web/english.cpp), and, asked of a Worker of
// their own (a large map's picture takes a while, and keeps neither a
// conversion nor a name waiting), the pictures (web/preview.cpp).
// Strings go to it as UTF-8, each ended by a NUL.
let helper = null;
const encoder = new TextEncoder(), decoder = new TextDecoder();

// Calls `fn` of the helper with each of `lists` (strings) as its bytes and
// their count, then `more`; returns the bytes of its answer.
function called(program, fn, lists, ...more) {
  const held = [];
  try {
    const args = [];
    for (const list of lists) {
      const bytes = encoder.encode(list.map((s) => `${s}\0`).join(''));
      const at = program._malloc(Math.max(bytes.length, 1));
      held.push(at);
      program.HEAPU8.set(bytes, at);
      args.push(at, bytes.length);
    }
    for (const m of more) {
      if (typeof m !== 'string') {
        args.push(m);
        continue;
      }
      const bytes = encoder.encode(`${m}\0`), at = program._malloc(bytes.length);
      held.push(at);
      program.HEAPU8.set(bytes, at);
      args.push(at);
    }
    const at = program[fn](...args);
    return program.HEAPU8.slice(at, at + program._monovert_answer_size());
  } finally {
    for (const at of held) program._free(at);
  }
}

// The strings of an answer, each ended by a NUL.
const strings = (bytes) => (bytes.length === 0 ? [] : decoder.decode(bytes.subarray(0, bytes.length - 1)).split('\0'));

// The grey maps' paths of `maps` (relative paths, in UTF-8) in `format`,
// none of them one given before (`given`) or that a file of the folder
// they are saved into has (`occupied`).  The rule names files, never
// folders: a folder where a grey map was named before, or where a file of
// the save folder is (a file and a folder of one name cannot both be in
// the zip or the folder), goes by the first free name of NAME-2, NAME-3,
// ..., kept in `renamed` (by its key) for every map in it from then on;
// and no grey map takes the name of a folder.
function greyPaths(program, { maps, given, occupied, renamed, format }) {
  const key = (paths) => strings(called(program, '_monovert_clash_keys', [paths]));
  const files = new Set(key([...given, ...occupied]));
  const moved = new Map(renamed);
  const placed = maps.map((map) => {
    const parts = map.split('/'); // (each folder as placed so far)
    for (let k = 1; k < parts.length; k++) {
      const folder = parts.slice(0, k).join('/');
      const [folderKey] = key([folder]);
      if (!moved.has(folderKey) && files.has(folderKey)) {
        let n = 2;
        while (files.has(key([`${folder}-${n}`])[0])) n++;
        moved.set(folderKey, `${parts[k - 1]}-${n}`);
      }
      if (moved.has(folderKey)) parts[k - 1] = moved.get(folderKey);
    }
    return parts.join('/');
  });
  const folders = new Set();
  for (const path of [...given, ...placed]) {
    const parts = path.split('/');
    for (let k = 1; k < parts.length; k++) folders.add(parts.slice(0, k).join('/'));
  }
  const greys = strings(called(program, '_monovert_grey_paths', [placed, [...given, ...occupied, ...folders]], format));
  return { greys, renamed: [...moved] };
}

// The picture of a map or a grey map (`file`, or where a Worker can read
// no file, its bytes in `buffers`, each but the last of `sliceBytes`), at
// most `side` pixels on its longer side: { width, height, pixels (RGBA) },
// or null where the program reads no map in it.
// The file is read as the program asks for its bytes, in slices, the last
// two kept (a BMP's rows are read from its end, a TIFF's directory may
// come after its strips): never the whole file.
const PICTURE_SLICE = 4 * 1024 * 1024;

function picture(program, { file, buffers, sliceBytes, side }) {
  const SLICE = file ? PICTURE_SLICE : sliceBytes;
  const size = file ? file.size : buffers.reduce((n, b) => n + b.byteLength, 0);
  const kept = new Map();
  const slice = (k) => {
    if (!file) return new Uint8Array(buffers[k]);
    if (!kept.has(k)) {
      const from = k * SLICE, to = Math.min(size, from + SLICE);
      const bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(file.slice(from, to)));
      if (bytes.length !== to - from) throw new Error('the file changed while it was read');
      kept.set(k, bytes);
      if (kept.size > 2) kept.delete(kept.keys().next().value);
    }
    return kept.get(k);
  };
  const readAt = (at, n, pos) => {
    n = Math.max(0, Math.min(n, size - pos));
    try {
      for (let done = 0; done < n;) {
        const k = Math.floor((pos + done) / SLICE), from = (pos + done) - k * SLICE;
        const part = slice(k).subarray(from, from + (n - done));
        program.HEAPU8.set(part, at + done);
        done += part.length;
      }
    } catch (e) {
      return -1;
    }
    return n;
  };
  let readPos = 0;
  program.inputSize = size;
  program.readInput = (at, n) => {
    const got = readAt(at, n, readPos);
    if (got > 0) readPos += got;
    return got;
  };
  program.readInputAt = readAt;
  try {
    const at = program._monovert_preview(side);
    if (at === 0) return null;
    const width = program._monovert_preview_width(), height = program._monovert_preview_height();
    return { width, height, pixels: program.HEAPU8.slice(at, at + 4 * width * height) };
  } finally {
    delete program.inputSize;
  }
}

async function help(question) {
  helper = helper || instance();
  const program = await helper;
  const { kind } = question;
  if (kind === 'picture') {
    let drawn;
    try {
      drawn = picture(program, question);
    } catch (e) {
      helper = null; // (one that aborted, no memory, say: a new instance for the next)
      throw e;
    }
    if (!drawn) throw new Error('no picture of this file');
    return drawn;
  }
  if (kind === 'names') return greyPaths(program, question);
  if (kind === 'maps') return Array.from(called(program, '_monovert_folder_maps', [question.paths]), (b) => b === 1);
  if (kind === 'english') { // (the transcript's bytes, in code page 932; the answer too)
    const { bytes } = question, at = program._malloc(Math.max(bytes.length, 1));
    try {
      program.HEAPU8.set(bytes, at);
      const got = program._monovert_english(at, bytes.length);
      return program.HEAPU8.slice(got, got + program._monovert_english_size());
    } finally {
      program._free(at);
    }
  }
  throw new Error(`no helper for ${kind}`);
}

// (A helper's instance made at once too: the first maps' names are asked
// as soon as they are picked, and WebKit took 25 to 30 ms to make it then.)
if (self.name !== 'helper') spare = spareInstance();
else (helper = instance()).catch(() => {}); // (one that could not be made: told to the question that awaits it)

self.onmessage = (event) => {
  const { id, save, grey } = event.data;
  if (event.data.help) {
    help(event.data).then((answer) => self.postMessage({ help: event.data.help, answer },
                                                        answer && answer.pixels ? [answer.pixels.buffer] : []),
      (e) => self.postMessage({ help: event.data.help, error: String(e) }));
    return;
  }
  if (grey) { // a grey map made before, to be saved into the folder
    saveInto(save.folder, save.name, grey).then((got) => self.postMessage(typeof got === 'number'
      ? { id, kind: 'saved', saved: null, taken: got } : { id, kind: 'saved', saved: got, taken: 0 }),
      (e) => self.postMessage({ id, kind: 'saved', saved: null, saveError: String(e) }));
    return;
  }
  convert(event.data).catch((e) => self.postMessage({ id, kind: 'failed', message: String(e) }));
};
