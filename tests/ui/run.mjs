// Browser tests of the loading page: playwright-core drives Debian's chromium,
// offline, against loopback servers only. Exits non-zero on any failure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import * as png from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.LARKSPUR_SOURCE_DIR ?? path.resolve(here, '..', '..');
const UI = path.join(SOURCE_DIR, 'ui');
const LOADING = 'Cargando la aplicación...';
const OPENING = 'Abriendo la aplicación...';
const FIRST = 'Iniciando servicios...';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- harness
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function waitFor(what, fn, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// fn over every item, at most `limit` at once; results in the items' order.
async function mapLimited(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

let browser;
const servers = [];
async function newServer() {
  const s = await startServer(UI);
  servers.push(s);
  return s;
}

// A fresh context (its own storage), with init scripts [fn, arg] installed before load.
// With `fakeClock`, the page's clock (timers, Date, performance.now) stands still
// from the start and moves only when the test runs it (page.clock.runFor), so
// the page's pacing is checked exactly, whatever the machine's load.
async function openPage(url, inits = [], { fakeClock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 800 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  if (fakeClock) {
    const start = Date.now();
    await page.clock.install({ time: start });
    // The installed clock runs until the pause: pausing at `start` fails once
    // a loaded machine has let it pass. An hour ahead is never in the past,
    // and nothing runs on the blank page that the jump could fire.
    await page.clock.pauseAt(start + 3600000);
  }
  const offLoopback = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!['127.0.0.1', 'localhost'].includes(u.hostname)) offLoopback.push(r.url());
  });
  for (const [fn, arg] of inits) await page.addInitScript(fn, arg);
  await page.goto(url);
  return { page, context, offLoopback };
}

async function closePage(p) {
  assert.deepEqual(p.offLoopback, [], 'the page asks for nothing beyond loopback');
  await p.context.close();
}

const readPage = (page) => page.evaluate(() => ({
  status: document.getElementById('status').textContent,
  pct: document.getElementById('pct').textContent,
  indeterminate: document.getElementById('track').classList.contains('indeterminate'),
  width: document.getElementById('fill').style.width,
}));

// Scripted stand-in for the shell's bridge; window.__ctl steers and records it.
function bridgeStandIn(opts) {
  const ctl = {
    lookups: [], invokes: [], listeners: [],
    present: opts.present, status: opts.status ?? { message: '', percent: -1 },
    navigate: opts.navigate ?? 'reject',
    emit(payload) { for (const l of ctl.listeners) if (l.name === 'status') l.handler({ payload }); },
  };
  ctl.bridge = {
    core: {
      invoke(name, args) {
        ctl.invokes.push({ name, args, at: performance.now() });
        if (name === 'current_status') return Promise.resolve(JSON.parse(JSON.stringify(ctl.status)));
        if (name === 'navigate_to_backend') {
          if (ctl.navigate === 'resolve') return Promise.resolve(null);
          if (ctl.navigate === 'pending') return new Promise(() => {});
          return Promise.reject('no se pudo navegar');
        }
        return Promise.reject('orden desconocida');
      },
    },
    event: { listen(name, handler) { ctl.listeners.push({ name, handler }); return Promise.resolve(() => {}); } },
  };
  Object.defineProperty(window, '__LARKSPUR__', {
    configurable: true,
    get() { ctl.lookups.push(performance.now()); return ctl.present ? ctl.bridge : undefined; },
  });
  if (opts.appearAfterMs != null) setTimeout(() => { ctl.present = true; }, opts.appearAfterMs);
  window.__ctl = ctl;
}
// Counts the page's fetches per path: started, and handled (failed, or answered
// with a body the page has read). A check that nothing changed after an answer
// waits for that answer to be handled instead of sleeping.
function countFetches() {
  const counts = window.__fetches = {};
  const realFetch = window.fetch;
  window.fetch = (input, init) => {
    const path = new URL(input, location.href).pathname;
    const count = counts[path] ??= { started: 0, handled: 0 };
    const handled = () => { count.handled++; };
    count.started++;
    return realFetch(input, init).then((r) => {
      for (const read of ['json', 'text']) {
        const real = r[read].bind(r);
        r[read] = () => real().finally(handled);
      }
      return r;
    }, (e) => { handled(); throw e; });
  };
}
const fetches = (page, path) => page.evaluate((p) => window.__fetches[p] ?? { started: 0, handled: 0 }, path);
const fixRandom = (k) => { Math.random = () => (k + 0.5) / 5; };
const seedFrame = (v) => { localStorage.setItem('larkspur-splash-frame', v); };
const refuseStorage = () => {
  Object.defineProperty(window, 'localStorage', {
    configurable: true, get() { throw new DOMException('denied', 'SecurityError'); },
  });
};
const countInvokes = (page, name) => page.evaluate((n) => window.__ctl.invokes.filter((i) => i.name === n).length, name);
const splashUrl = (s) => `http://127.0.0.1:${s.port}/__splash/`;
const embeddedUrl = (s) => `http://localhost:${s.port}/index.html`;

// ---------------------------------------------------------------- artwork
test('artwork: frames, logo and icon have the required formats', async () => {
  for (const name of ['load0.png', 'load1.png', 'load2.png', 'load3.png', 'load4.png', 'splash-logo.png']) {
    const buf = fs.readFileSync(path.join(UI, name));
    const size = name === 'splash-logo.png' ? 1024 : 800;
    assert.deepEqual(png.header(buf), { width: size, height: size, bitDepth: 8, colourType: 2, interlace: 0 }, name);
    assert.ok(buf.length < 1024 * 1024, `${name} under 1 MB`);
    const img = png.decode(buf);
    const [r, g, b] = img.pixel(5, 5);
    assert.ok(Math.abs(r - 0x6f) + Math.abs(g - 0xbc) + Math.abs(b - 0xe8) <= 12, `${name}: light-blue ground, got ${[r, g, b]}`);
    let drawn = 0;
    for (let y = 0; y < size; y += 8) {
      for (let x = 0; x < size; x += 8) {
        const p = img.pixel(x, y);
        if (Math.abs(p[0] - r) + Math.abs(p[1] - g) + Math.abs(p[2] - b) > 30) drawn++;
      }
    }
    assert.ok(drawn > (size / 8) ** 2 * 0.08, `${name}: a picture on the ground (${drawn} samples)`);
  }
  const logo = png.chunks(fs.readFileSync(path.join(UI, 'splash-logo.png')));
  const phys = logo.find((c) => c.type === 'pHYs').data;
  assert.deepEqual([phys.readUInt32BE(0), phys.readUInt32BE(4), phys[8]], [3779, 3779, 1]);
  assert.ok(logo.some((c) => c.type === 'iCCP'), 'the logo carries a colour profile');

  const ico = fs.readFileSync(path.join(UI, 'favicon.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 6]);
  const sizes = [];
  for (let i = 0; i < 6; i++) {
    const e = 6 + 16 * i;
    const [len, off] = [ico.readUInt32LE(e + 8), ico.readUInt32LE(e + 12)];
    const h = png.header(ico.subarray(off, off + len));
    assert.equal(ico[e] || 256, h.width, 'directory size matches the image');
    assert.deepEqual([h.width, h.bitDepth, h.colourType], [h.height, 8, 6], 'square 8-bit RGBA PNG');
    sizes.push(h.width);
  }
  assert.deepEqual(sizes, [32, 16, 24, 48, 64, 256]);
  const off256 = ico.readUInt32LE(6 + 16 * 5 + 12);
  const icon = png.decode(Buffer.from(ico.subarray(off256, off256 + ico.readUInt32LE(6 + 16 * 5 + 8))));
  const [r, g, b] = icon.pixel(128, 8);
  assert.ok(r > 200 && g > 170 && b < 120, `yellow ground in the icon, got ${[r, g, b]}`);
});

test('theme sheet: 24 properties in one :root rule, in order, and the four classes', async () => {
  const css = fs.readFileSync(path.join(UI, 'vdr-theme.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const rules = [...css.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map(([, sel, body]) => [sel.trim(),
    body.split(';').map((d) => d.trim()).filter(Boolean).map((d) => d.replace(/\s*:\s*/, ': '))]);
  assert.deepEqual(rules.map(([sel]) => sel),
    [':root', '.vdr-tricolor-top', '.vdr-tricolor-bottom', '.vdr-btn-primary', '.vdr-btn-primary:hover', '.vdr-underline::after']);
  assert.deepEqual(rules[0][1], [
    '--vdr-azul-oscuro: #002558', '--vdr-azul: #3A89DA', '--vdr-celeste: #3A89DA', '--vdr-rojo: #3A89DA',
    '--vdr-dorado: #00D53A', '--vdr-verde: #00D53A', '--vdr-verde-brillante: #00D53A',
    '--vdr-gradient: linear-gradient(126.54deg, rgb(0, 215, 0) -3.03%, rgb(0, 86, 202) 56.75%)',
    '--vdr-accent: var(--vdr-dorado)', '--vdr-accent-strong: #3A89DA', '--bg-base: #F7F8FA', '--bg-card: #FFFFFF',
    '--bg-hover: #EEF2F8', '--text-main: #1A2340', '--text-muted: #6B7A99', '--border: #D6DFF0',
    '--primary: var(--vdr-azul-oscuro)', '--primary-h: var(--vdr-azul)', '--success: var(--vdr-verde)',
    '--warning: #3A89DA', '--danger: #dc2626', '--radius: 10px', '--shadow-sm: 0 1px 3px rgba(0,37,88,0.08)',
    '--shadow-md: 0 4px 12px rgba(0,37,88,0.10)',
  ]);
  assert.deepEqual(rules.slice(1).map(([, d]) => d), [
    ['border-top: 3px solid transparent', 'border-image: var(--vdr-gradient) 1'],
    ['border-bottom: 3px solid transparent', 'border-image: var(--vdr-gradient) 1'],
    ['background: var(--vdr-gradient)', 'color: #fff', 'border: 0', 'border-bottom: 2px solid var(--vdr-azul-oscuro)',
      'border-radius: var(--radius)', 'font-weight: 700', 'cursor: pointer'],
    ['filter: brightness(1.05)', 'transform: translateY(-1px)'],
    ['content: ""', 'display: block', 'width: 64px', 'height: 4px', 'margin: 10px auto 0', 'border-radius: 4px',
      'background: var(--vdr-gradient)'],
  ]);
  assert.equal(fs.readFileSync(path.join(UI, 'accent.css'), 'utf8'),
    '/* Generado por configure \u2014 acento por-herramienta */\n:root { --vdr-accent: #8FBF3A; }\n');
});

// ---------------------------------------------------------------- document and style
test('document: head and body in order, texts as given', async () => {
  const s = await newServer();
  const p = await openPage(splashUrl(s));
  const doc = await p.page.evaluate(() => ({
    mode: document.compatMode,
    doctype: document.doctype && document.doctype.name,
    lang: document.documentElement.lang,
    head: [...document.head.children].map((e) => [e.tagName,
      e.getAttribute('charset') || e.getAttribute('name') || e.getAttribute('rel') || '',
      e.getAttribute('content') || e.getAttribute('href') || '', e.getAttribute('type') || ''].join('|')),
    title: document.title,
    body: [...document.body.children].map((e) => [e.tagName, e.id, e.className,
      e.tagName === 'SCRIPT' ? '' : e.textContent,
      [...e.children].map((c) => `${c.tagName}#${c.id}.${c.className}:${c.textContent}`).join()].join('|')),
    alt: document.getElementById('splash-art').alt,
    src: document.getElementById('splash-art').getAttribute('src'),
  }));
  assert.equal(doc.mode, 'CSS1Compat');
  assert.equal(doc.doctype, 'html');
  assert.equal(doc.lang, 'es');
  assert.equal(doc.title, 'Larkspur');
  assert.equal(doc.alt, 'Larkspur');
  assert.match(doc.src, /^load[1-4]\.png$/);
  assert.deepEqual(doc.head, [
    'META|UTF-8||', 'META|viewport|width=device-width, initial-scale=1.0|', 'TITLE|||',
    'LINK|icon|favicon.ico|image/x-icon', 'LINK|stylesheet|vdr-theme.css|', 'LINK|stylesheet|accent.css|', 'STYLE|||',
  ]);
  assert.deepEqual(doc.body, [
    'IMG|splash-art|splash-logo||', 'DIV||sub|Preparando el editor\u2026|',
    'DIV|track|track indeterminate||DIV#fill.fill:', 'DIV|pct|pct||', `DIV|status|status|${FIRST}|`,
    'DIV||foot|Tinmouth Works|', 'SCRIPT||||',
  ]);
  await closePage(p);
});

test('style: accent resolves to #8FBF3A, computed declarations, indeterminate bar', async () => {
  const s = await newServer();
  s.state.status = { json: { message: 'x', percent: -1 } };
  const p = await openPage(splashUrl(s));
  const look = () => p.page.evaluate(() => {
    const cs = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    const list = (sel, props) => props.map((k) => cs(sel, k)).join();
    const root = getComputedStyle(document.documentElement);
    return {
      vars: ['--vdr-accent', '--accent', '--vdr-dorado', '--vdr-rojo', '--radius'].map((v) => root.getPropertyValue(v).trim()),
      fillColour: cs('#fill', 'backgroundColor'), fillWidth: cs('#fill', 'width'), fillPos: cs('#fill', 'position'),
      anim: list('#fill', ['animationName', 'animationDuration', 'animationIterationCount', 'animationTimingFunction']),
      transition: cs('#fill', 'transition'),
      body: list('body', ['backgroundColor', 'color', 'display', 'flexDirection', 'alignItems', 'justifyContent', 'rowGap', 'paddingTop', 'textAlign', 'boxSizing']),
      track: list('#track', ['width', 'height', 'borderRadius', 'overflow', 'backgroundColor', 'position']),
      pct: list('#pct', ['color', 'fontWeight', 'fontSize', 'minHeight']),
      status: list('#status', ['color', 'fontSize', 'minHeight', 'maxWidth']),
      sub: list('.sub', ['color', 'fontSize', 'maxWidth']),
      foot: list('.foot', ['position', 'bottom', 'color', 'fontSize']),
      art: list('#splash-art', ['objectFit', 'display', 'borderRadius', 'height']),
    };
  });
  const a = await look();
  assert.deepEqual(a.vars, ['#8FBF3A', '#8FBF3A', '#00D53A', '#3A89DA', '10px']);
  assert.equal(a.fillColour, 'rgb(143, 191, 58)');
  assert.deepEqual([a.fillWidth, a.fillPos, a.anim], ['120px', 'absolute', 'slide,1.2s,infinite,ease-in-out']);
  assert.equal(a.body, 'rgb(111, 188, 232),rgb(22, 50, 74),flex,column,center,center,16px,24px,center,border-box');
  assert.equal(a.track, '300px,8px,8px,hidden,rgba(22, 50, 74, 0.15),relative');
  assert.equal(a.pct, 'rgb(62, 122, 18),700,13px,16px');
  assert.equal(a.status, 'rgb(22, 50, 74),13px,18px,460px');
  assert.equal(a.sub, 'rgb(26, 82, 112),14px,460px');
  assert.equal(a.foot, 'absolute,18px,rgb(26, 82, 112),11px');
  assert.equal(a.art, 'contain,block,28px,420px');

  // Determinate: the class goes, the script's width holds, and changes animate.
  s.state.status = { json: { message: 'x', percent: 30 } };
  await waitFor('determinate bar', async () => (await readPage(p.page)).pct === '30%');
  const b = await look();
  assert.equal(b.transition, 'width 0.4s');
  assert.equal(b.fillPos, 'static');
  await waitFor('fill at 90px', async () => (await look()).fillWidth === '90px', 2000);
  await closePage(p);

  // Without accent.css the theme's own green would show.
  const q = await openPage('about:blank');
  await q.page.route('**/accent.css', (r) => r.fulfill({ status: 404, body: '' }));
  await q.page.goto(splashUrl(s));
  const fallback = await q.page.evaluate(() => [
    getComputedStyle(document.documentElement).getPropertyValue('--vdr-accent').trim(),
    getComputedStyle(document.getElementById('fill')).backgroundColor]);
  assert.deepEqual(fallback, ['#00D53A', 'rgb(0, 213, 58)']);
  await closePage(q);
});

// ---------------------------------------------------------------- the backend's copy
test('looksTechnical: the seven wordings in any case, matched literally', async () => {
  const s = await newServer();
  const p = await openPage(splashUrl(s));
  const cases = [
    ['GET /api/x', true], ['get /', true], ['API/HEALTH caído', true], ['OS Error 111', true],
    ['connection failed', true], ['use entrar', true], ['C:\\x\\BACKEND.EXE', true], ['BUILD-BACKEND', true],
    ['GET/', false], ['backendXexe', false], ['os  error', false], ['Descargando modelo', false], ['', false],
  ];
  const got = await p.page.evaluate((c) => c.map(([t]) => looksTechnical(t)), cases);
  assert.deepEqual(got, cases.map(([, v]) => v));
  assert.deepEqual(await p.page.evaluate(() => [looksTechnical(null), looksTechnical(undefined), looksTechnical(0)]),
    [false, false, false]);
  await closePage(p);
});

test('backend copy: render table (message, percent, flags, keys)', async () => {
  const MARK = { message: 'marca', percent: 7 };
  const L = LOADING;
  // [name, record, status line, percentage, indeterminate, fill width]; each follows MARK.
  const rows = [
    ['empty message keeps the line, bar moves', { message: '', percent: 50 }, 'marca', '50%', false, '50%'],
    ['missing message keeps the line', { percent: 60 }, 'marca', '60%', false, '60%'],
    ['percent -1', { message: 'Buscando', percent: -1 }, 'Buscando', '', true, '7%'],
    ['percent 0', { message: 'a', percent: 0 }, 'a', '0%', false, '0%'],
    ['percent 100', { message: 'b', percent: 100 }, 'b', '100%', false, '100%'],
    ['percent as text', { message: 'c', percent: '50' }, 'c', '', true, '7%'],
    ['percent missing', { message: 'd' }, 'd', '', true, '7%'],
    ['OS Error in message', { message: 'fallo: OS Error 10061', percent: 5 }, L, '5%', false, '5%'],
    ['GET / in message', { message: 'GET /api/health 500', percent: 5 }, L, '5%', false, '5%'],
    ['technical backendError, plain message', { message: 'Todo bien', percent: 5, backendError: 'no está backend.EXE' }, L, '5%', false, '5%'],
    ['backend_error read when backendError absent', { message: 'Todo bien', percent: 5, backend_error: 'Connection Failed' }, L, '5%', false, '5%'],
    ['backend_error read when backendError null', { message: 'Todo bien', percent: 5, backendError: null, backend_error: 'use entrar' }, L, '5%', false, '5%'],
    ['backendError wins over backend_error', { message: 'Todo bien', percent: 5, backendError: 'sin detalle', backend_error: 'os error' }, 'Todo bien', '5%', false, '5%'],
    ['backendError never shown', { message: '', percent: 5, backendError: 'detalle interno' }, 'marca', '5%', false, '5%'],
    ['markup shown as text', { message: '<b>negrita</b>', percent: 5 }, '<b>negrita</b>', '5%', false, '5%'],
    ['ollamaDone without canContinue', { message: 'Listo', percent: 80, ollamaDone: true, canContinue: false }, L, '', true, '7%'],
    ['snake_case flags', { message: 'Listo', percent: 80, ollama_done: true, can_continue: false }, L, '', true, '7%'],
    ['number and text flags', { message: 'Listo', percent: 80, ollamaDone: 1, canContinue: '' }, L, '', true, '7%'],
    ['first key wins even when false', { message: 'Listo', percent: 80, ollamaDone: true, canContinue: false, can_continue: true }, L, '', true, '7%'],
    ['ollamaDone false beats ollama_done', { message: 'Listo', percent: 80, ollamaDone: false, ollama_done: true }, 'Listo', '80%', false, '80%'],
    ['ollamaDone null reads ollama_done', { message: 'Listo', percent: 80, ollamaDone: null, ollama_done: 'sí' }, L, '', true, '7%'],
  ];
  // A few pages at a time: each must poll on its 400 ms clock, which a crowd of
  // pages starting at once on a loaded machine can hold back for seconds.
  const results = await mapLimited(rows, 6, async ([name, record]) => {
    const s = await newServer();
    let n = 0;
    s.state.status = () => ({ json: n++ < 2 ? MARK : record });
    const p = await openPage(splashUrl(s), [[countFetches]]);
    await waitFor(`${name}: polls`, async () => (await fetches(p.page, '/api/desktop-status')).handled >= 5, 15000);
    const got = await readPage(p.page);
    got.bold = await p.page.evaluate(() => document.querySelectorAll('b').length);
    got.secret = await p.page.evaluate(() => document.body.innerText.includes('detalle interno'));
    got.health = s.count('/api/health');
    await closePage(p);
    return got;
  });
  rows.forEach(([name, , status, pct, indeterminate, width], i) => {
    assert.deepEqual(results[i], { status, pct, indeterminate, width, bold: 0, secret: false, health: 0 }, name);
  });
});

test('backend copy: polls every 400 ms, cache bypassed; error status with JSON rendered, other bodies ignored', async () => {
  const s = await newServer();
  s.state.status = { code: 500, json: { message: 'Con error', percent: 30 } };
  const p = await openPage(splashUrl(s), [[countFetches]], { fakeClock: true });
  await waitFor('error status rendered', async () => (await readPage(p.page)).status === 'Con error');
  const t0 = Date.now();
  // One poll at load, then one every 400 ms: the fifth after it comes at 2 s, not before.
  await p.page.clock.runFor(1999);
  assert.equal((await fetches(p.page, '/api/desktop-status')).started, 5);
  await p.page.clock.runFor(1);
  assert.equal((await fetches(p.page, '/api/desktop-status')).started, 6);
  // Each poll reaches the server despite max-age.
  await waitFor('five polls in 2 s', () => s.count('/api/desktop-status', t0) >= 5);
  for (const r of s.state.requests.filter((q) => q.path === '/api/desktop-status')) {
    assert.equal(r.headers.pragma, 'no-cache', 'each poll bypasses the cache');
  }
  for (const bad of [{ code: 200, body: '<html>no es json' }, { code: 503, body: 'Service Unavailable' }, { destroy: true }]) {
    s.state.status = bad;
    const { handled } = await fetches(p.page, '/api/desktop-status');
    await p.page.clock.runFor(800);
    await waitFor('two ignored polls', async () => (await fetches(p.page, '/api/desktop-status')).handled >= handled + 2);
    assert.deepEqual(await readPage(p.page), { status: 'Con error', pct: '30%', indeterminate: false, width: '30%' },
      JSON.stringify(bad));
  }
  await closePage(p);
});

test('backend copy: a failed health check keeps the page and retries with each poll', async () => {
  for (const failure of [{ code: 503 }, { code: 404 }, { destroy: true }]) {
    const s = await newServer();
    s.state.status = { json: { message: '', percent: 100, ollamaDone: true, canContinue: true } };
    s.state.health = [failure];
    const p = await openPage(splashUrl(s), [], { fakeClock: true });
    // One attempt after the poll at load, one after each of the next two polls.
    await waitFor('the first health attempt', () => s.count('/api/health') >= 1);
    await p.page.clock.runFor(800);
    await waitFor('three health attempts', () => s.count('/api/health') >= 3);
    assert.equal((await readPage(p.page)).status, LOADING, JSON.stringify(failure));
    assert.equal(new URL(p.page.url()).pathname, '/__splash/');
    assert.equal(await p.page.evaluate(() => navigated), false);
    for (const r of s.state.requests.filter((q) => q.path === '/api/health')) assert.equal(r.headers.pragma, 'no-cache');
    await closePage(p);
  }
});

test('backend copy: health 503 then 204 enters "/" without a history entry', async () => {
  const s = await newServer();
  s.state.status = { json: { message: '', percent: 100, ollamaDone: true, canContinue: true } };
  let release;
  const gate = new Promise((r) => { release = r; });
  s.state.health = [{ code: 503 }, async () => { await gate; return { code: 204 }; }];
  const p = await openPage(splashUrl(s));
  const entries = await p.page.evaluate(() => history.length);
  await waitFor('second health request under way', () => s.count('/api/health') >= 2);
  // The 503 answer shows the loading text.
  await waitFor('the loading text', async () => (await readPage(p.page)).status === LOADING);
  assert.equal(await p.page.evaluate(() => navigated), false, 'navigated stays clear while health is asked');
  release();
  await waitFor('the editor', async () => p.page.url() === `http://127.0.0.1:${s.port}/`
    && (await p.page.title().catch(() => '')) === 'editor', 6000);
  assert.equal(await p.page.evaluate(() => history.length), entries, 'location replaced');
  await p.page.goBack().catch(() => null);
  assert.ok(!p.page.url().includes('/__splash'), `going back does not return to the loading page (${p.page.url()})`);
  await closePage(p);
});

test('backend copy: no request once navigated, however many polls come due', async () => {
  const s = await newServer();
  s.state.status = { json: { message: '', percent: 100, ollamaDone: true, canContinue: true } };
  let release;
  const gate = new Promise((r) => { release = r; });
  s.state.health = [async () => { await gate; return { code: 204 }; }];
  // "/" answers 204 No Content: the browser drops that navigation and the
  // page stays, navigated, with its timers, which the test then runs.
  s.state.editor = { code: 204 };
  const p = await openPage(splashUrl(s), [], { fakeClock: true });
  // Released once the page has loaded, so that the navigation cannot cut its load short.
  release();
  await waitFor('the request for "/"', () => s.count('/') >= 1);
  await waitFor('the page still there, navigated', () => p.page.evaluate(() => navigated).catch(() => false));
  const asked = s.state.requests.length;
  await p.page.clock.runFor(2000); // five polls of 400 ms
  assert.deepEqual(s.state.requests.slice(asked).map((r) => r.path), [], 'no request once navigated');
  assert.equal(new URL(p.page.url()).pathname, '/__splash/');
  await closePage(p);
});

test('page address decides the copy; the backend copy never touches the bridge', async () => {
  const s = await newServer();
  const table = [
    ['http://localhost:PORT/__splash/', false],
    ['http://localhost:PORT/index.html', false],
    ['http://127.0.0.1:PORT/index.html', false],
    ['http://127.0.0.1:PORT/__splashx/index.html', false],
    ['http://127.0.0.1:PORT/__splash', true],
    ['http://127.0.0.1:PORT/__splash/', true],
    ['http://127.0.0.1:PORT/__splash/mas/abajo/', true],
  ];
  for (const [u, backend] of table) {
    s.reset();
    s.state.status = { json: { message: 'por http', percent: 10 } };
    const p = await openPage(u.replace('PORT', s.port),
      [[countFetches], [bridgeStandIn, { present: true, status: { message: 'por puente', percent: 20 } }]],
      { fakeClock: true });
    await waitFor('a status shown', async () => (await readPage(p.page)).status !== FIRST);
    await waitFor('the artwork loaded', () => p.page.evaluate(() => document.getElementById('splash-art').complete));
    await p.page.clock.runFor(600); // the polls and bridge attempts of either copy
    const got = {
      http: (await fetches(p.page, '/api/desktop-status')).started > 0,
      bridge: (await p.page.evaluate(() => window.__ctl.lookups.length)) > 0,
      status: (await readPage(p.page)).status,
      art: await p.page.evaluate(() => document.getElementById('splash-art').naturalWidth),
    };
    assert.deepEqual(got, { http: backend, bridge: !backend, status: backend ? 'por http' : 'por puente', art: 800 }, u);
    await closePage(p);
  }
});

// ---------------------------------------------------------------- the embedded copy
test('embedded copy: without a bridge, 52 attempts 100 ms apart (5.1 s), then nothing', async () => {
  const s = await newServer();
  const p = await openPage(embeddedUrl(s), [[bridgeStandIn, { present: false }]], { fakeClock: true });
  await p.page.clock.runFor(6500);
  const at = await p.page.evaluate(() => window.__ctl.lookups);
  assert.equal(at.length, 52);
  assert.deepEqual(at.map((t) => t - at[0]), Array.from({ length: 52 }, (_, i) => i * 100));
  assert.deepEqual(await readPage(p.page), { status: FIRST, pct: '', indeterminate: true, width: '' });
  assert.equal(s.state.requests.filter((r) => r.path.startsWith('/api/')).length, 0);
  await closePage(p);
});

test('embedded copy: a late bridge is found, polled every 2 s, and its events rendered', async () => {
  const s = await newServer();
  const p = await openPage(embeddedUrl(s),
    [[bridgeStandIn, { present: false, appearAfterMs: 700, status: { message: 'Buscando el motor', percent: -1 } }]],
    { fakeClock: true });
  await p.page.clock.runFor(1000);
  await waitFor('first poll', async () => (await readPage(p.page)).status === 'Buscando el motor');
  const t0 = await p.page.evaluate(() => window.__ctl.invokes[0].at);
  assert.deepEqual(await p.page.evaluate(() => window.__ctl.listeners.map((l) => l.name)), ['status']);
  await p.page.evaluate(() => window.__ctl.emit({ message: 'Descargando', percent: 42 }));
  assert.deepEqual(await readPage(p.page), { status: 'Descargando', pct: '42%', indeterminate: false, width: '42%' });
  await p.page.evaluate(() => { window.__ctl.emit(null); window.__ctl.emit({ message: '', percent: 43, backendError: 'x' }); });
  assert.deepEqual(await readPage(p.page), { status: 'Descargando', pct: '43%', indeterminate: false, width: '43%' });
  await p.page.clock.runFor(4300);
  const polls = await p.page.evaluate((t) => window.__ctl.invokes.filter((i) => i.name === 'current_status').map((i) => i.at - t), t0);
  assert.deepEqual(polls, [0, 2000, 4000], 'the poll when found, then one every 2 s');
  assert.deepEqual(await p.page.evaluate(() => window.__ctl.invokes[0].args), {});
  assert.equal((await readPage(p.page)).status, 'Buscando el motor', 'each poll renders');
  const lookups = await p.page.evaluate(() => window.__ctl.lookups.length);
  assert.ok(lookups <= 14, `the wait stopped once found (${lookups} lookups)`);
  await closePage(p);
});

test('embedded copy: entering, a rejected navigate_to_backend, and no poll once navigated', async () => {
  const s = await newServer();
  const ready = { message: 'Listo', percent: 100, ollamaDone: true, canContinue: true };
  const p = await openPage(embeddedUrl(s), [[bridgeStandIn, { present: true, status: ready, navigate: 'reject' }]],
    { fakeClock: true });
  await waitFor('a rejected attempt', async () => (await countInvokes(p.page, 'navigate_to_backend')) >= 1);
  await waitFor('the loading text after the refusal', async () => (await readPage(p.page)).status === LOADING);
  assert.equal(await p.page.evaluate(() => navigated), false);
  // The next poll, 2 s later, tries again.
  await p.page.clock.runFor(1999);
  assert.equal(await countInvokes(p.page, 'navigate_to_backend'), 1);
  await p.page.clock.runFor(1);
  await waitFor('a second attempt', async () => (await countInvokes(p.page, 'navigate_to_backend')) >= 2);

  // A bridge without core at that moment: back to loading, nothing called.
  const calls = await countInvokes(p.page, 'navigate_to_backend');
  await p.page.evaluate(() => {
    window.__ctl.saved = window.__ctl.bridge.core;
    delete window.__ctl.bridge.core;
    window.__ctl.emit({ message: 'x', percent: 1, ollamaDone: true, canContinue: true });
  });
  assert.equal((await readPage(p.page)).status, LOADING);
  assert.equal(await p.page.evaluate(() => navigated), false);
  assert.equal(await countInvokes(p.page, 'navigate_to_backend'), calls);

  // The launcher accepts; the window is about to be moved.
  await p.page.evaluate(() => {
    window.__ctl.bridge.core = window.__ctl.saved;
    window.__ctl.navigate = 'pending';
    window.__ctl.emit({ message: 'x', percent: 1, ollamaDone: true, canContinue: true });
  });
  assert.equal((await readPage(p.page)).status, OPENING);
  assert.equal(await p.page.evaluate(() => navigated), true);
  const before = await p.page.evaluate(() => window.__ctl.invokes.length);
  await p.page.clock.runFor(4200);
  assert.equal(await p.page.evaluate(() => window.__ctl.invokes.length), before, 'no command once navigated');
  // Events still render, without a second navigate_to_backend.
  await p.page.evaluate(() => window.__ctl.emit({ message: 'Otra cosa', percent: 55, ollamaDone: true, canContinue: true }));
  assert.deepEqual(await readPage(p.page), { status: 'Otra cosa', pct: '55%', indeterminate: false, width: '55%' });
  assert.equal(await p.page.evaluate(() => window.__ctl.invokes.length), before);
  await closePage(p);
});

// ---------------------------------------------------------------- frame choice
test('frame choice: stored index, random pick and wrap', async () => {
  const s = await newServer();
  // [stored entry (null: none), random pick, frame shown, entry afterwards]
  const table = [
    [null, 0, 'load1.png', '1'], [null, 3, 'load3.png', '3'], ['', 0, 'load1.png', '1'],
    ['4', 4, 'load0.png', '0'], ['2', 2, 'load3.png', '3'], ['2', 1, 'load1.png', '1'],
    ['abc', 0, 'load0.png', '0'], ['abc', 4, 'load4.png', '4'],
  ];
  const got = await Promise.all(table.map(async ([stored, k]) => {
    const inits = [[fixRandom, k]];
    if (stored !== null) inits.push([seedFrame, stored]);
    const p = await openPage(embeddedUrl(s), inits);
    const r = await p.page.evaluate(() => [document.getElementById('splash-art').getAttribute('src'),
      localStorage.getItem('larkspur-splash-frame')]);
    await closePage(p);
    return r;
  }));
  assert.deepEqual(got, table.map(([, , src, entry]) => [src, entry]));
});

test('frame choice: first loads never show load0.png; reloads never repeat a frame', async () => {
  const s = await newServer();
  const p = await openPage(embeddedUrl(s));
  const seen = [];
  for (let i = 0; i < 12; i++) {
    if (i) await p.page.reload();
    seen.push(await p.page.evaluate(() => document.getElementById('splash-art').getAttribute('src')));
  }
  await closePage(p);
  assert.notEqual(seen[0], 'load0.png');
  for (let i = 1; i < seen.length; i++) assert.notEqual(seen[i], seen[i - 1], `reload ${i}: ${seen}`);
  const firsts = await Promise.all(Array.from({ length: 10 }, async () => {
    const q = await openPage(embeddedUrl(s));
    const src = await q.page.evaluate(() => document.getElementById('splash-art').getAttribute('src'));
    await closePage(q);
    return src;
  }));
  assert.ok(!firsts.includes('load0.png'), `first loads: ${firsts}`);
});

test('frame choice: refused storage still shows a frame and the status', async () => {
  const s = await newServer();
  s.state.status = { json: { message: 'Sin almacenamiento', percent: 12 } };
  const p = await openPage(splashUrl(s), [[refuseStorage], [fixRandom, 0]]);
  await waitFor('status', async () => (await readPage(p.page)).status === 'Sin almacenamiento');
  assert.equal(await p.page.evaluate(() => document.getElementById('splash-art').getAttribute('src')), 'load1.png');
  await closePage(p);
});

// ---------------------------------------------------------------- screenshot
test('screenshot: artwork, bar and texts are painted', async () => {
  const s = await newServer();
  s.state.status = { json: { message: 'Descargando el modelo', percent: 50 } };
  const p = await openPage(splashUrl(s), [[fixRandom, 2]]);
  await waitFor('rendered', async () => (await readPage(p.page)).pct === '50%');
  await p.page.waitForFunction(() => {
    const art = document.getElementById('splash-art');
    return art.complete && art.naturalWidth > 0;
  });
  // The width transition, which the page's timers do not drive.
  await waitFor('the fill at half the track', () => p.page.evaluate(() => getComputedStyle(document.getElementById('fill')).width === '150px'));
  const box = await p.page.evaluate(() => Object.fromEntries(['#splash-art', '#track', '#status', '#pct', '.sub', '.foot']
    .map((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return [sel, [r.left, r.top, r.width, r.height].map(Math.round)];
    })));
  const shot = png.decode(await p.page.screenshot());
  await closePage(p);

  const near = (px, rgb, tol) => Math.abs(px[0] - rgb[0]) + Math.abs(px[1] - rgb[1]) + Math.abs(px[2] - rgb[2]) <= tol;
  const GROUND = [0x6f, 0xbc, 0xe8];
  const share = ([x, y, w, h], pred) => {
    let n = 0;
    for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) if (pred(shot.pixel(i, j))) n++;
    return n / (w * h);
  };
  for (const [x, y] of [[2, 2], [shot.width - 3, 2], [2, shot.height - 3]]) {
    assert.ok(near(shot.pixel(x, y), GROUND, 3), `page ground at ${x},${y}: ${shot.pixel(x, y)}`);
  }
  const art = box['#splash-art'];
  assert.ok(art[2] > 300 && art[3] > 300, `artwork box ${art}`);
  const inner = [art[0] + 30, art[1] + 30, art[2] - 60, art[3] - 60];
  assert.ok(share(inner, (px) => !near(px, GROUND, 30)) > 0.1, 'the character is painted');
  assert.ok(share(inner, (px) => near(px, GROUND, 12)) > 0.3, 'on the light-blue ground');
  const [tx, ty, tw, th] = box['#track'];
  const mid = ty + Math.floor(th / 2);
  assert.ok(share([tx + 5, mid, Math.floor(tw * 0.45) - 5, 1], (px) => near(px, [0x8f, 0xbf, 0x3a], 12)) > 0.9,
    'the filled half in the accent colour');
  assert.ok(share([tx + Math.ceil(tw * 0.55), mid, Math.floor(tw * 0.4), 1], (px) => near(px, [98, 167, 208], 12)) > 0.9,
    'the empty half in the track colour');
  const dark = (px) => px[0] + px[1] + px[2] < 330;
  for (const sel of ['#status', '.sub', '.foot']) assert.ok(share(box[sel], dark) > 0.01, `text painted in ${sel}`);
  assert.ok(share(box['#pct'], (px) => px[1] > px[0] + 20 && px[2] < 150) > 0.01, 'the green percentage');
});

// ---------------------------------------------------------------- run
// Chromium and the servers here stay on loopback only inside the private
// network namespace of scripts/netns-run.sh: outside it, refuse.
function outsidePrivateNetwork() {
  if (process.env.LARKSPUR_PRIVATE_NETNS !== '1') return 'LARKSPUR_PRIVATE_NETNS is not 1';
  const others = Object.keys(os.networkInterfaces()).filter((name) => name !== 'lo');
  return others.length ? `interfaces besides loopback: ${others.join(', ')}` : null;
}

async function main() {
  const outside = outsidePrivateNetwork();
  if (outside) {
    console.error(`run.mjs: refused outside a private network namespace (${outside}); run it as scripts/netns-run.sh node tests/ui/run.mjs`);
    process.exitCode = 2;
    return;
  }
  const only = process.argv[2];
  const chosen = tests.filter((t) => !only || t.name.includes(only));
  if (chosen.length === 0) {
    console.error(`run.mjs: no test name holds "${only}"`);
    process.exitCode = 1;
    return;
  }
  // playwright gives the browser a fresh, empty profile (--user-data-dir) of its own.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  let passed = 0;
  let failed = 0;
  for (const t of chosen) {
    const started = Date.now();
    let timer;
    try {
      await Promise.race([t.fn(), new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('test timed out')), 60000); })]);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String((e && e.stack) || e).split('\n').slice(0, 8).join('\n     ')}`);
    } finally {
      clearTimeout(timer);
    }
    for (const ctx of browser.contexts()) await ctx.close().catch(() => {});
    await Promise.all(servers.splice(0).map((s) => s.close()));
  }
  await browser.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

await main();
