// The bridge's updater and relaunch as the launcher page uses them: the real
// bridge, process and updater scripts in headless Chromium, over a scripted
// transport standing in for the window shell.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, closeBrowser } from './harness.mjs';

after(closeBrowser);
const scripts = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'shell', 'scripts');
const read = (name) => readFileSync(join(scripts, name), 'utf8');
const ORIGIN = 'http://bridge.test';

// Records every call; answers from `rules`, or keeps the call waiting.
function transport() {
  const t = { calls: [], rules: {}, pending: [] };
  window.__t = t;
  window.webkit = {
    messageHandlers: {
      lumevra: {
        postMessage(text) {
          const msg = JSON.parse(text);
          t.calls.push(msg);
          const rule = t.rules[msg.cmd];
          if (rule === undefined) return new Promise((resolve) => t.pending.push({ msg, resolve }));
          return Promise.resolve(JSON.stringify(rule));
        },
      },
    },
  };
  // Answers the oldest waiting call of a command.
  t.answer = (cmd, reply) => {
    const i = t.pending.findIndex((p) => p.msg.cmd === cmd);
    if (i < 0) return false;
    const [p] = t.pending.splice(i, 1);
    p.resolve(JSON.stringify(reply));
    return true;
  };
}

async function open(rules = {}) {
  const b = await launch();
  const context = await b.newContext();
  const page = await context.newPage();
  await context.route(ORIGIN + '/**', (route) => route.fulfill({ body: '<!doctype html><title>t</title>', contentType: 'text/html' }));
  await page.addInitScript(transport);
  for (const name of ['bridge.js', 'process.js', 'updater.js']) await page.addInitScript(read(name));
  await page.addInitScript((r) => Object.assign(window.__t.rules, r), rules);
  await page.goto(ORIGIN + '/');
  return { page, close: () => context.close(), calls: () => page.evaluate(() => window.__t.calls) };
}

const META = { rid: 7, version: '0.9.39', currentVersion: '0.9.38', notes: '修复', date: '2026-12-20T08:00:00Z' };

test('check answers null when there is no update, called unbound as the page does', async () => {
  const p = await open({ 'updater:check': { ok: null } });
  const r = await p.page.evaluate(async () => {
    const check = window.__LUMEVRA__.updater.check;
    return check();
  });
  assert.equal(r, null);
  assert.deepEqual(await p.calls(), [{ cmd: 'updater:check', args: {} }]);
  await p.close();
});

test('a found update carries its version and notes', async () => {
  const p = await open({ 'updater:check': { ok: META } });
  const r = await p.page.evaluate(async () => {
    const u = await window.__LUMEVRA__.updater.check();
    return { version: u.version, notes: u.notes, current: u.currentVersion, date: u.date,
      ops: [typeof u.downloadAndInstall, typeof u.download, typeof u.install] };
  });
  assert.deepEqual(r, { version: '0.9.39', notes: '修复', current: '0.9.38', date: '2026-12-20T08:00:00Z',
    ops: ['function', 'function', 'function'] });
  await p.close();
});

test('progress reaches the handler while the download runs, then its channel closes', async () => {
  const p = await open({ 'updater:check': { ok: META } });
  await p.page.evaluate(async () => {
    const u = await window.__LUMEVRA__.updater.check();
    window.__seen = [];
    window.__done = u.downloadAndInstall((e) => window.__seen.push(e)).then(() => 'resolved');
  });
  const calls = await p.calls();
  const call = calls.find((c) => c.cmd === 'updater:download_and_install');
  assert.equal(call.args.rid, 7);
  assert.ok(Number.isInteger(call.args.channel) && call.args.channel > 0);
  // The shell sends events before it answers; the page sees each at once.
  const seen = await p.page.evaluate((ch) => {
    const b = window.__LUMEVRA__;
    b.__channel(ch, { event: 'Started', data: { contentLength: 100 } });
    b.__channel(ch, { event: 'Progress', data: { chunkLength: 40 } });
    const mid = window.__seen.length;
    b.__channel(ch, { event: 'Progress', data: { chunkLength: 60 } });
    b.__channel(ch, { event: 'Finished' });
    return { mid, all: window.__seen };
  }, call.args.channel);
  assert.equal(seen.mid, 2);
  assert.deepEqual(seen.all.map((e) => e.event), ['Started', 'Progress', 'Progress', 'Finished']);
  await p.page.evaluate(() => window.__t.answer('updater:download_and_install', { ok: null }));
  assert.equal(await p.page.evaluate(() => window.__done), 'resolved');
  const late = await p.page.evaluate((ch) => {
    window.__LUMEVRA__.__channel(ch, { event: 'Progress', data: { chunkLength: 1 } });
    return window.__seen.length;
  }, call.args.channel);
  assert.equal(late, 4);
  await p.close();
});

test('a failed install rejects with the shell text and closes its channel', async () => {
  const p = await open({
    'updater:check': { ok: META },
    'updater:download_and_install': { err: 'the update signature does not match the package' },
  });
  const r = await p.page.evaluate(async () => {
    const u = await window.__LUMEVRA__.updater.check();
    let n = 0;
    const err = await u.downloadAndInstall(() => n++).then(() => null, (e) => e);
    const ch = window.__t.calls.find((c) => c.cmd === 'updater:download_and_install').args.channel;
    window.__LUMEVRA__.__channel(ch, { event: 'Finished' });
    return { err, n };
  });
  assert.deepEqual(r, { err: 'the update signature does not match the package', n: 0 });
  await p.close();
});

test('without a handler no channel is opened; install and download go by the id', async () => {
  const p = await open({
    'updater:check': { ok: META },
    'updater:download_and_install': { ok: null },
    'updater:download': { ok: null },
    'updater:install': { ok: null },
  });
  await p.page.evaluate(async () => {
    const u = await window.__LUMEVRA__.updater.check();
    await u.downloadAndInstall();
    await u.download();
    await u.install();
  });
  const calls = (await p.calls()).slice(1);
  assert.deepEqual(calls, [
    { cmd: 'updater:download_and_install', args: { rid: 7 } },
    { cmd: 'updater:download', args: { rid: 7 } },
    { cmd: 'updater:install', args: { rid: 7 } },
  ]);
  await p.close();
});

test('relaunch is the process service restart', async () => {
  const p = await open({ 'process:restart': { err: 'cannot relaunch /opt/lumevra: Permission denied (os error 13)' } });
  const r = await p.page.evaluate(async () => {
    const relaunch = window.__LUMEVRA__.process.relaunch;
    return relaunch().then(() => 'resolved', (e) => e);
  });
  assert.equal(r, 'cannot relaunch /opt/lumevra: Permission denied (os error 13)');
  assert.deepEqual(await p.calls(), [{ cmd: 'process:restart', args: {} }]);
  await p.close();
});
