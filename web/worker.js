// The Worker: converts the maps it is sent, one at a time, each with a new
// instance of the program (createMonovert, from monovert.js before this
// script), whose memory goes with it; the WebAssembly (WASM_BASE64, before
// that) is compiled once.  It posts the program's progress as its standard
// output comes, then the exit status, the whole transcript and the output
// (a Blob, or the file it was saved as in a folder), and last the output's
// CRC-32 (for the zip of all grey maps).
'use strict';

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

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

const compiled = WebAssembly.compile(Uint8Array.from(atob(WASM_BASE64), (c) => c.charCodeAt(0)));

// A new instance of the program, from the compiled module; `fail` is
// told if there can be none (no memory for it, say).
function instantiate(compiledModule, fail) {
  return (imports, receive) => {
    WebAssembly.instantiate(compiledModule, imports).then((instance) => receive(instance, compiledModule), fail);
    return {};
  };
}

// Writes `bytes` (an array or a Blob) into the folder as `name` (its
// folders made as needed); returns the file's handle, or null when the
// folder holds a file or a folder of that name already (which is never
// written over: the page gives the map another name).  A file that could
// not be written is taken away again: no empty grey map is left.
async function saveInto(folder, name, bytes) {
  const parts = name.split('/'), own = parts[parts.length - 1];
  for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part, { create: true });
  try {
    await folder.getFileHandle(own);
    return null; // a file of that name
  } catch (e) {
    if (e.name === 'TypeMismatchError') return null; // a folder of that name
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

async function convert({ id, name, outName, buffer, save }) {
  const chunks = [];
  let status = null;
  let rows = 0, tate0 = 0, lastPost = 0;
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  const program = await Promise.race([failed, createMonovert({
    instantiateWasm: instantiate(await compiled, fail),
    onOutput(fd, bytes) {
      if (fd !== 1) return;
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
    onExit(code) { status = code; },
    print() {},
    printErr() {},
  })]);
  // The files: the input's bytes, and the output written over them.  The
  // program writes each byte of its output at the offset of the input byte
  // it came from, after reading that byte (its ring keeps the input's
  // offsets), so it never writes over a byte not yet read; only a few bytes
  // past the input's end (a short header block, a last row's padding) make
  // the output a new, larger array.  No second buffer of the map's size.
  program.input = program.output = new Uint8Array(buffer);
  const started = performance.now();
  try {
    const returned = program.callMain([name, outName]);
    if (status === null) status = returned;
  } catch (e) {
    // An abort (no memory, say): no exit status, reported as such.
  }
  const runMs = performance.now() - started;
  const bytes = program.output.subarray(0, program.outputSize || 0);
  const held = program.output.length; // the input's array, or one just larger
  program.input = program.output = null; // the map's bytes go with `bytes`, whatever keeps the instance
  const transcript = joined(chunks);
  // The program's own memory, which no map makes grow (the map's bytes stay out of it).
  const memory = program.HEAPU8.length;
  // Saved into the folder, when there is one: no Blob is made, which the
  // browser might not keep.  If it cannot be saved, the Blob, and why.
  // (A name the folder holds already: the Blob, and the page names it anew.)
  let saved = null, saveError, taken = false;
  if (status === 0 && save) {
    try {
      saved = await saveInto(save.folder, save.name, bytes);
      taken = saved === null;
    } catch (e) {
      saveError = String(e);
    }
  }
  const grey = saved ? null : new Blob([bytes], { type: 'image/bmp' });
  self.postMessage({ id, kind: 'done', status, transcript, grey, saved, saveError, taken, runMs, memory, held },
                   [transcript.buffer]);
  // Then, while the bytes are still here, their CRC-32 for the zip of all grey maps.
  if (status === 0) self.postMessage({ id, kind: 'crc', crc: crc32(bytes) });
}

self.onmessage = (event) => {
  const { id, save, grey } = event.data;
  if (grey) { // a grey map made before, to be saved into the folder
    saveInto(save.folder, save.name, grey).then((saved) => self.postMessage({ id, kind: 'saved', saved, taken: saved === null }),
      (e) => self.postMessage({ id, kind: 'saved', saved: null, saveError: String(e) }));
    return;
  }
  convert(event.data).catch((e) => self.postMessage({ id, kind: 'failed', message: String(e) }));
};
