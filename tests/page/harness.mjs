// Opens the real launcher page (the real launcher.js and the real bridge
// script) in headless Chromium. The native side is a scripted transport in
// the page that records every command call; the page's clock is fake.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const UI = join(root, 'ui');
const BRIDGE = readFileSync(join(root, 'shell', 'scripts', 'bridge.js'), 'utf8');
export const ORIGIN = 'http://launcher.test';
export const T0 = 1000;  // the page's clock when the script loads

const TYPES = { html: 'text/html; charset=utf-8', css: 'text/css', js: 'text/javascript', png: 'image/png' };

// Runs in the page before anything else: the message channel the bridge
// posts to, answering from rules the test sets.
function transport() {
  const t = { calls: [], rules: {}, pending: [], console: [] };
  window.__t = t;
  const answer = (rule) => (rule && 'err' in rule ? { err: rule.err } : { ok: rule ? rule.ok : null });
  t.postMessage = (text) => {
    const msg = JSON.parse(text);
    t.calls.push({ cmd: msg.cmd, args: msg.args, at: Date.now() });
    if (msg.cmd === 'event:listen') return Promise.resolve(JSON.stringify({ ok: t.calls.length }));
    let rule = t.rules[msg.cmd];
    if (Array.isArray(rule)) rule = rule.length > 1 ? rule.shift() : rule[0];
    if (rule === 'defer' || rule === undefined) {
      return new Promise((resolve) => t.pending.push({ cmd: msg.cmd, resolve: (r) => resolve(JSON.stringify(answer(r))) }));
    }
    return Promise.resolve(JSON.stringify(answer(rule)));
  };
  // Answers the oldest waiting calls of a command.
  t.settle = (cmd, rule, count = Infinity) => {
    let n = 0;
    for (const p of [...t.pending]) {
      if (p.cmd !== cmd || n >= count) continue;
      t.pending.splice(t.pending.indexOf(p), 1);
      p.resolve(rule);
      n++;
    }
    return n;
  };
  window.webkit = { messageHandlers: { lumevra: { postMessage: (m) => t.postMessage(m) } } };
  for (const level of ['log', 'warn', 'error']) {
    const orig = console[level].bind(console);
    console[level] = (...args) => {
      t.console.push([level, args.map((a) => (a && a.message ? a.message : String(a))).join(' ')]);
      orig(...args);
    };
  }
  // Every hint text the rows show, in order.
  t.hints = [];
  document.addEventListener('DOMContentLoaded', () => {
    for (const id of ['hint-backend', 'hint-configs']) {
      const el = document.getElementById(id);
      if (!el) continue;
      // Each text set replaces the text node, so every value shows up in the records.
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) t.hints.push([id, n.textContent]);
      }).observe(el, { childList: true });
    }
  });
  t.loads = Number(sessionStorage.getItem('loads') || 0) + 1;
  sessionStorage.setItem('loads', String(t.loads));
  t.dialogs = [];
  window.alert = (m) => t.dialogs.push(['alert', String(m)]);
  window.confirm = (m) => {
    t.dialogs.push(['confirm', String(m)]);
    return t.confirmAnswer !== false;
  };
}

// A scripted update service on the bridge, after the bridge is in place.
function updater(spec) {
  if (!spec) return;
  const t = window.__t;
  t.updates = { checks: 0, installs: 0 };
  window.__LUMEVRA__.updater = {
    check() {
      t.updates.checks++;
      if (spec.check === 'fail') return Promise.reject(new Error('manifest unreachable'));
      if (spec.check === 'hang') return new Promise((resolve) => { t.lateCheck = resolve; });
      if (spec.check === 'none') return Promise.resolve(null);
      return Promise.resolve({
        version: spec.version,
        notes: spec.notes ?? '',
        downloadAndInstall(onEvent) {
          t.updates.installs++;
          for (const ev of spec.events ?? []) if (onEvent) onEvent(ev);
          if (spec.install === 'fail') return Promise.reject(new Error('signature mismatch'));
          return Promise.resolve();
        },
      });
    },
  };
  if (spec.relaunch) {
    window.__LUMEVRA__.process = {
      relaunch() { t.relaunched = (t.relaunched || 0) + 1; return new Promise(() => {}); },
    };
  }
}

let browser;
export async function launch() {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  return browser;
}
export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
}

// Opens the launcher with the given command rules, local storage and updater.
export async function openLauncher({ rules = {}, storage = {}, update = null } = {}) {
  const b = await launch();
  const context = await b.newContext();
  const page = await context.newPage();
  const visits = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) {
      const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      try {
        const body = readFileSync(join(UI, name));
        return route.fulfill({ body, contentType: TYPES[name.split('.').pop()] });
      } catch {
        return route.fulfill({ status: 404, body: '' });
      }
    }
    // The page is leaving: note where to, and answer 204 so the navigation
    // never commits and the page stays with its state intact.
    visits.push(url.href);
    return route.fulfill({ status: 204, body: '' });
  });
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(T0);
  await page.addInitScript(transport);
  await page.addInitScript(BRIDGE);
  await page.addInitScript(updater, update);
  await page.addInitScript(
    ([s, r]) => {
      if (location.origin !== 'http://launcher.test') return;
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }
      Object.assign(window.__t.rules, { get_user_config: { ok: {} } }, r);
    },
    [storage, rules],
  );
  await page.goto(ORIGIN + '/index.html');
  const api = {
    page,
    context,
    visits,
    // Advances the fake clock, firing due timers.
    run: (ms) => page.clock.runFor(ms),
    calls: (cmd) => page.evaluate((c) => window.__t.calls.filter((x) => !c || x.cmd === c), cmd),
    settle: (cmd, rule, count) => page.evaluate(([c, r, n]) => window.__t.settle(c, r, n ?? Infinity), [cmd, rule, count]),
    setRule: (cmd, rule) => page.evaluate(([c, r]) => { window.__t.rules[c] = r; }, [cmd, rule]),
    text: (id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id),
    hidden: (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id),
    dot: (id) => page.evaluate((i) => [...document.querySelector('#' + i + ' .dot').classList].filter((c) => c !== 'dot'), id),
    console: () => page.evaluate(() => window.__t.console),
    dialogs: () => page.evaluate(() => window.__t.dialogs),
    hints: (id) => page.evaluate((i) => window.__t.hints.filter(([h]) => h === i).map(([, v]) => v), id),
    key: (k) => page.keyboard.press(k),
    click: (id) => page.evaluate((i) => document.getElementById(i).click(), id),
    state: () => page.evaluate(() => ({ href: location.href, updates: window.__t.updates, relaunched: window.__t.relaunched })),
    close: () => context.close(),
    // Waits (in real time) for the page to have tried to leave.
    left: async () => {
      for (let i = 0; i < 100 && visits.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      return [...visits];
    },
  };
  return api;
}

export const status = (over = {}) => ({
  backend: true, has_configs: false, cloud: true, target_url: 'http://127.0.0.1:5679/',
  zelvor_home: '/srv/home', mode: 'BundledNode', ...over,
});
export const DOWN = status({ backend: false });
export const UP = status();
