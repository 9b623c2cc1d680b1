// kadrix view, measured in the browser on loopback: time from a key press to
// the new frame drawn, and frames per second sustained in playback, for
// 1280 x 1024 grey and colour MRF and MPG. The baseline is a bare fetch of the
// same page's samples from the same server (what the network and the server
// cost without decoding and drawing).
//
//   NODE_PATH=build/tests/browser/node_modules node bench/view_latency.js \
//     --tool build/tools/kadrix --lib build/libKadrix.so.1 --python-dir python [--frames 200]
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const TOOL = option('tool', 'build/tools/kadrix');
const LIB = path.resolve(option('lib', 'build/libKadrix.so.1'));
const PYTHON_DIR = path.resolve(option('python-dir', 'python'));
const FRAMES = Number(option('frames', '200'));
const STEPS = Number(option('steps', '60'));
const PAUSE = Number(option('pause', '100'));  // ms between key presses, as a person steps
const TRACKS = Number(option('tracks', '3'));  // features tracked (and drawn) while stepping

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kadrix-view-bench-'));

function startViewer(rec) {
  return new Promise((resolve, reject) => {
    const proc = spawn(TOOL, ['view', rec], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/(http:\/\/\S+)\n/);
      if (m) resolve({ proc, url: m[1] });
    });
    proc.on('exit', (code) => reject(new Error('viewer ended with ' + code)));
  });
}

const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

async function measure(browser, rec) {
  const { proc, url } = await startViewer(rec);
  const page = await browser.newPage();
  await page.setViewport({ width: 1600, height: 1200, deviceScaleFactor: 1 });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  const shown = (n) => page.waitForFunction((want) => {
    const p = window.kadrix.state.panes[0];
    return p.page === want && !p.busy;
  }, { timeout: 30000 }, n);
  await shown(0);
  // Tracks on the edge of the moving disc, followed by the server at every step.
  await page.evaluate(async (n) => {
    const pane = window.kadrix.state.panes[0];
    for (let k = 0; k < n; ++k) {
      const a = k * 2 * Math.PI / Math.max(1, n);
      await window.kadrix.trackClick(pane, { x: 200 + 120 * Math.cos(a), y: 300 + 120 * Math.sin(a) });
    }
  }, TRACKS);

  // Key press to frame drawn, one step at a time (exact samples), PAUSE ms apart.
  await page.evaluate(() => { window.kadrix.stats.keyToDraw.length = 0; });
  for (let k = 1; k <= STEPS; ++k) {
    await page.keyboard.press('ArrowRight');
    await shown(k);
    await new Promise((r) => setTimeout(r, PAUSE));
  }
  const keyToDraw = await page.evaluate(() => window.kadrix.stats.keyToDraw.slice());

  // Baseline: the bare fetch of pages' samples (cached on the server, as the steps were).
  const fetchMs = await page.evaluate(async (steps) => {
    const t = new URLSearchParams(location.search).get('t');
    const out = [];
    for (let k = 1; k <= steps; ++k) {
      const t0 = performance.now();
      const res = await fetch(`/api/frame?t=${t}&r=0&p=${k}&f=raw&ahead=0`);
      await res.arrayBuffer();
      out.push(performance.now() - t0);
    }
    return out;
  }, STEPS);

  // Playback as fast as it goes (rate 1000, every page), JPEG and exact.
  const playback = {};
  for (const form of ['jpg', 'raw']) {
    await page.keyboard.press('Home');
    await shown(0);
    await page.evaluate((f) => {
      document.getElementById('fast').value = f;
      document.getElementById('rate').value = '1000';
      document.getElementById('skip').checked = false;
      window.kadrix.stats.drawTimes.length = 0;
    }, form);
    await page.keyboard.press(' ');
    await new Promise((r) => setTimeout(r, 2500));
    const times = await page.evaluate(() => { window.kadrix.stop(); return window.kadrix.stats.drawTimes.slice(); });
    const span = (times[times.length - 1] - times[0]) / 1000;
    playback[form] = times.length > 1 ? (times.length - 1) / span : 0;
  }
  await page.close();
  proc.kill('SIGTERM');
  return { keyToDraw, fetchMs, playback };
}

(async () => {
  const env = Object.assign({}, process.env, { PYTHONPATH: PYTHON_DIR, KADRIX_LIBRARY: LIB });
  execFileSync('/usr/bin/python3', [path.join(__dirname, 'view_fixtures.py'), work, String(FRAMES)], { env, stdio: 'inherit' });
  for (const kind of ['grey', 'colour'])
    execFileSync(TOOL, ['convert', path.join(work, kind + '.mrf'), path.join(work, kind + '.mpg'), '--quiet'], { stdio: 'inherit' });
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await puppeteer.launch({
    executablePath: process.env.KADRIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'kadrix-chromium-')),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(root ? ['--no-sandbox'] : [])],
  });
  console.log(TRACKS + ' tracks drawn while stepping');
  console.log('recording (1280x1024)   key->drawn ms: median  p95   max | bare fetch ms | ratio | playback fps: JPEG  exact');
  try {
    for (const name of ['grey.mrf', 'colour.mrf', 'grey.mpg', 'colour.mpg']) {
      const r = await measure(browser, path.join(work, name));
      const med = quantile(r.keyToDraw, 0.5), fetchMed = quantile(r.fetchMs, 0.5);
      console.log(`${name.padEnd(24)} ${med.toFixed(1).padStart(19)} ${quantile(r.keyToDraw, 0.95).toFixed(1).padStart(5)} ` +
        `${Math.max(...r.keyToDraw).toFixed(1).padStart(5)} | ${fetchMed.toFixed(1).padStart(13)} | ${(med / fetchMed).toFixed(1).padStart(5)} | ` +
        `${r.playback.jpg.toFixed(0).padStart(17)} ${r.playback.raw.toFixed(0).padStart(6)}`);
    }
  } finally {
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
