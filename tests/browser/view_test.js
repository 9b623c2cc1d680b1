// kadrix view in a real browser: the system's Chromium, driven by puppeteer-core.
// node view_test.js --tool KADRIX --lib LIBKADRIX --python-dir DIR --out SCREENSHOT_DIR
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const TOOL = option('tool');
const LIB = option('lib');
const PYTHON_DIR = option('python-dir');
const PYTHON_PRELOAD = option('python-preload');  // the sanitizer runtime, for a sanitizer build's library
const OUT = option('out', path.join(os.tmpdir(), 'kadrix-view-screens'));
const CHROMIUM = process.env.KADRIX_CHROMIUM || '/usr/bin/chromium';
const PYTHON = '/usr/bin/python3';
const FIXTURES = path.join(__dirname, 'fixtures.py');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kadrix-view-test-'));
const exportDir = path.join(work, 'export');
let server, url, port, token, browser, page;

function python(...args) {
  return execFileSync(PYTHON, [FIXTURES, ...args], {
    env: Object.assign({}, process.env, { PYTHONPATH: PYTHON_DIR, KADRIX_LIBRARY: LIB },
      PYTHON_PRELOAD ? { LD_PRELOAD: PYTHON_PRELOAD, ASAN_OPTIONS: 'detect_leaks=0' } : {}),
    encoding: 'utf8',
  });
}

// Page `n` of `rec` as the library reads it: raw samples and the record.
function libraryPage(rec, n) {
  const out = path.join(work, 'page.raw');
  const record = JSON.parse(python('page', rec, String(n), out));
  return { samples: fs.readFileSync(out), record };
}

// Starts `kadrix view` on `files` (in the work folder); resolves to the
// process and its address, rejects when it ends first.
function launch(files, extra = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(TOOL, ['view', ...files.map((f) => path.join(work, f)), ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '', done = false;
    proc.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/(http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]+))\n/);
      if (m && !done) { done = true; resolve({ proc, url: m[1], port: Number(m[2]), token: m[3] }); }
    });
    proc.stderr.on('data', (d) => process.stderr.write('[server] ' + d));
    proc.on('exit', (code) => { if (!done) { done = true; reject(new Error('kadrix view ended with ' + code)); } });
  });
}

async function startServer() {
  const s = await launch(['grey.mrf', 'colour.mrf', 'broken.mrf', 'deep.mrf', 'mosaic.mrf', 'junk.mrf'], ['--export-dir', exportDir]);
  ({ proc: server, url, port, token } = s);
}

// A request as sent, path untouched, with the Host header it would have.
function request(rawPath, opts = {}) {
  const to = opts.port || port;
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: to, method: opts.method || 'GET', path: rawPath,
      headers: Object.assign({ Host: '127.0.0.1:' + to }, opts.headers || {}),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (opts.body) req.write(opts.body);
    req.end();
  });
}

async function shot(name) {
  await page.screenshot({ path: path.join(OUT, name + '.png') });
}

async function waitShown(pane, n) {
  await page.waitForFunction((i, want) => {
    const p = window.kadrix.state.panes[i];
    return p && p.page === want && p.exact && !p.busy;
  }, { timeout: 10000 }, pane, n);
}

// The canvas of pane `i` as RGBA bytes.
async function canvasPixels(i) {
  const b64 = await page.evaluate((k) => {
    const c = window.kadrix.state.panes[k].canvas;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let j = 0; j < d.length; j += 0x8000) s += String.fromCharCode.apply(null, d.subarray(j, j + 0x8000));
    return btoa(s);
  }, i);
  return Buffer.from(b64, 'base64');
}

function assertGreyEqual(rgba, grey) {
  assert.equal(rgba.length, grey.length * 4);
  for (let i = 0; i < grey.length; ++i) {
    if (rgba[4 * i] !== grey[i] || rgba[4 * i + 1] !== grey[i] || rgba[4 * i + 2] !== grey[i]) {
      assert.fail(`pixel ${i}: shown ${rgba[4 * i]},${rgba[4 * i + 1]},${rgba[4 * i + 2]}, stored ${grey[i]}`);
    }
  }
}

function assertBgrEqual(rgba, bgr) {
  assert.equal(rgba.length / 4, bgr.length / 3);
  for (let i = 0; i < bgr.length / 3; ++i) {
    if (rgba[4 * i] !== bgr[3 * i + 2] || rgba[4 * i + 1] !== bgr[3 * i + 1] || rgba[4 * i + 2] !== bgr[3 * i]) {
      assert.fail(`pixel ${i}: shown ${rgba.subarray(4 * i, 4 * i + 3).join()}, stored (BGR) ${bgr.subarray(3 * i, 3 * i + 3).join()}`);
    }
  }
}

async function key(k, times = 1, shift = false) {
  for (let i = 0; i < times; ++i) {
    if (shift) await page.keyboard.down('Shift');
    await page.keyboard.press(k);
    if (shift) await page.keyboard.up('Shift');
  }
}

async function activate(i) {
  await page.evaluate((k) => {
    const p = window.kadrix.state.panes[k];
    p.el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  }, i);
}

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  fs.mkdirSync(exportDir);
  python('make', work);
  python('timed', work);
  await startServer();
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'kadrix-chromium-')),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(root ? ['--no-sandbox'] : [])],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 800, deviceScaleFactor: 1 });
  page.on('pageerror', (e) => process.stderr.write('[page] ' + e.message + '\n'));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  await waitShown(0, 0);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (timed) timed.proc.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
});

test('opens every recording named; a broken one shows its error in the page', async () => {
  const panes = await page.$$eval('.pane', (els) => els.map((e) => ({
    title: e.querySelector('.title').textContent, error: e.querySelector('.error').textContent,
  })));
  assert.equal(panes.length, 6);
  assert.match(panes[0].title, /grey\.mrf/);
  assert.match(panes[2].error, /broken\.mrf: the file holds no pages/);  // a header that promises frames it lacks
  assert.match(panes[5].error, /junk\.mrf: not a MRF file/);
  assert.equal(panes[0].error, '');
  await shot('open');
});

test('steps to page 42 with the keyboard and shows the library\'s pixels', async () => {
  await activate(0);
  await key('ArrowRight', 4, true);
  await key('ArrowRight', 2);
  await waitShown(0, 42);
  const want = libraryPage(path.join(work, 'grey.mrf'), 42);
  assertGreyEqual(await canvasPixels(0), want.samples);
  await shot('page42');
});

test('shows the time stamps of the page\'s record', async () => {
  const { record } = libraryPage(path.join(work, 'grey.mrf'), 42);
  await page.waitForFunction(() => document.getElementById('record').dataset.page === '42');
  const status = await page.$eval('.pane .status', (e) => ({
    irig: e.querySelector('.irig').textContent, elapsed: e.querySelector('.elapsed').textContent,
  }));
  assert.equal(status.irig, record.irigTimeText);
  const us = record.elapsedMinutes * 60e6 + record.elapsedMicroseconds;
  const sec = Math.floor((us % 60e6) / 1e6);
  assert.equal(status.elapsed, `${Math.floor(us / 60e6)}:${String(sec).padStart(2, '0')}.${String(us % 1e6).padStart(6, '0')}`);
  const table = await page.$$eval('#record tr', (rows) => Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
  assert.equal(table.irigTime, record.irigTimeText);
  assert.equal(table.elapsedMicroseconds, String(record.elapsedMicroseconds));
  await shot('timestamp');
});

test('at 1:1 a stored pixel is on screen where it belongs', async () => {
  await key('1');
  const rect = await page.evaluate(() => {
    const r = window.kadrix.state.panes[0].canvas.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width };
  });
  assert.equal(rect.width, 320);
  const { samples } = libraryPage(path.join(work, 'grey.mrf'), 42);
  for (const [x, y] of [[100, 50], [160, 120], [220, 200]]) {
    const png = await page.screenshot({ clip: { x: rect.x + x, y: rect.y + y, width: 1, height: 1 }, encoding: 'base64' });
    const shown = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = new OffscreenCanvas(1, 1);
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
    }, png);
    const v = samples[y * 320 + x];
    assert.deepEqual(shown, [v, v, v], `pixel ${x},${y}`);
  }
  await shot('zoom-1to1');
  await key('f');
});

test('plays for a second and moves on', async () => {
  await key('Home');
  await waitShown(0, 0);
  await page.evaluate(() => { document.getElementById('rate').value = '30'; });
  await key(' ');
  await new Promise((r) => setTimeout(r, 1000));
  const during = await page.evaluate(() => window.kadrix.state.panes[0].page);
  await shot('playing');
  await key(' ');
  assert.ok(during >= 15 && during <= 40, 'page after a second at 30 fps: ' + during);

});

test('two recordings locked by page, then by time stamp', async () => {
  await page.select('#lock', 'page');
  await activate(0);
  await key('Home');
  await key('ArrowRight', 5);
  await waitShown(0, 5);
  await waitShown(1, 5);
  assertBgrEqual(await canvasPixels(1), libraryPage(path.join(work, 'colour.mrf'), 5).samples);
  // The colour recording runs at half the rate: page 20 of grey is its page 10.
  await page.select('#lock', 'time');
  await activate(0);
  await key('ArrowRight', 15);
  await waitShown(0, 20);
  await waitShown(1, 10);
  await shot('locked');
  await page.select('#lock', 'none');
});

test('deep data: the window from the percentiles maps the stored samples', async () => {
  await activate(3);
  await key('Home');
  await waitShown(3, 0);
  const win = await page.evaluate(() => Object.assign({}, window.kadrix.state.panes[3].window));
  // Uniform 12-bit noise: the 0.5 and 99.5 percentiles lie near 20 and 4075.
  assert.ok(win.lo > 0 && win.lo < 60 && win.hi > 4030 && win.hi < 4096, JSON.stringify(win));
  const shown = await canvasPixels(3);
  const s = new Uint16Array(libraryPage(path.join(work, 'deep.mrf'), 0).samples.buffer.slice(0));
  const grey = Buffer.alloc(s.length);
  for (let i = 0; i < s.length; ++i) {
    grey[i] = s[i] <= win.lo ? 0 : s[i] >= win.hi ? 255 : Math.round((s[i] - win.lo) * 255 / (win.hi - win.lo));
  }
  assertGreyEqual(shown, grey);
  // A window typed in the page applies at once.
  await page.evaluate(() => {
    document.getElementById('lo').value = '1000';
    document.getElementById('hi').value = '1001';
    document.getElementById('hi').dispatchEvent(new Event('change'));
  });
  const narrow = await canvasPixels(3);
  for (let i = 0; i < s.length; i += 97) assert.equal(narrow[4 * i], s[i] <= 1000 ? 0 : 255);
  await shot('deep-window');
});

test('colour mosaic: shown demosaiced by the library in its colours, or as the raw samples', async () => {
  await activate(4);
  await key('Home');
  await waitShown(4, 0);
  const rgba = await canvasPixels(4);
  for (let i = 0; i < rgba.length; i += 4) {
    if (rgba[i] !== 200 || rgba[i + 1] !== 100 || rgba[i + 2] !== 30) assert.fail(`pixel ${i / 4}: ${rgba.subarray(i, i + 3).join()}`);
  }
  await page.click('#demosaic');
  await page.waitForFunction(() => { const p = window.kadrix.state.panes[4]; return p.channels === 1 && !p.busy; });
  const raw = await canvasPixels(4);
  const samples = libraryPage(path.join(work, 'mosaic.mrf'), 0).samples;
  assertGreyEqual(raw, samples);
  // Shown smaller than its true size, the raw mosaic gives each 2 x 2 cell its mean, not a pattern of blocks.
  await page.setViewport({ width: 420, height: 300, deviceScaleFactor: 1 });
  await page.waitForFunction(() => window.kadrix.state.panes[4].scale < 1);
  const averaged = await canvasPixels(4);
  assertGreyEqual(averaged, Buffer.alloc(samples.length, Math.round((200 + 100 + 100 + 30) / 4)));
  await page.setViewport({ width: 1500, height: 800, deviceScaleFactor: 1 });
  await page.waitForFunction(() => window.kadrix.state.panes[4].scale > 1);
  assertGreyEqual(await canvasPixels(4), samples);
  await page.click('#demosaic');
  await shot('mosaic');
});

// --- a second server: two IRIG-stamped cameras, a moving disc, a ramp ---

let timed = null, mainPage = null;
const consoleErrors = [];

// Runs `body` with the tab of the second server as `page`.
async function onTimed(body) {
  if (!timed) {
    timed = await launch(['camA.mrf', 'camB.mrf', 'disc.mrf', 'ramp.mrf', 'deepmosaic.mrf'], ['--scale', '4']);
    timed.page = await browser.newPage();
    await timed.page.setViewport({ width: 1500, height: 800, deviceScaleFactor: 1 });
    timed.page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    timed.page.on('requestfailed', (r) => consoleErrors.push('failed ' + r.url()));
    timed.page.on('response', (r) => { if (r.status() >= 400) consoleErrors.push(r.status() + ' ' + r.url()); });
    await timed.page.goto(timed.url);
    await timed.page.waitForSelector('body[data-ready="true"]');
  }
  mainPage = page;
  page = timed.page;
  await page.bringToFront();
  try {
    await body();
  } finally {
    page = mainPage;
    await page.bringToFront();
  }
}

async function timelineLoaded(i) {
  await page.waitForFunction((k) => window.kadrix.state.panes[k].timeline !== null, {}, i);
}

test('time from the trigger: status line, scrubber mark, key T; the favicon loads', async () => {
  await onTimed(async () => {
    await waitShown(0, 0);
    await timelineLoaded(0);
    await activate(0);
    await key('t');
    await waitShown(0, 40);
    await key('ArrowRight', 6, true);
    await waitShown(0, 100);
    const status = await page.$eval('.pane .status', (e) => ({
      trigger: e.querySelector('.trigger').textContent, irig: e.querySelector('.irig').textContent,
      exposure: e.querySelector('.exposure').textContent,
    }));
    // 60 pages after the trigger at 20000 fps; the tool says the same.
    assert.deepEqual(status, { trigger: 'T+3.000 ms', irig: '17:20:00:005:000', exposure: '140' });
    const rows = JSON.parse(execFileSync(TOOL, ['meta', path.join(work, 'camA.mrf'), '--pages', '100:100', '--json']));
    assert.equal(rows[0].from_trigger_s, 0.003);
    const tick = await page.$eval('.pane .ticks .trigger', (e) => e.title);
    assert.equal(tick, 'trigger, page 40');
    await shot('trigger');
    assert.deepEqual(consoleErrors, []);
    const icon = await request('/favicon.svg?t=' + timed.token, { port: timed.port });
    assert.equal(icon.status, 200);
  });
});

test('asked for far more pages per second than a browser draws, playback says it falls behind and by how much', async () => {
  await onTimed(async () => {
    await activate(0);
    await key('Home');
    await waitShown(0, 0);
    await page.evaluate(() => { document.getElementById('rate').value = '1000'; document.getElementById('skip').checked = false; });
    await key(' ');
    await page.waitForFunction(() => document.getElementById('playRate').className === 'behind', { timeout: 5000 });
    const text = await page.$eval('#playRate', (e) => e.textContent);
    await key(' ');
    assert.match(text, /^shows \d+ of 1000 pages\/s \(\d+% behind, running slow\)$/);
    assert.equal(await page.$eval('#playRate', (e) => e.textContent), '');
  });
});

test('locked by time, two cameras pair by IRIG time: A\'s page 100 beside B\'s page 0', async () => {
  await onTimed(async () => {
    await timelineLoaded(1);
    await page.select('#lock', 'time');
    await activate(0);
    await key('Home');
    await waitShown(0, 0);
    await key('ArrowRight', 10, true);
    await waitShown(0, 100);
    await waitShown(1, 0);
    assert.match(await page.$eval('#lockInfo', (e) => e.textContent), /^camB\.mrf by IRIG time, disc\.mrf by IRIG time, ramp\.mrf by elapsed time, deepmosaic\.mrf by elapsed time$/);
    const irig = await page.$$eval('.pane .status .irig', (els) => els.slice(0, 2).map((e) => e.textContent));
    assert.deepEqual(irig, ['17:20:00:005:000', '17:20:00:005:000']);
    await key('ArrowRight', 3);
    await waitShown(0, 103);
    await waitShown(1, 3);
    await shot('locked-irig');
    await page.select('#lock', 'none');
  });
});

// Screen position of pixel x, y of pane i (its centre).
async function pixelOnScreen(i, x, y) {
  return page.evaluate((k, px, py) => {
    const p = window.kadrix.state.panes[k], r = p.canvas.getBoundingClientRect();
    return { x: r.left + (px + 0.5) * p.scale, y: r.top + (py + 0.5) * p.scale };
  }, i, x, y);
}

async function useTool(name) {
  await page.select('#tool', name);
}

async function clickPixel(i, x, y) {
  const at = await pixelOnScreen(i, x, y);
  await page.mouse.click(at.x, at.y);
}

async function dragPixels(i, a, b) {
  const p = await pixelOnScreen(i, a[0], a[1]), q = await pixelOnScreen(i, b[0], b[1]);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move((p.x + q.x) / 2, (p.y + q.y) / 2);
  await page.mouse.move(q.x, q.y);
  await page.mouse.up();
}

test('readout under the cursor: the library\'s samples and the colour shown', async () => {
  await onTimed(async () => {
    await activate(0);
    await key('2');
    await key('Home');
    await waitShown(0, 0);
    const { samples } = libraryPage(path.join(work, 'camA.mrf'), 0);
    for (const [x, y] of [[0, 0], [17, 5], [63, 47], [40, 30]]) {
      const at = await pixelOnScreen(0, x, y);
      await page.mouse.move(at.x, at.y);
      const d = await page.$eval('#readout', (e) => Object.assign({}, e.dataset));
      assert.deepEqual([Number(d.x), Number(d.y)], [x, y]);
      const v = samples[y * 64 + x];
      assert.equal(d.stored, String(v));
      assert.equal(d.shown, [v, v, v].join(','));
    }
  });
});

test('a line profile along a 12-bit ramp gives its stored values; a calibration gives distances in mm', async () => {
  await onTimed(async () => {
    await activate(3);
    await key('Home');
    await waitShown(3, 0);
    await useTool('line');
    await dragPixels(3, [10, 16], [120, 16]);
    const line = await page.evaluate(() => window.kadrix.state.panes[3].line);
    assert.deepEqual([line.x0, line.y0, line.x1, line.y1], [10, 16, 120, 16]);
    assert.deepEqual(line.values, Array.from({ length: 111 }, (_, k) => 32 * (10 + k)));
    await shot('profile');
    // Calibrated by two points 100 px apart that are 25 mm apart: 4 px/mm, kept beside the recording.
    await useTool('calibrate');
    await clickPixel(3, 20, 10);
    await clickPixel(3, 120, 10);
    await page.evaluate(() => { document.getElementById('calMm').value = '25'; });
    await page.click('#calSet');
    await page.waitForFunction(() => document.getElementById('calInfo').dataset.pxPerMm === '4');
    assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'ramp.mrf.scale.json'), 'utf8')).px_per_mm, 4);
    await useTool('line');
    await dragPixels(3, [20, 20], [80, 20]);
    assert.equal(await page.$eval('#lineInfo', (e) => e.dataset.mm), '15');
    assert.match(await page.$eval('#lineInfo', (e) => e.textContent), /60\.00 px = 15\.000 mm/);
    // The rectangle's statistics: columns 10 to 19 of the ramp.
    await useTool('rect');
    await dragPixels(3, [10, 4], [19, 8]);
    assert.equal(await page.$eval('#rectInfo', (e) => e.textContent), 'rectangle 10,4 10 x 5: mean 464.00, min 320, max 608');
    await useTool('pan');
  });
});

test('a track of a moving disc follows its known path within 0.5 px over 200 pages; its CSV is kadrix track\'s', async () => {
  await onTimed(async () => {
    await activate(2);
    await key('Home');
    await waitShown(2, 0);
    await useTool('track');
    await clickPixel(2, 40, 50);
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks.length === 1 && window.kadrix.state.panes[2].tracks[0].points.length === 1);
    await key('End');
    await waitShown(2, 199);
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks[0].points.length === 200, { timeout: 20000 });
    const track = await page.evaluate(() => window.kadrix.state.panes[2].tracks[0]);
    assert.deepEqual(track.anchor, { page: 0, x: 40, y: 50 });
    const truth = JSON.parse(python('disc', '200'));
    for (const [p, x, y] of track.points) {
      assert.ok(Math.abs(x - truth[p][0]) <= 0.5 && Math.abs(y - truth[p][1]) <= 0.5, `page ${p}: ${x},${y} against ${truth[p]}`);
    }
    await shot('track');
    const csv = await page.evaluate(async () => (await fetch(document.querySelector('#tracks a.csv').href)).text());
    const tool = execFileSync(TOOL, ['track', path.join(work, 'disc.mrf'), '--at', '40,50', '--page', '0', '--to', '199', '--scale', '4'], { encoding: 'utf8' });
    assert.equal(csv, tool);
    assert.equal(csv.split('\n')[0], 'page,from_trigger_s,x_px,y_px,x_mm,y_mm,v_mm_s');
    // A click on the track's point corrects it there: later points are followed anew from it.
    await key('Home');
    await key('PageDown', 10);
    await waitShown(2, 100);
    const [, tx, ty] = track.points[100];
    await clickPixel(2, Math.round(tx) + 1, Math.round(ty));
    await page.waitForFunction(() => { const t = window.kadrix.state.panes[2].tracks[0]; return t.anchor.page === 100 && t.points.length === 101; });
    await key('PageDown', 2);
    await waitShown(2, 120);
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks[0].points.length === 121);
    const corrected = await page.evaluate(() => window.kadrix.state.panes[2].tracks[0]);
    assert.deepEqual(corrected.points.slice(0, 100), track.points.slice(0, 100));
    assert.deepEqual(corrected.points[100], [100, Math.round(tx) + 1, Math.round(ty)]);
    await useTool('pan');
  });
});

test('a track started on a later page follows the disc backwards as kadrix track does', async () => {
  await onTimed(async () => {
    await activate(2);
    await page.evaluate(() => { for (const a of document.querySelectorAll('#tracks a')) if (a.textContent === 'remove') a.click(); });
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks.length === 0);
    await key('End');
    await waitShown(2, 199);
    const truth = JSON.parse(python('disc', '200'));
    const [ax, ay] = truth[199].map(Math.round);
    await useTool('track');
    await clickPixel(2, ax, ay);
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks.length === 1 && window.kadrix.state.panes[2].tracks[0].points.length === 1);
    // Back to page 150 a page at a time, then to the first page at once.
    await key('ArrowLeft', 49);
    await waitShown(2, 150);
    await key('Home');
    await waitShown(2, 0);
    await page.waitForFunction(() => window.kadrix.state.panes[2].tracks[0].points.length === 200, { timeout: 20000 });
    const track = await page.evaluate(() => window.kadrix.state.panes[2].tracks[0]);
    assert.deepEqual(track.anchor, { page: 199, x: ax, y: ay });
    assert.equal(track.lostBefore, null);
    for (const [p, x, y] of track.points) {
      assert.ok(Math.abs(x - truth[p][0]) <= 0.5 && Math.abs(y - truth[p][1]) <= 0.5, `page ${p}: ${x},${y} against ${truth[p]}`);
    }
    const csv = await page.evaluate(async () => (await fetch(document.querySelector('#tracks a.csv').href)).text());
    const tool = execFileSync(TOOL, ['track', path.join(work, 'disc.mrf'), '--at', `${ax},${ay}`, '--page', '199', '--to', '0', '--scale', '4'], { encoding: 'utf8' });
    assert.equal(csv, tool);
    await useTool('pan');
  });
});

test('export as shown: a 12-bit mosaic demosaiced and windowed equals kadrix convert --debayer --window', async () => {
  await onTimed(async () => {
    await activate(4);
    await key('Home');
    await waitShown(4, 0);
    await page.evaluate(() => {
      document.getElementById('lo').value = '700';
      document.getElementById('hi').value = '3300';
      document.getElementById('hi').dispatchEvent(new Event('change'));
    });
    await key('ArrowRight');
    await waitShown(4, 1);
    await key('i');
    await key('ArrowRight', 3);
    await waitShown(4, 4);
    await key('o');
    await page.evaluate(() => { document.getElementById('exportName').value = 'shown.mpt'; });
    await page.click('#export');
    assert.match(await exportAnswer(), /^wrote .*shown\.mpt$/);
    const ref = path.join(work, 'ref.mpt');
    execFileSync(TOOL, ['convert', path.join(work, 'deepmosaic.mrf'), ref, '--pages', '1:4', '--debayer', '--depth', '8', '--window', '700:3300', '-y']);
    const shown = path.join(work, 'shown.mpt');
    assert.equal(python('pages', shown).trim(), '4');
    for (let k = 0; k < 4; ++k) assert.deepEqual(libraryPage(shown, k).samples, libraryPage(ref, k).samples, 'page ' + k);
    await shot('export-shown');
  });
});

test('export with the time from the trigger burnt in equals kadrix convert --overlay trigger', async () => {
  await onTimed(async () => {
    await activate(0);
    await key('t');
    await waitShown(0, 40);
    await key('i');
    await key('ArrowRight', 2);
    await waitShown(0, 42);
    await key('o');
    await page.click('#exportOptions .overlay[value="trigger"]');
    await page.evaluate(() => { document.getElementById('exportName').value = 'overlay.mpt'; document.getElementById('exportMessage').textContent = ''; });
    await page.click('#export');
    assert.match(await exportAnswer(), /^wrote .*overlay\.mpt$/);
    await page.click('#exportOptions .overlay[value="trigger"]');
    const ref = path.join(work, 'overlay-ref.mpt');
    execFileSync(TOOL, ['convert', path.join(work, 'camA.mrf'), ref, '--pages', '40:42', '--overlay', 'trigger', '-y']);
    for (let k = 0; k < 3; ++k) {
      const got = libraryPage(path.join(work, 'overlay.mpt'), k).samples;
      assert.deepEqual(got, libraryPage(ref, k).samples, 'page ' + k);
      assert.notDeepEqual(got, libraryPage(path.join(work, 'camA.mrf'), 40 + k).samples, 'nothing burnt in');
    }
  });
});

test('save this page as PNG: written as kadrix extract writes it, the 12-bit values intact', async () => {
  await onTimed(async () => {
    await activate(3);
    await key('Home');
    await waitShown(3, 0);
    const b64 = await page.evaluate(async () => {
      const buf = new Uint8Array(await (await fetch(document.getElementById('savePng').href)).arrayBuffer());
      let s = '';
      for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
      return btoa(s);
    });
    const saved = Buffer.from(b64, 'base64');
    const ref = path.join(work, 'ramp0.png');
    execFileSync(TOOL, ['extract', path.join(work, 'ramp.mrf'), '0', ref, '-y']);
    assert.ok(saved.equals(fs.readFileSync(ref)), 'the PNG differs from kadrix extract\'s');
    fs.writeFileSync(path.join(work, 'saved.png'), saved);
    assert.deepEqual(libraryPage(path.join(work, 'saved.png'), 0).samples, libraryPage(path.join(work, 'ramp.mrf'), 0).samples);
  });
});

async function exportAnswer() {
  await page.waitForFunction(() => {
    const m = document.getElementById('exportMessage');
    return m.className === 'done' || m.className === 'failed' || m.textContent === 'not exported';
  }, { timeout: 20000 });
  return page.$eval('#exportMessage', (e) => e.textContent);
}

test('exports the marked range through convert; an existing file only when confirmed', async () => {
  await activate(0);
  await key('Home');
  await key('ArrowRight', 10);
  await waitShown(0, 10);
  await key('i');
  await key('ArrowRight', 9);
  await waitShown(0, 19);
  await key('o');
  await page.type('#exportName', 'clip.mpt');
  await page.click('#export');
  assert.match(await exportAnswer(), /^wrote .*clip\.mpt$/);
  await shot('exported');
  const clip = path.join(exportDir, 'clip.mpt');
  assert.equal(python('pages', clip).trim(), '10');
  assert.deepEqual(libraryPage(clip, 3).samples, libraryPage(path.join(work, 'grey.mrf'), 13).samples);

  // Again: the page asks first; declined, the file stays as it was.
  const before = fs.statSync(clip).mtimeMs;
  let asked = '';
  const decline = (d) => { asked = d.message(); d.dismiss(); };
  page.once('dialog', decline);
  await page.evaluate(() => { document.getElementById('exportMessage').textContent = ''; });
  await page.click('#export');
  assert.equal(await exportAnswer(), 'not exported');
  assert.match(asked, /clip\.mpt/);
  assert.equal(fs.statSync(clip).mtimeMs, before);
  page.once('dialog', (d) => d.accept());
  await page.evaluate(() => { document.getElementById('exportMessage').textContent = ''; });
  await page.click('#export');
  assert.match(await exportAnswer(), /^wrote/);
});

test('refuses requests without the token, path tricks and files not named', async () => {
  const t = 't=' + token;
  for (const p of ['/', '/view.js', '/api/recordings', '/api/frame?r=0&p=0', '/?t=' + token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))]) {
    assert.equal((await request(p)).status, 403, p);
  }
  assert.equal((await request('/api/recordings?' + t, { headers: { Host: 'kadrix.example:' + port } })).status, 403);
  assert.equal((await request('/api/recordings?' + t)).status, 200);

  const outside = fs.readFileSync(path.join(work, 'grey.mrf')).subarray(0, 16);
  const tricks = ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2f..%2fetc%2fpasswd',
    '//etc/passwd', '/etc/passwd', '/view.js/../../../../etc/passwd', '/.%2e/.%2e/etc/passwd',
    encodeURI(path.join(work, 'grey.mrf')), '/' + encodeURIComponent(path.join(work, 'grey.mrf')),
    '/api/frame?r=99&p=0', '/api/frame?r=-1&p=0', '/api/frame?r=..%2Fgrey.mrf&p=0', '/api/frame?r=0&p=64',
    '/api/frame?r=0&p=0&f=..%2F..%2Fetc%2Fpasswd'];
  for (const p of tricks) {
    const res = await request(p + (p.includes('?') ? '&' : '?') + t);
    assert.notEqual(res.status, 200, p);
    assert.ok(!res.body.includes('root:') && !res.body.includes(outside), p);
  }

  // Exports: plain names in the export folder only, never through a link.
  const target = path.join(work, 'elsewhere.tif');
  fs.writeFileSync(target, 'keep me');
  fs.symlinkSync(target, path.join(exportDir, 'link.tif'));
  for (const name of ['link.tif', '../escape.tif', '/tmp/escape.tif', '.hidden.tif', 'a/b.tif', 'noextension']) {
    const res = await request(`/api/export?${t}&r=0&first=0&last=1&overwrite=1&name=${encodeURIComponent(name)}`, { method: 'POST' });
    assert.ok(res.status === 400 || res.status === 409, name + ': ' + res.status);
  }
  assert.equal(fs.readFileSync(target, 'utf8'), 'keep me');
  assert.ok(!fs.existsSync(path.join(work, 'escape.tif')));
  assert.ok(!fs.existsSync('/tmp/escape.tif'));

  // Requests are bounded, and the server goes on serving after all of it.
  const body = 'x'.repeat(1 << 20);
  const big = await request('/api/export?' + t, { method: 'POST', body, headers: { 'Content-Length': body.length } });
  assert.equal(big.status, 413);
  const chunked = await request('/api/export?' + t, { method: 'POST', body });
  assert.ok(chunked.status === 400 || chunked.status === 413, 'chunked: ' + chunked.status);
  const broken = await request('/api/frame?r=2&p=0&' + t);
  assert.equal(broken.status, 422);
  assert.match(broken.body.toString(), /broken\.mrf/);
  assert.equal((await request('/api/frame?r=0&p=1&' + t)).status, 200);
  await shot('after-refusals');
});

test('a hundred slow clients do not stop the others; each is dropped when its request is not complete in time', async () => {
  const net = require('node:net');
  const slow = [];
  for (let i = 0; i < 100; ++i) {
    const sock = net.connect(port, '127.0.0.1');
    const s = { sock, closed: false, timer: 0 };
    sock.on('error', () => {});
    sock.on('close', () => { s.closed = true; clearInterval(s.timer); });
    sock.on('connect', () => {
      sock.write('GET /api/recordings?t=' + token + ' HTTP/1.1\r\n');
      s.timer = setInterval(() => { if (!s.closed) sock.write('X-Slow: 1\r\n'); }, 400);
    });
    slow.push(s);
  }
  await new Promise((r) => setTimeout(r, 300));
  for (let k = 0; k < 5; ++k) {
    const t0 = Date.now();
    const res = await request('/api/frame?r=0&p=' + k + '&t=' + token);
    assert.equal(res.status, 200);
    assert.ok(Date.now() - t0 < 1000, 'answered in ' + (Date.now() - t0) + ' ms beside 100 slow clients');
  }
  await new Promise((r) => setTimeout(r, 2600));
  assert.equal(slow.filter((s) => !s.closed).length, 0, 'slow clients still connected');
  for (const s of slow) { clearInterval(s.timer); s.sock.destroy(); }
});

test('a recording replaced while shown is read anew: its new size and pixels, not the old offsets', async () => {
  await activate(0);
  await key('Home');
  await waitShown(0, 0);
  python('replace', path.join(work, 'grey.mrf'));
  await key('ArrowRight', 2);
  await page.waitForFunction(() => {
    const p = window.kadrix.state.panes[0];
    return p.rec.width === 100 && p.rec.pages === 5 && p.exact && !p.busy && p.page === 2;
  }, { timeout: 10000 });
  assertGreyEqual(await canvasPixels(0), libraryPage(path.join(work, 'grey.mrf'), 2).samples);
  const title = await page.$eval('.pane .title', (e) => e.textContent);
  assert.match(title, /5 pages/);
});

test('on the default port a Host header without the port is accepted', async (t) => {
  let s;
  try {
    s = await launch(['camA.mrf'], ['--port', '80']);
  } catch (e) {
    t.skip('port 80 is not free here');
    return;
  }
  try {
    for (const [host, status] of [['127.0.0.1', 200], ['localhost', 200], ['127.0.0.1:80', 200], ['elsewhere.example', 403]]) {
      const res = await request('/api/recordings?t=' + s.token, { port: 80, headers: { Host: host } });
      assert.equal(res.status, status, host);
    }
  } finally {
    s.proc.kill('SIGTERM');
  }
});

test('a second server cannot take the port of the first', () => {
  let failure = null;
  try {
    execFileSync(TOOL, ['view', path.join(work, 'grey.mrf'), '--port', String(port)], { encoding: 'utf8', stdio: 'pipe', timeout: 10000 });
  } catch (e) {
    failure = e;
  }
  assert.ok(failure && failure.status === 1, 'the second server ran');
  assert.match(failure.stderr, /cannot listen on 127\.0\.0\.1:\d+/);
});

test('ends on SIGTERM with status 0 soon, idle clients or not (and, in a sanitizer build, nothing leaked)', async () => {
  const net = require('node:net');
  const idle = [];
  for (let i = 0; i < 10; ++i) { const c = net.connect(port, '127.0.0.1'); c.on('error', () => {}); idle.push(c); }
  await new Promise((r) => setTimeout(r, 200));
  const ended = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  const t0 = Date.now();
  server.kill('SIGTERM');
  const { code, signal } = await ended;
  server = null;
  for (const c of idle) c.destroy();
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.ok(Date.now() - t0 < 3000, 'ended after ' + (Date.now() - t0) + ' ms');
});
