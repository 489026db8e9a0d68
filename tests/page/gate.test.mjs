import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openLauncher, closeBrowser, UP } from './harness.mjs';

after(closeBrowser);
const TARGET = 'http://127.0.0.1:5679/';
const FOUND = '发现新版本 v1.2.3（5 秒后开始下载…按 ESC 跳过本次）';

// The backend is up at once: the gate starts at 800 ms.
const up = (extra = {}) => openLauncher({ rules: { check_ready: { ok: UP }, ...extra.rules }, update: extra.update, storage: extra.storage });

test('without an update service the gate goes straight in', async () => {
  const l = await up();
  await l.run(800);
  assert.deepEqual(await l.left(), [TARGET]);
  assert.deepEqual(await l.calls('get_user_config').then((c) => c.length), 1);  // only the channel box
  await l.close();
});

test('a failed check goes in after the console warning', async () => {
  const l = await up({ update: { check: 'fail' } });
  await l.run(800);
  assert.deepEqual(await l.left(), [TARGET]);
  assert.ok((await l.console()).some(([lv, m]) => lv === 'warn' && m === '[update] check skipped: manifest unreachable'));
  assert.deepEqual(await l.hints('hint-configs'), ['云端模式', '检查更新…']);
  await l.close();
});

test('a check that hangs is left at 8 s and its late answer is ignored', async () => {
  const l = await up({ update: { check: 'hang' } });
  await l.run(800 + 7999);
  assert.deepEqual(l.visits, []);
  await l.run(1);
  assert.deepEqual(await l.left(), [TARGET]);
  assert.ok((await l.console()).some(([lv, m]) => lv === 'warn' && m === '[update] check skipped: update-check-timeout'));
  await l.page.evaluate(() => window.__t.lateCheck({ version: '9.9.9', downloadAndInstall: () => { window.__t.lateInstall = true; } }));
  await l.run(10000);
  assert.equal(await l.page.evaluate(() => window.__t.lateInstall ?? false), false);
  assert.ok(!(await l.hints('hint-configs')).some((h) => h.includes('9.9.9')));
  await l.close();
});

test('no update goes in; the beta channel only changes the hint', async () => {
  for (const [config, hint] of [[{}, '检查更新…'], [{ channel: 'beta' }, '检查 Beta 更新…'], [{ channel: 'Beta' }, '检查更新…']]) {
    const l = await up({ rules: { get_user_config: { ok: config } }, update: { check: 'none' } });
    await l.run(800);
    assert.deepEqual(await l.left(), [TARGET]);
    assert.ok((await l.hints('hint-configs')).includes(hint), JSON.stringify(config));
    await l.close();
  }
});

test('a found update waits the full 5 s; Escape inside the window skips it', async () => {
  const l = await up({ update: { version: '1.2.3', relaunch: true } });
  await l.key('Escape');  // before the announcement: nothing
  await l.run(800);
  assert.equal(await l.text('hint-configs'), FOUND);
  await l.run(1000);
  await l.key('Escape');
  await l.run(3999);
  assert.deepEqual(l.visits, []);
  await l.run(1);
  assert.deepEqual(await l.left(), [TARGET]);
  assert.equal(await l.text('hint-configs'), '已跳过本次启动更新，可稍后在应用内升级');
  assert.equal((await l.state()).updates.installs, 0);
  await l.close();
});

test('Escape after the window changes nothing: the update installs and relaunches', async () => {
  const events = [
    { event: 'Started', data: { contentLength: 200 } }, null,
    { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Progress', data: {} },
    { event: 'Progress', data: { chunkLength: 101 } }, { event: 'Progress', data: { chunkLength: 99 } },
    { event: 'Finished' },
  ];
  const l = await up({ update: { version: '1.2.3', relaunch: true, events } });
  await l.run(800 + 5000);
  await l.key('Escape');
  await l.run(100);
  const hints = await l.hints('hint-configs');
  assert.deepEqual(hints.slice(hints.indexOf(FOUND)), [
    FOUND, '正在下载更新 v1.2.3 … 25%', '正在下载更新 v1.2.3 … 25%', '正在下载更新 v1.2.3 … 75%',
    '正在下载更新 v1.2.3 … 125%', '更新已下载，正在安装并重启…',
  ]);
  const s = await l.state();
  assert.equal(s.updates.installs, 1);
  assert.equal(s.relaunched, 1);
  assert.deepEqual(l.visits, []);
  await l.close();
});

test('a start event without a length keeps the percentage at 0', async () => {
  const events = [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 500 } }];
  const l = await up({ update: { version: '2.0.0', events } });
  await l.run(5800);
  assert.ok((await l.hints('hint-configs')).includes('正在下载更新 v2.0.0 … 0%'));
  // No relaunch on the bridge: the manual-restart message.
  assert.equal(await l.text('error-message'), '更新已安装完成。\n\n请手动退出并重新打开「Lumevra」以使用新版本。');
  await l.close();
});

test('an install that fails twice adds one enter-anyway button, which goes in', async () => {
  const l = await up({ rules: { restart_servers: { ok: null } }, update: { version: '1.2.3', install: 'fail' } });
  await l.run(5800);
  assert.equal(await l.text('error-message'),
    '自动更新失败：signature mismatch\n\n请检查网络后重启重试，或到 GitHub Releases 手动下载最新版安装。');
  assert.equal(await l.hidden('error-panel'), false);
  await l.click('btn-retry');
  await l.run(800 + 800 + 5000 + 10);
  const buttons = await l.page.evaluate(() => [...document.querySelectorAll('#error-panel button')].map((b) => [b.id, b.textContent, b.className]));
  assert.deepEqual(buttons, [['btn-retry', '重试', ''], ['btn-error-logs', '查看日志', 'ghost'], ['btn-enter-anyway', '暂时进入应用', 'ghost']]);
  assert.equal((await l.state()).updates.installs, 2);
  await l.click('btn-enter-anyway');
  assert.equal(await l.hidden('error-panel'), true);
  assert.deepEqual(await l.left(), [TARGET]);
  await l.close();
});

test('the manual check and its messages', async () => {
  const cases = [
    { update: null, dialogs: [['alert', 'updater 插件未初始化']], installs: undefined },
    { update: { check: 'none' }, dialogs: [['alert', '当前已是最新版本']], installs: 0 },
    { update: { check: 'fail' }, dialogs: [['alert', '检查更新失败：manifest unreachable']], installs: 0 },
    { update: { version: '1.3.0', notes: '' }, confirm: false,
      dialogs: [['confirm', '发现新版本 1.3.0\n\n无变更说明\n\n现在下载并安装？']], installs: 0 },
    { update: { version: '1.3.0', notes: 'fixes', relaunch: true },
      dialogs: [['confirm', '发现新版本 1.3.0\n\nfixes\n\n现在下载并安装？'], ['alert', '更新已下载，应用即将重启']], installs: 1, relaunched: 1 },
    { update: { version: '1.3.0', install: 'fail' },
      dialogs: [['confirm', '发现新版本 1.3.0\n\n无变更说明\n\n现在下载并安装？'], ['alert', '检查更新失败：signature mismatch']], installs: 1 },
  ];
  for (const c of cases) {
    const l = await openLauncher({ rules: { check_ready: { err: 'not yet' } }, update: c.update });
    if (c.confirm === false) await l.page.evaluate(() => { window.__t.confirmAnswer = false; });
    await l.click('btn-check-update');
    await l.run(10);
    assert.deepEqual(await l.dialogs(), c.dialogs, JSON.stringify(c.update));
    const s = await l.state();
    assert.equal(s.updates?.installs, c.installs);
    assert.equal(s.relaunched, c.relaunched);
    if (c.update?.check === 'fail') assert.ok((await l.console()).some(([lv, m]) => lv === 'error' && m.startsWith('update check failed')));
    // The manual check leaves the rows alone.
    assert.equal(await l.text('hint-configs'), '检查中…');
    await l.close();
  }
});
