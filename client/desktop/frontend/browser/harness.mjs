// What the browser tests share: a static server for the built page, Debian's Chromium driven by
// playwright-core, and a scripted host placed in the page as the global `kestrove`.

import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, sep } from 'node:path';
import { chromium } from 'playwright-core';

export const DIST = process.env.KN_FRONTEND_DIST ?? new URL('../dist', import.meta.url).pathname;
export const OUTPUT = process.env.KN_TEST_OUTPUT ?? new URL('../../../../build/test-output/frontend', import.meta.url).pathname;
export const CHROMIUM = process.env.KN_CHROMIUM ?? '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves the built tree the way the desktop program's asset handler does: "/" is index.html,
// text types carry their character set, and the hardening headers are on every answer.
export function serve(root = DIST) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = normalize(join(root, path === '/' ? 'index.html' : decodeURIComponent(path)));
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    if (!file.startsWith(root + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end('Not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function launch() {
  if (!statSync(CHROMIUM, { throwIfNoEntry: false })) {
    throw new Error(`${CHROMIUM} is missing: run scripts/setup`);
  }
  // Root (as in CI) cannot use Chromium's sandbox.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
}

export function outputPath(name) {
  mkdirSync(OUTPUT, { recursive: true });
  return join(OUTPUT, name);
}

// The scripted host, run in the page before its own script. Commands are answered with the
// current view unless the test scripted something else for their type:
//   fail[type] = code      answer ok false with that code
//   reject[type] = true    reject the promise (host unreachable)
//   hold[type] = true      keep the promise until release(type, result) or drop(type)
// Every command is recorded in sent; push(view) publishes a state.
function scriptedHost(initial) {
  const kn = {
    view: initial,
    sent: [],
    fail: {},
    reject: {},
    hold: {},
    held: [],
    listeners: new Set(),
    answeredAt: null,
    push(view) {
      kn.view = view;
      for (const l of [...kn.listeners]) l(view);
    },
    release(type, result) {
      const i = kn.held.findIndex((h) => h.type === type);
      const [h] = kn.held.splice(i, 1);
      h.resolve(result ?? { ok: true, state: kn.view });
    },
    drop(type) {
      const i = kn.held.findIndex((h) => h.type === type);
      const [h] = kn.held.splice(i, 1);
      h.reject(new Error('unreachable'));
    },
  };
  window.__kn = kn;
  window.kestrove = {
    command(command) {
      kn.sent.push(JSON.parse(JSON.stringify(command)));
      return new Promise((resolve, reject) => {
        const type = command.type;
        if (kn.hold[type]) {
          kn.held.push({ type, resolve, reject });
          return;
        }
        if (kn.reject[type]) {
          reject(new Error('unreachable'));
          return;
        }
        if (type === 'state' && kn.answeredAt === null) kn.answeredAt = performance.now();
        const code = kn.fail[type];
        resolve(code ? { ok: false, state: { ...kn.view, error: code }, error: code } : { ok: true, state: kn.view });
      });
    },
    subscribe(listener) {
      kn.listeners.add(listener);
      return () => kn.listeners.delete(listener);
    },
  };
  // When the home screen first appears, for the render figures.
  const seen = new MutationObserver(() => {
    if (kn.homeAt === undefined && document.querySelector('.home')) {
      kn.homeAt = performance.now();
      seen.disconnect();
    }
  });
  document.addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true, subtree: true }));
  // Policy violations and outside requests are collected for the security checks.
  kn.violations = [];
  document.addEventListener('securitypolicyviolation', (e) => kn.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

// A page of its own with the scripted host (or none), collecting every request it makes.
export async function openPage(browser, origin, { view, script = {}, host = true, colorScheme = 'light', viewport = { width: 420, height: 720 } } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (host) {
    await page.addInitScript(scriptedHost, view);
    if (Object.keys(script).length > 0) {
      await page.addInitScript((s) => Object.assign(window.__kn, s), script);
    }
  }
  await page.goto(origin + '/');
  return { page, context, requests, errors, close: () => context.close() };
}

export const sent = (page) => page.evaluate(() => window.__kn.sent);
export const lastSent = async (page) => (await sent(page)).at(-1);
