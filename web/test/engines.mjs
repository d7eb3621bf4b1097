// The three browser engines, from Debian's packages, behind one small
// interface for the page's tests and its benchmark: Chromium and Firefox
// ESR driven by puppeteer-core (Chromium over its DevTools protocol,
// Firefox over WebDriver BiDi), WebKitGTK's MiniBrowser by WebKitWebDriver
// over plain W3C WebDriver, in an Xvfb display of its own.
//
//   const browser = await launch('chromium' | 'firefox' | 'webkit', { downloads, lang, cpus });
//   await browser.open(url); await browser.evaluate(fn, ...args); await browser.inject(script);
//   await browser.upload(selector, paths); await browser.keys('\t', ...);
//   await browser.freshWindow?.(); // (WebKit: a new window, no downloads listed in it)
//   await browser.record(); // browser.requests and browser.errors, up to now
//   await browser.close();
//
// Every browser saves downloads in `downloads` without asking, and starts
// with no connections of its own (the machine may have no network).  With
// `cpus` (a list for taskset, "0,1"), the browser and every process it
// starts run on those processors only: a machine of that many cores, for
// the benchmark.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);

export const engines = ['chromium', 'firefox', 'webkit'];

export async function launch(engine, { downloads, width = 1200, height = 900, cpus } = {}) {
  if (engine === 'webkit') return launchWebKit({ downloads, width, height, cpus });
  return launchPuppeteer(engine, { downloads, width, height, cpus });
}

// The browser's program, or where it is to run on `cpus` only, a script
// that starts it so (the same process: taskset becomes it, as the script
// does), made once a process and taken away at its end.
let scripts = null;
function pinned(executable, cpus) {
  if (!cpus) return executable;
  if (!scripts) {
    scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'monovert-pinned-'));
    process.on('exit', () => fs.rmSync(scripts, { recursive: true, force: true }));
  }
  const script = path.join(scripts, `${path.basename(executable)}-on-${cpus.replace(/[^0-9-]/g, '_')}`);
  if (!fs.existsSync(script))
    fs.writeFileSync(script, `#!/bin/sh\nexec taskset -c ${cpus} ${executable} "$@"\n`, { mode: 0o755 });
  return script;
}

// ---- Chromium and Firefox, through puppeteer-core.

async function launchPuppeteer(engine, { downloads, width, height, cpus }) {
  const puppeteer = (await import(pathToFileURL(require.resolve('puppeteer-core')).href)).default;
  const browser = engine === 'chromium'
    ? await puppeteer.launch({
      executablePath: pinned('/usr/bin/chromium', cpus), headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    })
    : await puppeteer.launch({
      browser: 'firefox', executablePath: pinned('/usr/bin/firefox-esr', cpus), headless: true,
      extraPrefsFirefox: {
        'browser.download.folderList': 2,
        'browser.download.dir': downloads || os.tmpdir(),
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.helperApps.neverAsk.saveToDisk': 'image/bmp,application/zip,application/octet-stream',
        'browser.download.alwaysOpenPanel': false,
        'browser.download.manager.showWhenStarting': false,
      },
    });
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('dialog', (d) => { errors.push(`a dialog opened: ${d.message()}`); d.dismiss(); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  if (engine === 'chromium' && downloads) {
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  }
  return {
    engine,
    requests,
    errors,
    narrowest: 0, // the narrowest window the browser can have
    async open(url) { await page.goto(url, { timeout: 120000 }); }, // (a loaded machine takes its time)
    evaluate: (fn, ...args) => page.evaluate(fn, ...args),
    async inject(source) { await page.evaluate(source); },
    async upload(selector, paths) { await (await page.$(selector)).uploadFile(...paths); },
    async keys(...keys) {
      for (const k of keys) await page.keyboard.press(puppeteerKeys[k] || k);
    },
    async resize(w, h) { await page.setViewport({ width: w, height: h }); },
    async screenshot(file) { await page.screenshot({ path: file }); },
    async record() {}, // (requests and errors are told as they come)
    async close() { await browser.close(); },
  };
}

const puppeteerKeys = { '\t': 'Tab', '\n': 'Enter' };

// ---- WebKitGTK: MiniBrowser under WebKitWebDriver, in an Xvfb display.
// Downloads land in $HOME, so HOME is the downloads folder.

const WEB_ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

async function launchWebKit({ downloads, width, height, cpus }) {
  const home = downloads || fs.mkdtempSync(path.join(os.tmpdir(), 'monovert-webkit-'));
  const children = [];
  const stop = () => { for (const c of children.reverse()) c.kill(); };
  try {
    const display = await startXvfb(children, cpus);
    const port = await freePort();
    const driver = spawn(pinned('/usr/bin/WebKitWebDriver', cpus), [`--port=${port}`], {
      stdio: 'ignore', env: { ...process.env, DISPLAY: display, HOME: home },
    });
    children.push(driver);
    const base = `http://127.0.0.1:${port}`;
    const call = async (method, where, body) => {
      const response = await fetch(base + where, {
        method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body),
      });
      const { value } = await response.json();
      if (!response.ok) throw new Error(`WebDriver ${where}: ${value.error}: ${value.message}`);
      return value;
    };
    let session;
    for (let tries = 0; !session; tries++) {
      try {
        session = await call('POST', '/session', { capabilities: { alwaysMatch: {
          'webkitgtk:browserOptions': {
            binary: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', args: ['--automation'],
          },
          timeouts: { script: 600000 },
        } } });
      } catch (e) {
        if (tries > 50) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    const s = `/session/${session.sessionId}`;
    const find = async (selector) =>
      (await call('POST', `${s}/element`, { using: 'css selector', value: selector }))[WEB_ELEMENT];
    const resize = (w, h) => call('POST', `${s}/window/rect`, { width: w, height: h + 80 });
    await resize(width, height);
    const requests = [];
    let opened = false;
    const browser = {
      engine: 'webkit',
      requests, // WebDriver does not tell them: see below, from the page itself
      errors: [],
      narrowest: 480, // the window holds a toolbar
      async open(url) {
        if (opened) await browser.record(); // what the page before asked for
        opened = true;
        await call('POST', `${s}/url`, { url });
        // What the page loaded, as it tells: its resources, and whatever its
        // rules refused (an address it tried to reach).
        await browser.evaluate(() => {
          window.monovertTestSeen = [];
          document.addEventListener('securitypolicyviolation', (e) => window.monovertTestSeen.push(e.blockedURI));
          window.addEventListener('error', (e) => window.monovertTestSeen.push(`error: ${e.message}`));
        });
      },
      async evaluate(fn, ...args) {
        return call('POST', `${s}/execute/sync`, {
          script: `return (${fn}).apply(null, arguments);`, args,
        });
      },
      async inject(source) {
        await call('POST', `${s}/execute/sync`, { script: `${source}\n;return true;`, args: [] });
      },
      async upload(selector, paths) {
        await call('POST', `${s}/element/${await find(selector)}/value`, { text: paths.join('\n') });
      },
      async keys(...keys) {
        const actions = keys.map((k) => webDriverKeys[k] || k).flatMap((value) => [
          { type: 'keyDown', value }, { type: 'keyUp', value }]);
        await call('POST', `${s}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
        await call('DELETE', `${s}/actions`);
      },
      resize,
      // A new window, of the size asked at the launch, the one before
      // closed: MiniBrowser lists each download in a bar of its window,
      // which takes from the page's height (some 60 pixels each) until the
      // page has none, and nothing would be in view.
      async freshWindow() {
        const { handle } = await call('POST', `${s}/window/new`, { type: 'window' });
        await call('DELETE', `${s}/window`);
        await call('POST', `${s}/window`, { handle });
        await resize(width, height);
      },
      async screenshot(file) {
        fs.writeFileSync(file, Buffer.from(await call('GET', `${s}/screenshot`), 'base64'));
      },
      async record() {
        // (Each taken once: a test may ask after each of its cases.)
        const seen = await browser.evaluate(() => (window.monovertTestSeen || []).splice(0));
        for (const u of seen) (u.startsWith('error: ') ? browser.errors : requests).push(u);
        const resources = await browser.evaluate(() => {
          const names = performance.getEntriesByType('resource').map((r) => r.name);
          performance.clearResourceTimings();
          return names;
        });
        requests.push(...resources);
      },
      async close() {
        try {
          await browser.record();
          await call('DELETE', s);
        } finally {
          stop();
        }
      },
    };
    return browser;
  } catch (e) {
    stop();
    throw e;
  }
}

const webDriverKeys = { '\t': '\uE004', '\n': '\uE007', ' ': '\uE00D' };

function startXvfb(children, cpus) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn(pinned('/usr/bin/Xvfb', cpus), ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
                       { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(xvfb);
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

async function freePort() {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
