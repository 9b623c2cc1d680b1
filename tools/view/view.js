// kadrix view: the page. Talks only to the server it came from; every request
// carries the access token of the page's address.
'use strict';

const token = new URLSearchParams(location.search).get('t') || '';
const $ = (id) => document.getElementById(id);

function apiUrl(path, params) {
  const q = new URLSearchParams(params || {});
  q.set('t', token);
  return path + '?' + q.toString();
}

async function apiJson(path, params, init) {
  const res = await fetch(apiUrl(path, params), init);
  let body = null;
  try { body = await res.json(); } catch (e) { body = { error: res.status + ' ' + res.statusText }; }
  return { status: res.status, ok: res.ok, body };
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
}

function formatElapsed(us) {
  const neg = us < 0;
  us = Math.abs(us);
  const minutes = Math.floor(us / 60e6);
  const rest = us - minutes * 60e6;
  const seconds = Math.floor(rest / 1e6);
  const micro = Math.round(rest - seconds * 1e6);
  return (neg ? '-' : '') + minutes + ':' + String(seconds).padStart(2, '0') + '.' + String(micro).padStart(6, '0');
}

// "T+12.345 ms": a time from the trigger in seconds, as the tool writes it.
function formatTrigger(seconds) {
  return 'T' + (seconds < 0 ? '-' : '+') + (Math.abs(seconds) * 1e3).toFixed(3) + ' ms';
}

// The index of the value in the ascending array `keys` (nulls skipped)
// nearest to `t`; -1 when there is none.
function nearestIndex(keys, t) {
  let lo = 0, hi = keys.length - 1, best = -1, bestGap = Infinity;
  const consider = (i) => {
    if (i < 0 || i >= keys.length || keys[i] === null) return;
    const gap = Math.abs(keys[i] - t);
    if (gap < bestGap) { best = i; bestGap = gap; }
  };
  let sorted = true;
  for (let i = 1, prev = null; i < keys.length; ++i) {
    if (keys[i] === null) continue;
    if (prev !== null && keys[i] < prev) { sorted = false; break; }
    prev = keys[i];
  }
  if (!sorted) { for (let i = 0; i < keys.length; ++i) consider(i); return best; }
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    let m = mid;
    while (m <= hi && keys[m] === null) m++;
    if (m > hi) { hi = mid - 1; continue; }
    consider(m);
    if (keys[m] < t) lo = m + 1; else hi = mid - 1;
  }
  consider(lo);
  consider(lo - 1);
  return best;
}

// What the tests and the benchmark read.
const stats = { keyToDraw: [], drawn: 0, drawTimes: [], errors: [], shownAt: [] };

const state = {
  panes: [],
  active: null,
  playing: false,
  lock: 'none',
  zoom: 'fit',
  exportDir: '',
};

class Pane {
  constructor(rec) {
    this.rec = rec;
    this.id = rec.id;
    this.page = -1;        // page drawn
    this.target = 0;       // page asked for last
    this.want = null;
    this.busy = false;
    this.samples = null;   // raw samples of the page drawn (exact form)
    this.channels = 1;     // samples per pixel in them
    this.exact = false;
    this.markIn = null;
    this.markOut = null;
    this.pan = { x: 0, y: 0 };
    this.demosaic = true;
    const maxSample = rec.sampleBytes === 2 ? (1 << Math.min(rec.depth || 16, 16)) - 1 : 255;
    this.maxSample = maxSample;
    this.window = { lo: 0, hi: maxSample, auto: rec.sampleBytes === 2 };
    this.recordTimer = 0;
    this.inflight = new Map();

    const el = document.createElement('section');
    el.className = 'pane';
    el.dataset.id = rec.id;
    el.innerHTML = '<div class="title"></div><div class="viewport"><canvas class="image"></canvas><canvas class="overlay"></canvas></div>' +
      '<input class="scrub" type="range" min="0" value="0" step="1"><div class="ticks"></div><div class="status"></div><div class="error"></div>';
    this.el = el;
    this.titleEl = el.querySelector('.title');
    this.viewport = el.querySelector('.viewport');
    this.canvas = el.querySelector('canvas.image');
    this.overlay = el.querySelector('canvas.overlay');
    this.line = null;      // {x0, y0, x1, y1}: the profile's line, in pixels
    this.rect = null;      // {x0, y0, x1, y1}: the rectangle of interest
    this.calPoints = [];   // the calibration's points while they are being set
    this.tracks = [];      // {id, points: [[page, x, y]...], lost}
    this.scrub = el.querySelector('.scrub');
    this.ticksEl = el.querySelector('.ticks');
    this.timeline = null;  // every page's time stamps, once the server sent them
    this.statusEl = el.querySelector('.status');
    this.errorEl = el.querySelector('.error');
    this.titleEl.textContent = rec.name + (rec.error ? '' : '  ·  ' + rec.format + ', ' + rec.kind + ', ' + rec.pages + ' pages');
    el.addEventListener('mousedown', () => setActive(this));
    if (rec.error) {
      this.errorEl.textContent = rec.error;
      this.scrub.disabled = true;
      return;
    }
    this.describe(rec);
    this.scrub.addEventListener('input', () => { setActive(this); goTo(this, Number(this.scrub.value), { fast: true }); });
    this.scrub.addEventListener('change', () => goTo(this, Number(this.scrub.value), { fast: false }));
    this.scrub.addEventListener('keydown', (e) => e.preventDefault());
    this.installPan();
    if (rec.pageError) this.errorEl.textContent = rec.pageError;
  }

  // Takes the server's description of the recording (again, after its file changed).
  describe(rec) {
    this.rec = rec;
    this.titleEl.textContent = rec.name + (rec.error ? '' : '  ·  ' + rec.format + ', ' + rec.kind + ', ' + rec.pages + ' pages');
    this.errorEl.textContent = rec.error || '';
    this.scrub.disabled = !!rec.error;
    this.timeline = null;
    this.samples = null;
    this.inflight = new Map();
    if (rec.error) return;
    if (this.canvas.width !== rec.width || this.canvas.height !== rec.height || !this.ctx) {
      this.canvas.width = rec.width;
      this.canvas.height = rec.height;
      this.ctx = this.canvas.getContext('2d', { alpha: false, willReadFrequently: false });
    }
    this.image = this.ctx.createImageData(rec.width, rec.height);
    this.scrub.max = String(rec.pages - 1);
    this.maxSample = rec.sampleBytes === 2 ? (1 << Math.min(rec.depth || 16, 16)) - 1 : 255;
    this.palette = null;
    if (rec.palette && rec.sampleBytes === 1) {
      this.palette = new Uint32Array(256);
      for (let i = 0; i < 256; ++i) {
        const v = parseInt(rec.palette.substr(i * 6, 6), 16);
        this.palette[i] = 0xff000000 | ((v & 0xff) << 16) | (v & 0xff00) | (v >>> 16);
      }
    }
    if (this.markIn !== null && this.markIn >= rec.pages) this.markIn = null;
    if (this.markOut !== null && this.markOut >= rec.pages) this.markOut = null;
    this.loadTimeline();
  }

  async loadTimeline() {
    const generation = this.rec.generation;
    const { ok, body } = await apiJson('/api/timeline', { r: this.id });
    if (!ok || this.rec.generation !== generation) return;
    this.timeline = body;
    this.drawTicks();
    if (this.page >= 0) this.updateStatus();
    if (this === state.active) updateLockInfo();
  }

  // The trigger and the marks, drawn under the scrubber.
  drawTicks() {
    const n = Math.max(1, this.rec.pages - 1);
    this.ticksEl.textContent = '';
    const tick = (kind, page, title, width) => {
      const span = document.createElement('span');
      span.className = kind;
      if (title) span.title = title;
      span.style.left = (page / n * 100) + '%';
      if (width !== undefined) span.style.width = (width / n * 100) + '%';
      this.ticksEl.appendChild(span);
    };
    const first = this.markIn ?? 0, last = this.markOut ?? this.rec.pages - 1;
    if (this.markIn !== null || this.markOut !== null) tick('range', first, '', last - first);
    if (this.timeline && this.timeline.triggerPage !== null) tick('trigger', this.timeline.triggerPage, 'trigger, page ' + this.timeline.triggerPage);
    if (this.markIn !== null) tick('in', this.markIn, 'in, page ' + this.markIn);
    if (this.markOut !== null) tick('out', this.markOut, 'out, page ' + this.markOut);
  }

  get triggerPage() { return this.timeline ? this.timeline.triggerPage : null; }

  fromTrigger(page) {
    const t = this.timeline;
    return t && t.fromTrigger[page] !== undefined ? t.fromTrigger[page] : null;
  }

  // Whether a JPEG of the page can stand for the exact form (8-bit samples;
  // deep ones need the window applied here).
  get jpegShowsIt() { return this.rec.sampleBytes === 1; }

  timeOf(page) {
    const fps = this.rec.frameRate;
    if (!(fps > 0)) return null;
    return (this.rec.firstElapsedUs || 0) + page * 1e6 / fps;
  }

  pageAt(us) {
    const fps = this.rec.frameRate;
    return Math.round((us - (this.rec.firstElapsedUs || 0)) * fps / 1e6);
  }

  // Asks for `page`; the latest wish wins while a page is on its way.
  show(page, opts) {
    if (this.rec.error) return;
    page = Math.max(0, Math.min(this.rec.pages - 1, page));
    this.target = page;
    this.scrub.value = String(page);
    this.want = Object.assign({ page }, opts || {});
    if (!this.busy) this.pump();
  }

  async pump() {
    this.busy = true;
    while (this.want) {
      const w = this.want;
      this.want = null;
      try {
        await this.fetchAndDraw(w);
        this.errorEl.textContent = '';
      } catch (e) {
        this.errorEl.textContent = String(e.message || e);
        stats.errors.push(String(e.message || e));
      }
    }
    this.busy = false;
    // Playback moves on as soon as a page is drawn, not at the next screen frame.
    if (state.playing && this === state.active && playAdvance) playAdvance();
  }

  // A page on its way: the samples (exact) or a decoded JPEG (fast).
  // Colour mosaics come demosaiced by the server unless the raw samples are wanted.
  frameKey(page, fast) { return page + (fast ? 'j' : 'r') + (this.demosaic ? 'd' : 'm'); }

  fetchFrame(page, fast, step) {
    const key = this.frameKey(page, fast);
    const known = this.inflight.get(key);
    if (known) { this.inflight.delete(key); return known; }
    const params = { r: this.id, p: page, f: fast ? 'jpg' : 'raw', ahead: step };
    if (this.rec.mosaic && !this.demosaic) params.mosaic = 'raw';
    return (async () => {
      const res = await fetch(apiUrl('/api/frame', params));
      if (!res.ok) {
        let message = res.status + ' ' + res.statusText, changed = false;
        try { const b = await res.json(); message = b.error || message; changed = !!b.changed; } catch (e) { /* not JSON */ }
        if (changed) reloadRecordings();
        throw new Error(message);
      }
      // Samples of a file replaced since this description was read are not drawn at the old size.
      if (Number(res.headers.get('X-Generation')) !== this.rec.generation) {
        reloadRecordings();
        throw new Error(this.rec.name + ' changed on disk; reading it anew');
      }
      const elapsed = res.headers.get('X-Elapsed-Us');
      const frame = {
        elapsedUs: elapsed === null ? null : Number(elapsed),
        irig: res.headers.get('X-Irig'),
        channels: Number(res.headers.get('X-Channels')) || 1,
      };
      if (fast) frame.bitmap = await createImageBitmap(await res.blob(), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      else frame.samples = await res.arrayBuffer();
      return frame;
    })();
  }

  // The next pages are asked for before they are due (three in playback,
  // one while stepping), so that fetching, decoding and drawing overlap.
  fetchAhead(page, fast, step, count) {
    for (let k = 1; k <= count; ++k) {
      const p = page + k * step;
      const key = this.frameKey(p, fast);
      if (p < 0 || p >= this.rec.pages || this.inflight.has(key)) continue;
      const promise = this.fetchFrame(p, fast, step);
      promise.catch(() => {});
      this.inflight.set(key, promise);
    }
    if (this.inflight.size > 8) this.inflight.clear();
  }

  async fetchAndDraw(w) {
    const fast = w.fast && this.jpegShowsIt && $('fast').value === 'jpg';
    const step = w.step === undefined ? 1 : w.step;
    const pending = this.fetchFrame(w.page, fast, step);
    if (step !== 0) this.fetchAhead(w.page, fast, step, state.playing ? 3 : 1);
    const frame = await pending;
    this.elapsedUs = frame.elapsedUs;
    this.irig = frame.irig;
    if (fast) {
      this.ctx.drawImage(frame.bitmap, 0, 0);
      frame.bitmap.close();
      this.samples = null;
    } else {
      this.samples = frame.samples;
      this.channels = frame.channels;
      if (this.window.auto) { this.autoWindow(); this.window.auto = false; if (this === state.active) showSide(); }
      this.render();
    }
    this.exact = !fast;
    this.page = w.page;
    if (state.playing) {
      stats.shownAt.push(performance.now());
      if (stats.shownAt.length > 4000) stats.shownAt.splice(0, 2000);
    }
    this.canvas.dataset.page = String(w.page);
    this.canvas.dataset.exact = String(!fast);
    this.updateStatus();
    if (!fast) this.measure();
    this.followTracks();
    this.drawOverlay();
    stats.drawn++;
    const t0 = w.t0;
    requestAnimationFrame(() => {
      const now = performance.now();
      stats.drawTimes.push(now);
      if (stats.drawTimes.length > 2000) stats.drawTimes.splice(0, 1000);
      if (t0 !== undefined) stats.keyToDraw.push(now - t0);
    });
    if (this === state.active) {
      if (!fast) drawHistogram(this);
      if (!state.playing) this.scheduleRecord();
    }
  }

  updateStatus() {
    const r = this.rec;
    let text = 'page <b>' + this.page + '</b> / ' + (r.pages - 1);
    const ft = this.fromTrigger(this.page);
    if (ft !== null) text += '  ·  <b class="trigger">' + formatTrigger(ft) + '</b>';
    if (this.irig) text += '  ·  IRIG <b class="irig">' + escapeHtml(this.irig) + '</b>';
    if (this.elapsedUs !== null && this.elapsedUs !== undefined) {
      text += '  ·  elapsed <b class="elapsed">' + formatElapsed(this.elapsedUs) + '</b>';
    } else if (r.frameRate > 0) {
      text += '  ·  at <b class="elapsed">' + formatElapsed(this.page * 1e6 / r.frameRate) + '</b> (from the frame rate)';
    }
    const exposure = this.timeline ? this.timeline.exposure[this.page] : null;
    if (exposure !== null && exposure !== undefined) text += '  ·  exposure <b class="exposure">' + exposure + '</b>';
    text += '  ·  ' + (r.frameRate > 0 ? r.frameRate + ' fps' : 'no frame rate');
    if (this.lockedBy) text += '  ·  <span class="lockedBy">locked by ' + this.lockedBy + '</span>';
    if (this.markIn !== null || this.markOut !== null) text += '  ·  in ' + (this.markIn ?? '-') + ' out ' + (this.markOut ?? '-');
    this.statusEl.innerHTML = text;
  }

  scheduleRecord() {
    clearTimeout(this.recordTimer);
    this.recordTimer = setTimeout(() => loadRecord(this), 60);
  }

  // Samples of the page as typed words: 8-bit or 16-bit, channel-interleaved.
  sampleArray() {
    const r = this.rec;
    const count = r.width * r.height * this.channels;
    return r.sampleBytes === 2 ? new Uint16Array(this.samples, 0, count) : new Uint8Array(this.samples, 0, count);
  }

  // Display value of each sample through the window, as a table over every
  // value the stored words can hold (samples above the depth show white).
  windowTable() {
    const size = this.rec.sampleBytes === 2 ? 65536 : 256;
    const table = new Uint8Array(size);
    const lo = this.window.lo, hi = Math.max(this.window.hi, this.window.lo + 1);
    for (let v = 0; v < size; ++v) {
      table[v] = v <= lo ? 0 : v >= hi ? 255 : Math.round((v - lo) * 255 / (hi - lo));
    }
    return table;
  }

  autoWindow() {
    const s = this.sampleArray();
    const counts = new Uint32Array(this.maxSample + 1);
    for (let i = 0; i < s.length; ++i) counts[Math.min(s[i], this.maxSample)]++;
    const lowCount = s.length * 0.005, highCount = s.length * 0.995;
    let sum = 0, lo = 0, hi = this.maxSample;
    for (let v = 0; v <= this.maxSample; ++v) {
      sum += counts[v];
      if (sum <= lowCount) lo = v;
      if (sum < highCount) hi = v + 1;
    }
    this.window.lo = lo;
    this.window.hi = Math.max(hi, lo + 1);
  }

  render() {
    if (!this.samples) return;
    const r = this.rec, w = r.width, h = r.height;
    const s = this.sampleArray();
    const out = new Uint32Array(this.image.data.buffer);
    const table = this.windowTable();
    if (this.channels === 1 && this.averageCells()) {
      // Raw mosaic samples at less than 1:1: each 2 x 2 cell shows its mean,
      // as the mosaic would otherwise alias into blocks that look like content.
      for (let y = 0; y < h; y += 2) {
        for (let x = 0; x < w; x += 2) {
          const x1 = Math.min(x + 1, w - 1), y1 = Math.min(y + 1, h - 1);
          const mean = Math.round((s[y * w + x] + s[y * w + x1] + s[y1 * w + x] + s[y1 * w + x1]) / 4);
          const v = 0xff000000 | (table[mean] * 0x010101);
          out[y * w + x] = out[y * w + x1] = out[y1 * w + x] = out[y1 * w + x1] = v;
        }
      }
    } else if (this.channels === 1) {
      if (this.palette) {
        const pal = this.palette;
        for (let i = 0; i < w * h; ++i) out[i] = pal[s[i]];
      } else {
        const grey = new Uint32Array(table.length);
        for (let v = 0; v < table.length; ++v) grey[v] = 0xff000000 | (table[v] * 0x010101);
        for (let i = 0, n = w * h; i < n; ++i) out[i] = grey[s[i]];
      }
    } else {
      const step = this.channels;  // stored blue, green, red (, alpha)
      for (let i = 0, j = 0, n = w * h; i < n; ++i, j += step) {
        const b = table[s[j]], g = table[s[j + 1]], red = table[s[j + 2]];
        out[i] = 0xff000000 | (b << 16) | (g << 8) | red;
      }
    }
    this.ctx.putImageData(this.image, 0, 0);
  }

  // Whether raw mosaic samples are shown at less than their true size.
  averageCells() { return this.rec.mosaic && !this.demosaic && this.channels === 1 && this.scale < 1; }

  // Zoom and pan: the canvas keeps the true pixels, its size on screen scales.
  layout() {
    if (this.rec.error) return;
    const vw = this.viewport.clientWidth, vh = this.viewport.clientHeight;
    const w = this.rec.width, h = this.rec.height;
    const scale = state.zoom === 'fit' ? Math.min(vw / w, vh / h) : Number(state.zoom);
    const averaged = this.samples ? this.averageCells() : false;
    this.scale = scale;
    if (this.samples && this.averageCells() !== averaged) this.render();
    const sw = w * scale, sh = h * scale;
    if (state.zoom === 'fit') this.pan = { x: 0, y: 0 };
    const maxX = Math.max(0, (sw - vw) / 2), maxY = Math.max(0, (sh - vh) / 2);
    this.pan.x = Math.max(-maxX, Math.min(maxX, this.pan.x));
    this.pan.y = Math.max(-maxY, Math.min(maxY, this.pan.y));
    const left = Math.round((vw - sw) / 2 + this.pan.x), top = Math.round((vh - sh) / 2 + this.pan.y);
    Object.assign(this.canvas.style, { width: sw + 'px', height: sh + 'px', left: left + 'px', top: top + 'px' });
    this.origin = { left, top };
    if (this.overlay.width !== vw || this.overlay.height !== vh) { this.overlay.width = vw; this.overlay.height = vh; }
    this.drawOverlay();
  }

  // Image pixel coordinates (centres at whole numbers) of a mouse event.
  imagePoint(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: (e.clientX - r.left) / this.scale - 0.5, y: (e.clientY - r.top) / this.scale - 0.5 };
  }

  // The pixel under a mouse event: measurements start and end on pixel centres.
  pixelPoint(e) {
    const p = this.imagePoint(e);
    return { x: Math.round(p.x), y: Math.round(p.y) };
  }

  screenPoint(x, y) {
    return { x: this.origin.left + (x + 0.5) * this.scale, y: this.origin.top + (y + 0.5) * this.scale };
  }

  // The stored samples of pixel x, y of the page drawn (null outside it or before exact samples came).
  samplesAt(x, y) {
    const r = this.rec;
    if (!this.samples || x < 0 || y < 0 || x >= r.width || y >= r.height) return null;
    const s = this.sampleArray(), i = (y * r.width + x) * this.channels;
    return Array.from(s.subarray(i, i + this.channels));
  }

  // One value per pixel for measuring: the sample, or the mean of the colour channels.
  valueAt(x, y) {
    const v = this.samplesAt(x, y);
    if (!v) return null;
    return v.length === 1 ? v[0] : (v[0] + v[1] + v[2]) / 3;
  }

  get pxPerMm() { return this.rec.calibration && this.rec.calibration.pxPerMm > 0 ? this.rec.calibration.pxPerMm : null; }

  // The line's profile and the rectangle's statistics on the page drawn.
  measure() {
    const r = this.rec;
    if (!this.samples) return;
    if (this.line) {
      const { x0, y0, x1, y1 } = this.line;
      const n = Math.max(1, Math.round(Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0))));
      const values = [];
      for (let k = 0; k <= n; ++k) {
        const x = Math.round(x0 + (x1 - x0) * k / n), y = Math.round(y0 + (y1 - y0) * k / n);
        values.push(this.valueAt(x, y));
      }
      this.line.values = values;
      this.line.page = this.page;
    }
    if (this.rect) {
      const xa = Math.max(0, Math.round(Math.min(this.rect.x0, this.rect.x1))), xb = Math.min(r.width - 1, Math.round(Math.max(this.rect.x0, this.rect.x1)));
      const ya = Math.max(0, Math.round(Math.min(this.rect.y0, this.rect.y1))), yb = Math.min(r.height - 1, Math.round(Math.max(this.rect.y0, this.rect.y1)));
      let sum = 0, count = 0, lo = Infinity, hi = -Infinity;
      for (let y = ya; y <= yb; ++y) for (let x = xa; x <= xb; ++x) {
        const v = this.valueAt(x, y);
        sum += v; count++; lo = Math.min(lo, v); hi = Math.max(hi, v);
      }
      this.rect.stats = count ? { page: this.page, x: xa, y: ya, w: xb - xa + 1, h: yb - ya + 1, mean: sum / count, min: lo, max: hi } : null;
    }
    if (this === state.active) showMeasures(this);
  }

  // Tracks follow the page drawn, forwards and backwards: the server finds
  // each feature on every page between the track's ends and it.
  async followTracks() {
    for (const t of this.tracks) {
      if (t.busy || !t.points.length) continue;
      const page = this.page, first = t.points[0][0], last = t.points[t.points.length - 1][0];
      const on = !t.lost && page > last, back = !t.lostBefore && page < first;
      if (!on && !back) continue;
      t.busy = true;
      const { ok, body } = await apiJson('/api/track', { r: this.id, id: t.id, to: page });
      t.busy = false;
      if (ok) { t.points = body.points; t.lost = body.lost; t.lostBefore = body.lostBefore; }
      else if (on) t.lost = body.error;
      else t.lostBefore = body.error;
      this.drawOverlay();
      if (this === state.active) showTracks(this);
      // The page may have moved while the server was following.
      if (this.page !== page) { this.followTracks(); return; }
    }
  }

  drawOverlay() {
    const c = this.overlay, ctx = c.getContext('2d');
    ctx.clearRect(0, 0, c.width, c.height);
    if (this.rec.error || !this.origin) return;
    ctx.lineWidth = 1.5;
    const seg = (a, b, colour) => {
      const p = this.screenPoint(a.x, a.y), q = this.screenPoint(b.x, b.y);
      ctx.strokeStyle = colour;
      ctx.beginPath(); ctx.moveTo(p.x, p.y); ctx.lineTo(q.x, q.y); ctx.stroke();
    };
    if (this.line) seg({ x: this.line.x0, y: this.line.y0 }, { x: this.line.x1, y: this.line.y1 }, '#ffeb3b');
    if (this.rect) {
      const p = this.screenPoint(Math.min(this.rect.x0, this.rect.x1) - 0.5, Math.min(this.rect.y0, this.rect.y1) - 0.5);
      const q = this.screenPoint(Math.max(this.rect.x0, this.rect.x1) + 0.5, Math.max(this.rect.y0, this.rect.y1) + 0.5);
      ctx.strokeStyle = '#4dd0e1';
      ctx.strokeRect(p.x, p.y, q.x - p.x, q.y - p.y);
    }
    for (const pt of this.calPoints) {
      const p = this.screenPoint(pt.x, pt.y);
      ctx.strokeStyle = '#ff80ab';
      ctx.beginPath(); ctx.arc(p.x, p.y, 4, 0, 2 * Math.PI); ctx.stroke();
    }
    const colours = ['#ff5252', '#69f0ae', '#40c4ff', '#ffd740', '#e040fb', '#ff6e40'];
    for (const t of this.tracks) {
      const colour = colours[t.id % colours.length];
      const shown = t.points.filter((q) => q[0] <= this.page);
      ctx.strokeStyle = colour;
      ctx.beginPath();
      shown.forEach((q, k) => { const p = this.screenPoint(q[1], q[2]); if (k) ctx.lineTo(p.x, p.y); else ctx.moveTo(p.x, p.y); });
      ctx.stroke();
      const here = t.points.find((q) => q[0] === this.page);
      if (here) {
        const p = this.screenPoint(here[1], here[2]);
        ctx.beginPath(); ctx.arc(p.x, p.y, 6, 0, 2 * Math.PI); ctx.stroke();
      }
    }
  }

  installPan() {
    let drag = null;
    this.viewport.addEventListener('mousedown', (e) => {
      e.preventDefault();
      const tool = $('tool').value, at = this.pixelPoint(e);
      if (tool === 'pan') drag = { kind: 'pan', x: e.clientX, y: e.clientY, pan: Object.assign({}, this.pan) };
      else if (tool === 'line') { this.line = { x0: at.x, y0: at.y, x1: at.x, y1: at.y }; drag = { kind: 'line' }; }
      else if (tool === 'rect') { this.rect = { x0: at.x, y0: at.y, x1: at.x, y1: at.y }; drag = { kind: 'rect' }; }
      else if (tool === 'calibrate') calibrationPoint(this, at);
      else if (tool === 'track') trackClick(this, at);
    });
    this.viewport.addEventListener('mousemove', (e) => showReadout(this, this.imagePoint(e)));
    window.addEventListener('mousemove', (e) => {
      if (!drag) return;
      if (drag.kind === 'pan') {
        this.pan = { x: drag.pan.x + e.clientX - drag.x, y: drag.pan.y + e.clientY - drag.y };
        this.layout();
        return;
      }
      const at = this.pixelPoint(e), shape = drag.kind === 'line' ? this.line : this.rect;
      shape.x1 = at.x;
      shape.y1 = at.y;
      this.measure();
      this.drawOverlay();
    });
    window.addEventListener('mouseup', () => {
      if (drag && drag.kind !== 'pan') { this.measure(); this.drawOverlay(); }
      drag = null;
    });
  }
}

// --- measuring ---

const round2 = (v) => Math.round(v * 100) / 100;

function showReadout(pane, at) {
  const x = Math.round(at.x), y = Math.round(at.y), el = $('readout');
  const stored = pane.samplesAt(x, y);
  if (!stored) { el.textContent = '\u00a0'; delete el.dataset.x; return; }
  const i = (y * pane.rec.width + x) * 4, d = pane.image.data;
  const shown = pane.exact ? [d[i], d[i + 1], d[i + 2]] : null;
  const names = stored.length === 1 ? ['v'] : ['B', 'G', 'R', 'A'];
  let text = x + ', ' + y + ': ' + stored.map((v, k) => names[k] + ' ' + v).join(' ');
  if (shown) text += '  shown rgb(' + shown.join(', ') + ')';
  const mm = pane.pxPerMm;
  if (mm) text += '  (' + (x / mm).toFixed(3) + ', ' + (y / mm).toFixed(3) + ' mm)';
  el.textContent = text;
  Object.assign(el.dataset, { x: String(x), y: String(y), page: String(pane.page), stored: stored.join(','), shown: shown ? shown.join(',') : '' });
}

function lengthText(pane, dx, dy) {
  const px = Math.hypot(dx, dy), mm = pane.pxPerMm;
  return px.toFixed(2) + ' px' + (mm ? ' = ' + (px / mm).toFixed(3) + ' mm' : '');
}

function showMeasures(pane) {
  const li = $('lineInfo'), ri = $('rectInfo'), canvas = $('profile');
  if (pane.line && pane.line.values) {
    const l = pane.line;
    li.textContent = 'line ' + l.x0.toFixed(1) + ',' + l.y0.toFixed(1) + ' to ' + l.x1.toFixed(1) + ',' + l.y1.toFixed(1) +
      ': ' + lengthText(pane, l.x1 - l.x0, l.y1 - l.y0);
    li.dataset.length = String(Math.hypot(l.x1 - l.x0, l.y1 - l.y0));
    li.dataset.mm = pane.pxPerMm ? String(Math.hypot(l.x1 - l.x0, l.y1 - l.y0) / pane.pxPerMm) : '';
    canvas.hidden = false;
    plotSeries(canvas, [{ values: l.values, colour: '#ffeb3b' }], 'stored values along the line');
  } else { li.textContent = ''; canvas.hidden = true; }
  if (pane.rect && pane.rect.stats) {
    const st = pane.rect.stats;
    ri.textContent = 'rectangle ' + st.x + ',' + st.y + ' ' + st.w + ' x ' + st.h + ': mean ' + st.mean.toFixed(2) +
      ', min ' + st.min + ', max ' + st.max;
  } else ri.textContent = '';
}

// Lines of values on a small plot, each scaled to its own range.
function plotSeries(canvas, series, label) {
  const ctx = canvas.getContext('2d'), w = canvas.width, h = canvas.height;
  ctx.fillStyle = '#111';
  ctx.fillRect(0, 0, w, h);
  for (const s of series) {
    const vals = s.values.filter((v) => v !== null && Number.isFinite(v));
    if (!vals.length) continue;
    const lo = Math.min(...vals), hi = Math.max(...vals), span = hi - lo || 1;
    const top = s.top || 0, height = s.height || h;
    ctx.strokeStyle = s.colour;
    ctx.beginPath();
    s.values.forEach((v, k) => {
      if (v === null || !Number.isFinite(v)) return;
      const x = s.values.length > 1 ? k / (s.values.length - 1) * (w - 1) : 0;
      const y = top + height - 4 - (v - lo) / span * (height - 8);
      if (k) ctx.lineTo(x, y); else ctx.moveTo(x, y);
    });
    ctx.stroke();
    if (s.name) {
      ctx.fillStyle = s.colour;
      ctx.font = '10px sans-serif';
      ctx.fillText(s.name + ' ' + lo.toPrecision(4) + ' to ' + hi.toPrecision(4), 4, top + 11);
    }
  }
  canvas.title = label;
}

function calibrationPoint(pane, at) {
  if (pane.calPoints.length >= 2) pane.calPoints = [];
  pane.calPoints.push({ x: round2(at.x), y: round2(at.y) });
  $('calEntry').hidden = pane.calPoints.length < 2;
  pane.drawOverlay();
  showCalibration(pane);
}

async function setCalibration() {
  const pane = state.active;
  if (!pane || pane.calPoints.length < 2) return;
  const [a, b] = pane.calPoints;
  const { ok, body } = await apiJson('/api/calibration', { r: pane.id, x1: a.x, y1: a.y, x2: b.x, y2: b.y, mm: $('calMm').value },
    { method: 'POST' });
  if (!ok) { $('calInfo').textContent = body.error; return; }
  pane.rec.calibration = body;
  pane.calPoints = [];
  $('calEntry').hidden = true;
  pane.drawOverlay();
  showCalibration(pane);
  pane.measure();
  showTracks(pane);
}

function showCalibration(pane) {
  const c = pane.rec.calibration, el = $('calInfo');
  let text = c && c.pxPerMm ? c.pxPerMm.toFixed(4) + ' px/mm' + (c.from === 'option' ? ' (from --scale)' : ' (kept beside the recording)') : 'not calibrated';
  if (pane.calPoints.length === 2) {
    const [a, b] = pane.calPoints;
    text = 'two points ' + lengthText(pane, b.x - a.x, b.y - a.y) + ' apart; their distance:';
  } else if (pane.calPoints.length === 1) text = 'click the second point';
  el.textContent = text;
  el.dataset.pxPerMm = c && c.pxPerMm ? String(c.pxPerMm) : '';
}

async function trackClick(pane, at) {
  const x = round2(at.x), y = round2(at.y);
  // A click near a track's point on this page corrects it; elsewhere it starts a new track.
  let track = pane.tracks.find((t) => t.points.some((q) => q[0] === pane.page && Math.hypot(q[1] - x, q[2] - y) < 8 / pane.scale + 3));
  if (!track) {
    const used = new Set(pane.tracks.map((t) => t.id));
    let id = 0;
    while (used.has(id)) id++;
    if (id >= 16) return;
    track = { id, points: [], lost: null };
    pane.tracks.push(track);
  }
  const { ok, body } = await apiJson('/api/track', { r: pane.id, id: track.id, p: pane.page, x, y }, { method: 'POST' });
  if (!ok) {
    if (!track.points.length) pane.tracks.splice(pane.tracks.indexOf(track), 1);
    $('tracks').dataset.error = body.error;
    $('tracks').textContent = body.error;
    return;
  }
  // The server keeps the points before a correction; the track goes on from it.
  track.points = body.points;
  track.lost = null;
  track.lostBefore = null;
  track.anchor = { page: pane.page, x, y };
  pane.drawOverlay();
  showTracks(pane);
}

// Position, velocity and acceleration of a track, in mm where calibrated,
// against the time from the trigger (or the page time).
function trackMotion(pane, t) {
  const scale = pane.pxPerMm || 1, unit = pane.pxPerMm ? 'mm' : 'px';
  const time = (page) => { const f = pane.fromTrigger(page); return f !== null ? f : (pane.rec.frameRate > 0 ? page / pane.rec.frameRate : page); };
  const pts = t.points.map((q) => ({ t: time(q[0]), x: q[1] / scale, y: q[2] / scale }));
  const v = pts.map((p, k) => (k ? Math.hypot(p.x - pts[k - 1].x, p.y - pts[k - 1].y) / ((p.t - pts[k - 1].t) || 1) : null));
  const a = v.map((s, k) => (k > 1 && s !== null && v[k - 1] !== null ? (s - v[k - 1]) / ((pts[k].t - pts[k - 1].t) || 1) : null));
  return { unit, x: pts.map((p) => p.x), y: pts.map((p) => p.y), v, a };
}

function showTracks(pane) {
  const el = $('tracks'), plot = $('plot');
  if (!pane.tracks.length) { el.textContent = ''; plot.hidden = true; return; }
  el.innerHTML = '';
  for (const t of pane.tracks) {
    const div = document.createElement('div');
    div.dataset.id = String(t.id);
    const last = t.points[t.points.length - 1];
    div.textContent = 'track ' + t.id + ': ' + t.points.length + ' pages' + (last ? ', at ' + last[1].toFixed(2) + ', ' + last[2].toFixed(2) : '');
    const csv = document.createElement('a');
    csv.href = apiUrl('/api/track.csv', { r: pane.id, id: t.id });
    csv.download = pane.rec.name.replace(/\.[^.]*$/, '') + '_track' + t.id + '.csv';
    csv.textContent = 'CSV';
    csv.className = 'csv';
    div.appendChild(csv);
    const remove = document.createElement('a');
    remove.href = '#';
    remove.textContent = 'remove';
    remove.addEventListener('click', async (e) => {
      e.preventDefault();
      await apiJson('/api/track', { r: pane.id, id: t.id, clear: 1 }, { method: 'POST' });
      pane.tracks.splice(pane.tracks.indexOf(t), 1);
      pane.drawOverlay();
      showTracks(pane);
    });
    div.appendChild(remove);
    for (const why of [t.lostBefore && 'back: ' + t.lostBefore, t.lost]) {
      if (why) { const l = document.createElement('div'); l.className = 'lost'; l.textContent = why; div.appendChild(l); }
    }
    el.appendChild(div);
  }
  const m = trackMotion(pane, pane.tracks[pane.tracks.length - 1]);
  plot.hidden = false;
  plotSeries(plot, [
    { values: m.x, colour: '#ff5252', name: 'x ' + m.unit, top: 0, height: 60 },
    { values: m.y, colour: '#69f0ae', name: 'y ' + m.unit, top: 0, height: 60 },
    { values: m.v, colour: '#40c4ff', name: 'speed ' + m.unit + '/s', top: 60, height: 60 },
    { values: m.a, colour: '#ffd740', name: 'acceleration ' + m.unit + '/s²', top: 120, height: 60 },
  ], 'position, speed and acceleration of the last track against the time from the trigger');
}

function drawHistogram(pane) {
  const canvas = $('histogram'), ctx = canvas.getContext('2d');
  ctx.fillStyle = '#111';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!pane.samples) return;
  const s = pane.sampleArray();
  const bins = new Uint32Array(256);
  const shift = pane.rec.sampleBytes === 2 ? Math.max(0, Math.min(pane.rec.depth || 16, 16) - 8) : 0;
  for (let i = 0; i < s.length; ++i) bins[Math.min(255, s[i] >> shift)]++;
  let peak = 1;
  for (let i = 0; i < 256; ++i) peak = Math.max(peak, bins[i]);
  ctx.fillStyle = '#9bb3ff';
  for (let i = 0; i < 256; ++i) {
    const hgt = Math.sqrt(bins[i] / peak) * canvas.height;
    ctx.fillRect(i, canvas.height - hgt, 1, hgt);
  }
  const scale = 256 / (pane.maxSample + 1);
  ctx.fillStyle = '#ffb74d';
  ctx.fillRect(Math.floor(pane.window.lo * scale), 0, 1, canvas.height);
  ctx.fillRect(Math.min(255, Math.floor(pane.window.hi * scale)), 0, 1, canvas.height);
}

async function loadRecord(pane) {
  const page = pane.page;
  const { ok, body } = await apiJson('/api/record', { r: pane.id, p: page });
  if (pane !== state.active || pane.page !== page) return;
  const tbody = $('record').tBodies[0];
  tbody.textContent = '';
  const rows = ok ? (body.present ? body.fields : [['record', 'none for this page']]) : [['error', body.error]];
  for (const [name, text] of rows) {
    const tr = tbody.insertRow();
    tr.insertCell().textContent = name;
    tr.insertCell().textContent = text;
  }
  $('record').dataset.page = String(page);
}

function showSide() {
  const pane = state.active;
  if (!pane) return;
  $('sideTitle').textContent = pane.rec.name;
  const deep = pane.rec.sampleBytes === 2;
  $('windowControls').hidden = !deep;
  $('mosaicControls').hidden = !pane.rec.mosaic;
  $('lo').max = $('hi').max = String(pane.maxSample);
  $('lo').value = String(pane.window.lo);
  $('hi').value = String(pane.window.hi);
  $('demosaic').checked = pane.demosaic;
  $('savePng').href = pane.rec.error ? '#' : apiUrl('/api/frame', { r: pane.id, p: Math.max(0, pane.page), f: 'png', ahead: 0 });
  updateMarks();
  drawHistogram(pane);
  showCalibration(pane);
  showMeasures(pane);
  showTracks(pane);
}

function setActive(pane) {
  if (state.active === pane) return;
  if (state.active) state.active.el.classList.remove('active');
  state.active = pane;
  pane.el.classList.add('active');
  updateLockInfo();
  showSide();
  if (pane.page >= 0) loadRecord(pane);
}

// Moves `pane` to `page` and the panes locked to it along.
function goTo(pane, page, opts) {
  if (pane.rec.error) return;
  page = Math.max(0, Math.min(pane.rec.pages - 1, page));
  pane.show(page, opts);
  if (state.lock === 'none') return;
  for (const other of state.panes) {
    if (other === pane || other.rec.error) continue;
    other.show(state.lock === 'time' ? lockedPage(pane, page, other) : page, Object.assign({}, opts, { t0: undefined }));
  }
  $('savePng').href = apiUrl('/api/frame', { r: pane.id, p: page, f: 'png', ahead: 0 });
}

// How two recordings are locked by time: IRIG where both pages have it, the
// time from the trigger where both have a trigger, the elapsed time otherwise.
function lockClock(a, b) {
  const ta = a.timeline, tb = b.timeline;
  if (ta && tb) {
    const has = (t) => t.irigUs.length > 0 && t.irigUs.every((v) => v !== null);
    if (has(ta) && has(tb)) return 'IRIG time';
    if (ta.triggerPage !== null && tb.triggerPage !== null && ta.fromTrigger.every((v) => v !== null) &&
        tb.fromTrigger.every((v) => v !== null)) return 'time from the trigger';
  }
  return 'elapsed time';
}

// The elapsed time of every page: the records' where every page has one, else from the rate.
function elapsedKeys(p) {
  const t = p.timeline;
  if (t && t.elapsedUs.every((v) => v !== null)) return t.elapsedUs;
  if (!(p.rec.frameRate > 0)) return null;
  const keys = new Array(p.rec.pages);
  for (let i = 0; i < keys.length; ++i) keys[i] = p.timeOf(i);
  return keys;
}

// The page of `other` shown beside page `page` of `pane` when locked by time.
function lockedPage(pane, page, other) {
  const clock = lockClock(pane, other);
  other.lockedBy = clock;
  let a, b;
  if (clock === 'IRIG time') { a = pane.timeline.irigUs; b = other.timeline.irigUs; }
  else if (clock === 'time from the trigger') { a = pane.timeline.fromTrigger; b = other.timeline.fromTrigger; }
  else { a = elapsedKeys(pane); b = elapsedKeys(other); }
  if (!a || !b || a[page] === null || a[page] === undefined) { other.lockedBy = 'page (no time)'; return page; }
  const q = nearestIndex(b, a[page]);
  return q < 0 ? page : q;
}

function updateLockInfo() {
  const info = $('lockInfo');
  const pane = state.active;
  if (state.lock !== 'time') for (const p of state.panes) p.lockedBy = null;
  if (!pane || state.lock === 'none') {
    info.textContent = '';
    return;
  }
  if (state.lock === 'page') { info.textContent = 'by page'; return; }
  const pairs = [];
  for (const other of state.panes) if (other !== pane && !other.rec.error) pairs.push(other.rec.name + ' by ' + lockClock(pane, other));
  info.textContent = pairs.join(', ');
}

function jumpToTrigger(t0) {
  const pane = state.active;
  if (!pane || pane.rec.error || pane.triggerPage === null) return;
  stop();
  goTo(pane, pane.triggerPage, { fast: false, step: 0, t0 });
}

function step(delta, t0) {
  const pane = state.active;
  if (!pane || pane.rec.error) return;
  stop();
  // Steps of up to ten pages are likely to be repeated: read ahead by as much.
  const ahead = Math.abs(delta) <= 10 ? delta : Math.sign(delta);
  goTo(pane, pane.target + delta, { fast: false, step: ahead, t0 });
}

// --- playback ---

let playTimer = 0;
let playAdvance = null;

function play() {
  const pane = state.active;
  if (!pane || pane.rec.error) return;
  state.playing = true;
  $('play').innerHTML = '&#10074;&#10074; Pause';
  const rate = Math.max(1, Math.min(1000, Number($('rate').value) || 60));
  const startPage = pane.target >= pane.rec.pages - 1 ? 0 : pane.target;
  const start = performance.now();
  let shown = 0;
  const advance = () => {
    if (!state.playing) return;
    const now = performance.now();
    if ($('skip').checked) {
      // Keep time: the page that belongs to this moment, whatever was missed.
      const page = startPage + Math.floor((now - start) * rate / 1000);
      if (!pane.busy && page !== pane.target) {
        if (page >= pane.rec.pages) { stop(); return; }
        goTo(pane, page, { fast: true, step: Math.max(1, Math.round(rate / 60)) });
      }
    } else if (!pane.busy && now >= start + shown * 1000 / rate) {
      // Every page in turn, no faster than the rate.
      const page = pane.target + 1;
      if (page >= pane.rec.pages) { stop(); return; }
      shown++;
      goTo(pane, page, { fast: true, step: 1 });
    }
  };
  const tick = () => {
    advance();
    if (state.playing) playTimer = requestAnimationFrame(tick);
  };
  playAdvance = advance;
  stats.shownAt = [];
  const indicator = $('playRate');
  clearInterval(rateTimer);
  rateTimer = setInterval(() => {
    const now = performance.now(), recent = stats.shownAt.filter((t) => t > now - 1000);
    if (now - start < 900) return;
    const shownRate = recent.length;
    const behind = shownRate < rate * 0.95;
    indicator.className = behind ? 'behind' : '';
    indicator.textContent = behind
      ? 'shows ' + shownRate + ' of ' + rate + ' pages/s (' + Math.round(100 - shownRate * 100 / rate) + '% behind' +
        ($('skip').checked ? ', pages skipped)' : ', running slow)')
      : 'at ' + shownRate + ' pages/s';
    indicator.dataset.rate = String(shownRate);
  }, 500);
  goTo(pane, startPage, { fast: true, step: 1 });
  playTimer = requestAnimationFrame(tick);
}

let rateTimer = 0;

function stop() {
  if (!state.playing) return;
  state.playing = false;
  playAdvance = null;
  cancelAnimationFrame(playTimer);
  clearInterval(rateTimer);
  $('playRate').textContent = '';
  $('playRate').className = '';
  $('play').innerHTML = '&#9654; Play';
  // The page left on screen is shown exactly.
  for (const p of state.panes) {
    if (p.rec.error) continue;
    p.inflight.clear();
    p.show(p.target, { fast: false, step: 0 });
  }
}

// --- marks and export ---

function updateMarks() {
  const pane = state.active;
  const m = $('marks');
  if (!pane || (pane.markIn === null && pane.markOut === null)) { m.textContent = 'no range'; return; }
  const first = pane.markIn ?? 0, last = pane.markOut ?? pane.rec.pages - 1;
  m.textContent = 'pages ' + first + ' to ' + last + ' (' + Math.max(0, last - first + 1) + ')';
  pane.drawTicks();
  if (!$('exportName').value) {
    const base = pane.rec.name.replace(/\.[^.]*$/, '').replace(/[^A-Za-z0-9._+-]/g, '_');
    $('exportName').placeholder = base + '_' + first + '-' + last + '.mpt';
  }
  pane.updateStatus();
}

function mark(which) {
  const pane = state.active;
  if (!pane || pane.rec.error) return;
  if (which === 'in') {
    pane.markIn = pane.target;
    if (pane.markOut !== null && pane.markOut < pane.markIn) pane.markOut = null;
  } else {
    pane.markOut = pane.target;
    if (pane.markIn !== null && pane.markIn > pane.markOut) pane.markIn = null;
  }
  updateMarks();
}

// What the export takes over from the screen: the demosaic, the window of
// deep samples, the rectangle as a crop, the playback rate, the overlays.
function exportShown(pane) {
  const p = {};
  if ($('asShown').checked) {
    if (pane.rec.mosaic && pane.demosaic) p.debayer = 1;
    if (pane.rec.sampleBytes === 2) p.window = pane.window.lo + ':' + pane.window.hi;
  }
  if ($('cropRect').checked && pane.rect) {
    const r = pane.rect, x = Math.max(0, Math.min(r.x0, r.x1)), y = Math.max(0, Math.min(r.y0, r.y1));
    p.crop = [x, y, Math.abs(r.x1 - r.x0) + 1, Math.abs(r.y1 - r.y0) + 1].join(',');
  }
  const fps = $('exportFps').value;
  if (fps) p.fps = fps;
  const overlays = Array.from(document.querySelectorAll('#exportOptions .overlay')).filter((c) => c.checked).map((c) => c.value);
  if (overlays.length) p.overlay = overlays.join(',');
  return p;
}

async function exportRange() {
  const pane = state.active;
  if (!pane || pane.rec.error) return;
  const name = $('exportName').value || $('exportName').placeholder;
  const first = pane.markIn ?? 0, last = pane.markOut ?? pane.rec.pages - 1;
  const params = Object.assign({ r: pane.id, first, last, name }, exportShown(pane));
  const msg = $('exportMessage');
  msg.className = '';
  let answer = await apiJson('/api/export', params, { method: 'POST' });
  if (answer.status === 409 && answer.body.exists) {
    if (!window.confirm(answer.body.error + ' in ' + state.exportDir + '. Replace?')) {
      msg.textContent = 'not exported';
      return;
    }
    answer = await apiJson('/api/export', Object.assign({ overwrite: 1 }, params), { method: 'POST' });
  }
  if (!answer.ok) {
    msg.className = 'failed';
    msg.textContent = answer.body.error;
    return;
  }
  const bar = $('exportProgress');
  bar.hidden = false;
  msg.textContent = 'exporting…';
  for (;;) {
    await new Promise((r) => setTimeout(r, 150));
    const s = (await apiJson('/api/export')).body;
    bar.max = Math.max(1, s.total);
    bar.value = s.done;
    if (s.state === 'running') { msg.textContent = s.done + ' / ' + s.total; continue; }
    bar.hidden = s.state === 'done' ? false : true;
    msg.className = s.state === 'done' ? 'done' : 'failed';
    msg.textContent = s.state === 'done' ? 'wrote ' + s.output : s.message;
    return;
  }
}

// --- keys and controls ---

function onKey(e) {
  const t = e.target;
  if (t && (t.tagName === 'INPUT' && t.type !== 'range' && t.type !== 'checkbox') && e.key !== 'Escape') return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t0 = e.timeStamp;
  const keys = {
    ArrowRight: () => step(e.shiftKey ? 10 : 1, t0),
    ArrowLeft: () => step(e.shiftKey ? -10 : -1, t0),
    PageDown: () => step(10, t0),
    PageUp: () => step(-10, t0),
    Home: () => step(-1e9, t0),
    End: () => step(1e9, t0),
    ' ': () => (state.playing ? stop() : play()),
    i: () => mark('in'),
    o: () => mark('out'),
    f: () => setZoom('fit'),
    t: () => jumpToTrigger(t0),
    T: () => jumpToTrigger(t0),
  };
  let action = keys[e.key];
  if (!action && e.key >= '1' && e.key <= '8') action = () => setZoom(e.key);
  if (!action) return;
  e.preventDefault();
  action();
}

function setZoom(z) {
  state.zoom = z;
  $('zoom').value = z;
  for (const p of state.panes) p.layout();
}

function installControls() {
  document.addEventListener('keydown', onKey);
  $('play').addEventListener('click', () => (state.playing ? stop() : play()));
  $('zoom').addEventListener('change', () => setZoom($('zoom').value));
  $('lock').addEventListener('change', () => {
    state.lock = $('lock').value;
    updateLockInfo();
    if (state.active) goTo(state.active, state.active.target, { fast: false, step: 0 });
  });
  $('markIn').addEventListener('click', () => mark('in'));
  $('markOut').addEventListener('click', () => mark('out'));
  $('export').addEventListener('click', exportRange);
  $('calSet').addEventListener('click', setCalibration);
  const windowChanged = () => {
    const pane = state.active;
    if (!pane) return;
    pane.window.lo = Math.max(0, Math.min(pane.maxSample, Number($('lo').value) || 0));
    pane.window.hi = Math.max(pane.window.lo + 1, Math.min(pane.maxSample, Number($('hi').value) || 0));
    pane.render();
    drawHistogram(pane);
  };
  $('lo').addEventListener('change', windowChanged);
  $('hi').addEventListener('change', windowChanged);
  $('autoWindow').addEventListener('click', () => {
    const pane = state.active;
    if (!pane || !pane.samples) return;
    pane.autoWindow();
    pane.render();
    showSide();
  });
  $('demosaic').addEventListener('change', () => {
    const pane = state.active;
    if (!pane) return;
    pane.demosaic = $('demosaic').checked;
    pane.inflight.clear();
    pane.show(pane.target, { fast: false, step: 0 });
  });
  window.addEventListener('resize', () => { for (const p of state.panes) p.layout(); });
}

// The server read a replaced recording anew: take its new description.
let reloading = null;
function reloadRecordings() {
  if (reloading) return reloading;
  reloading = (async () => {
    const { ok, body } = await apiJson('/api/recordings');
    if (ok) {
      for (const rec of body.recordings) {
        const pane = state.panes.find((p) => p.id === rec.id);
        if (!pane || pane.rec.generation === rec.generation) continue;
        pane.describe(rec);
        pane.layout();
        if (!rec.error) pane.show(Math.min(pane.target, rec.pages - 1), { fast: false, step: 0 });
      }
      if (state.active) showSide();
    }
    reloading = null;
  })();
  return reloading;
}

async function start() {
  installControls();
  const { ok, body } = await apiJson('/api/recordings');
  if (!ok) {
    $('fatal').hidden = false;
    $('fatal').textContent = body.error || 'the server refused the page';
    return;
  }
  state.exportDir = body.exportDir;
  for (const rec of body.recordings) {
    const pane = new Pane(rec);
    state.panes.push(pane);
    $('panes').appendChild(pane.el);
  }
  const first = state.panes.find((p) => !p.rec.error) || state.panes[0];
  if (first) setActive(first);
  for (const p of state.panes) { p.layout(); p.show(0, { fast: false, step: 1 }); }
  document.body.dataset.ready = 'true';
}

window.kadrix = { state, stats, goTo, step, play, stop, setZoom, mark, exportRange, reloadRecordings, lockClock, trackClick };
start();
