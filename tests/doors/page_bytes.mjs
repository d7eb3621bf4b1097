// The page's grey maps, as a user gets them: monovert.html opened from its
// file in one engine (web/test/engines.mjs), every file of a folder picked
// at once with the page's file button, and each grey map's bytes as the
// page keeps them for its download (the Blob its link is made of) written
// into a folder under the name the page gives it.  Prints, as JSON, the
// status of each map the page did not convert ({} when it converted all).
//
//   node page_bytes.mjs ENGINE PAGE.html IN_DIR OUT_DIR DOWNLOADS_DIR
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../../web/test/engines.mjs';

const [engine, pagePath, inputs, outputs, downloads] = process.argv.slice(2);
const files = fs.readdirSync(inputs).sort().map((name) => path.resolve(inputs, name));
fs.mkdirSync(outputs, { recursive: true });
fs.mkdirSync(downloads, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const browser = await launch(engine, { downloads: path.resolve(downloads) });
try {
  await browser.open(pathToFileURL(path.resolve(pagePath)).href);
  await browser.upload('#files', files);
  for (const until = Date.now() + 600000; ;) {
    const done = await browser.evaluate((n) => typeof maps !== 'undefined' && maps.length === n
      && maps.every((m) => m.state === 'done'), files.length);
    if (done) break;
    if (Date.now() > until) throw new Error(`${engine}: the page did not convert ${files.length} maps in 10 minutes`);
    await sleep(200);
  }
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
  if (browser.errors.length) throw new Error(`${engine}: ${browser.errors.join('; ')}`);
  process.stdout.write(JSON.stringify(failed));
} finally {
  await browser.close();
}
