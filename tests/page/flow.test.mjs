import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openLauncher, closeBrowser, status, UP, DOWN, T0 } from './harness.mjs';

after(closeBrowser);

test('outside the shell nothing is bound and the page keeps its load state', async () => {
  const { chromium } = await import('playwright-core');
  const b = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await b.newPage();
  const { readFileSync } = await import('node:fs');
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route('**/*', (r) => {
    const name = new URL(r.request().url()).pathname.slice(1) || 'index.html';
    return r.fulfill({ body: readFileSync(new URL('../../ui/' + name, import.meta.url)), contentType: name.endsWith('.js') ? 'text/javascript' : 'text/html' });
  });
  await page.goto('http://plain.test/index.html');
  await page.waitForTimeout(1500);
  assert.equal(await page.textContent('#timer'), '00:00');
  assert.equal(errors.length, 1);
  await b.close();
});

test('the gate starts with the first answer 600 ms after the first sighting, and up/down/up keeps it', async () => {
  const l = await openLauncher({ rules: { check_ready: [{ ok: UP }, { ok: DOWN }, { ok: UP }] } });
  // load poll: up (first sighting at T0); 800: down; 1600: up, 1600 >= 600 -> leaves
  await l.run(800);
  assert.equal(l.visits.length, 0);
  assert.deepEqual(await l.dot('step-backend'), ['pending']);
  await l.run(800);
  assert.deepEqual(await l.left(), ['http://127.0.0.1:5679/']);
  const polls = await l.calls('check_ready');
  assert.deepEqual(polls.map((c) => c.at - T0), [0, 800, 1600]);
  await l.close();
});

test('slow overlapping polls start the gate once', async () => {
  const l = await openLauncher({ rules: { check_ready: 'defer' }, update: { check: 'hang' } });
  await l.run(800 * 3);  // four polls waiting
  assert.equal(await l.settle('check_ready', { ok: UP }, 1), 1);
  await l.run(700);
  // Every other answer arrives after the grace period.
  assert.equal(await l.settle('check_ready', { ok: UP }), 3);
  await l.run(10);
  const s = await l.state();
  assert.equal(s.updates.checks, 1);
  // No more polls once the gate began.
  const before = (await l.calls('check_ready')).length;
  await l.run(3000);
  assert.equal((await l.calls('check_ready')).length, before);
  await l.close();
});

test('the 60 s limit is strict: 60,000 ms shows no error, 60,001 ms does', async () => {
  const l = await openLauncher({ rules: { check_ready: 'defer', get_backend_error_tail: { ok: [] } } });
  await l.run(60000);  // the poll at 60,000 is waiting too
  const waiting = (await l.calls('check_ready')).length;
  assert.equal(waiting, 76);
  await l.settle('check_ready', { ok: DOWN }, waiting - 1);
  await l.run(0);
  assert.equal(await l.hidden('error-panel'), true);
  await l.run(1);
  await l.settle('check_ready', { ok: DOWN });
  await l.run(0);
  assert.equal(await l.hidden('error-panel'), false);
  assert.match(await l.text('error-message'), /^启动超时（>60s）。\n\n常见原因：/);
  // Polling has stopped.
  await l.run(5000);
  assert.equal((await l.calls('check_ready')).length, waiting);
  await l.close();
});

test('a backend first seen up less than 600 ms before the limit still ends in the error', async () => {
  const l = await openLauncher({ rules: { check_ready: 'defer', get_backend_error_tail: { ok: [] } } });
  await l.run(59200);
  await l.settle('check_ready', { ok: DOWN }, 74);  // all but the poll of 59,200
  await l.run(700);
  await l.settle('check_ready', { ok: UP });        // first sighting at 59,900
  await l.run(200);
  await l.settle('check_ready', { ok: UP });        // 60,100: 200 ms after it, past the limit
  await l.run(0);
  assert.equal(await l.hidden('error-panel'), false);
  assert.deepEqual(l.visits, []);
  await l.close();
});

test('startup error text, whole', async () => {
  const TIPS = '常见原因：\n  • 后端依赖未装 → bash scripts/setup.sh\n  • 前端未预构建 → 同上\n' +
    '  • 端口 5679 被占用 → lsof -ti :5679 | xargs kill -9\n' +
    '  • DB 迁移失败 → 已自动备份至 ~/Library/Application Support/site.kavro.veverudurud/data/backups/\n\n' +
    '点击「查看日志」查看完整滚动日志。';
  const HEAD = '启动超时（>60s）。\n\n';
  const BLOCK = '📋 后端真实错误（自动捕获）：\n\n';
  const twelve = Array.from({ length: 12 }, (_, i) => `[backend!] e${i + 1}`);
  const cases = [
    { tail: { ok: [] }, want: HEAD + TIPS },
    { tail: { ok: null }, want: HEAD + TIPS },
    { tail: { err: 'no state' }, want: HEAD + TIPS },
    { tail: { ok: ['[backend] same', '[backend!]   same', '[cloud!] boom', 'x [backend] y'] },
      want: HEAD + BLOCK + '  same\n  [cloud!] boom\n  x [backend] y\n\n' + TIPS },
    { tail: { ok: ['[backend]  ', '[backend!]', ' '] }, want: HEAD + BLOCK + '\n\n' + TIPS },
    { tail: { ok: twelve }, want: HEAD + BLOCK + twelve.slice(2).map((l) => '  ' + l.slice(11)).join('\n') + '\n\n' + TIPS },
    { tail: { ok: ['<b>markup</b>'] }, want: HEAD + BLOCK + '  <b>markup</b>\n\n' + TIPS },
  ];
  for (const c of cases) {
    const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_backend_error_tail: c.tail } });
    await l.run(60800);
    assert.equal(await l.text('error-message'), c.want, JSON.stringify(c.tail));
    if ('err' in c.tail) {
      assert.ok((await l.console()).some(([lv, m]) => lv === 'warn' && m.startsWith('composeStartupError: error-tail fetch failed')));
    }
    await l.close();
  }
});

test('step rows and the mode badge follow each answer', async () => {
  const cases = [
    [{ backend: false, cloud: true, has_configs: true }, ['pending', '正在启动…'], ['pending', '等待后端…']],
    [{ backend: true, cloud: true, has_configs: false }, ['ok', '已就绪'], ['ok', '云端模式']],
    [{ backend: true, cloud: false, has_configs: true }, ['ok', '已就绪'], ['ok', '已配置']],
    [{ backend: true, cloud: false, has_configs: false }, ['ok', '已就绪'], ['warn', '未配置（首次启动需配置）']],
  ];
  for (const [over, backendRow, configsRow] of cases) {
    const l = await openLauncher({ rules: { check_ready: { ok: status({ ...over, mode: 'NpmSource' }) } } });
    await l.run(0);
    assert.deepEqual([...(await l.dot('step-backend')), await l.text('hint-backend')], backendRow);
    assert.deepEqual([...(await l.dot('step-configs')), await l.text('hint-configs')], configsRow);
    assert.equal(await l.text('mode-badge'), 'mode: NpmSource');
    await l.close();
  }
});

test('without cloud or configs the flow shows the wizard', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: status({ cloud: false }) } } });
  await l.run(800);
  assert.equal(await l.hidden('wizard'), false);
  assert.equal(await l.hidden('launcher'), true);
  assert.equal(l.visits.length, 0);
  await l.close();
});

test('the clock ticks every second from the start of the attempt', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN } } });
  assert.equal(await l.text('timer'), '00:00');
  await l.run(65000);
  assert.equal(await l.text('timer'), '01:05');
  await l.close();
});

test('logs panel opened twice and closed once stops refreshing', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_backend_logs: { ok: ['[backend] a', '[backend!] <i>b</i>'] } } });
  await l.page.evaluate(() => document.getElementById('btn-error-logs').click());
  await l.page.evaluate(() => document.getElementById('btn-logs').click());
  await l.run(0);
  assert.equal(await l.text('logs-body'), '[backend] a\n[backend!] <i>b</i>');
  assert.equal(await l.hidden('logs-panel'), false);
  await l.run(3000);
  const open = (await l.calls('get_backend_logs')).length;
  assert.equal(open, 4);  // two at once, then every 1.5 s from one repetition
  await l.page.evaluate(() => document.getElementById('btn-close-logs').click());
  await l.run(6000);
  assert.equal((await l.calls('get_backend_logs')).length, open);
  assert.equal(await l.hidden('logs-panel'), true);
  await l.close();
});

test('a failed logs read keeps the old text', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_backend_logs: [{ ok: ['one'] }, { err: 'locked' }] } });
  await l.page.evaluate(() => document.getElementById('btn-error-logs').click());
  await l.run(1500);
  assert.equal(await l.text('logs-body'), 'one');
  assert.ok((await l.console()).some(([lv, m]) => lv === 'error' && m.startsWith('get_backend_logs failed')));
  await l.close();
});

test('a poll that fails costs one poll', async () => {
  const l = await openLauncher({ rules: { check_ready: [{ err: 'boom' }, { ok: UP }] } });
  await l.run(0);
  assert.ok((await l.console()).some(([lv, m]) => lv === 'error' && m === 'poll failed boom'));
  assert.equal(await l.text('mode-badge'), 'mode: --');
  await l.run(1600);
  assert.deepEqual(await l.left(), ['http://127.0.0.1:5679/']);
  await l.close();
});
