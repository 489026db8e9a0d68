import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openLauncher, closeBrowser, UP, DOWN } from './harness.mjs';

after(closeBrowser);
const CLOUD = 'https://cloud.lumevra.app/?from=desktop';
const stored = (l) => l.page.evaluate(() => localStorage.getItem('velkaris_use_cloud'));

test('cloud flag "1": the splash, then the cloud workspace after 2.5 s, with nothing polled', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: UP } }, storage: { velkaris_use_cloud: '1' } });
  const splash = await l.page.evaluate(() => document.getElementById('launcher').innerText);
  assert.match(splash, /切换至云账号模式/);
  assert.match(splash, /正在打开 cloud\.lumevra\.app …/);
  assert.match(splash, /按 ESC 取消并回到本地工作台/);
  await l.run(2499);
  assert.deepEqual(l.visits, []);
  await l.run(1);
  assert.deepEqual(await l.left(), [CLOUD]);
  assert.deepEqual(await l.calls('check_ready'), []);
  assert.deepEqual(await l.calls('event:listen'), []);
  assert.equal(await l.text('timer'), null);  // the splash replaced the launcher's content
  await l.close();
});

test('Escape during the splash stores "0" and reloads once into the local start', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN } }, storage: { velkaris_use_cloud: '1' } });
  await l.run(1000);
  const reloaded = l.page.waitForEvent('load');
  await l.key('Escape');
  await l.key('Escape');
  await reloaded;
  await l.run(2600);
  assert.equal(await stored(l), '0');
  assert.equal(await l.page.evaluate(() => window.__t.loads), 2);
  assert.ok((await l.calls('check_ready')).length >= 3);  // the local flow runs
  assert.deepEqual(l.visits, []);
  await l.close();
});

test('any other stored value is the local start', async () => {
  for (const value of ['0', 'true', '1 ', '']) {
    const l = await openLauncher({ rules: { check_ready: { ok: DOWN } }, storage: { velkaris_use_cloud: value } });
    await l.run(3000);
    assert.ok((await l.calls('check_ready')).length >= 4, value);
    assert.deepEqual(l.visits, []);
    await l.close();
  }
});

test('the cloud-mode screen: cancel keeps the flag, go stores it and leaves at once', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN } } });
  await l.click('btn-cloud-mode');
  assert.equal(await l.hidden('cloud-mode'), false);
  assert.equal(await l.hidden('launcher'), true);
  await l.click('btn-cm-cancel');
  assert.equal(await l.hidden('launcher'), false);
  assert.equal(await stored(l), null);
  await l.click('btn-cloud-mode');
  await l.click('btn-cm-go');
  assert.equal(await stored(l), '1');
  assert.deepEqual(await l.left(), [CLOUD]);
  // Polling stopped with the move.
  const n = (await l.calls('check_ready')).length;
  await l.run(5000);
  assert.equal((await l.calls('check_ready')).length, n);
  await l.close();
});

test('the beta box shows the stored channel and saves changes', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_user_config: { ok: { channel: 'beta' } },
                                         set_user_config_key: { ok: null } } });
  await l.run(0);
  const box = () => l.page.evaluate(() => [document.getElementById('chk-beta-channel').checked,
    document.getElementById('lbl-beta-channel').classList.contains('active')]);
  assert.deepEqual(await box(), [true, true]);
  await l.page.click('#chk-beta-channel');
  await l.run(0);
  assert.deepEqual(await box(), [false, false]);
  assert.deepEqual((await l.calls('set_user_config_key')).map((c) => c.args), [{ key: 'channel', value: 'stable' }]);
  await l.close();
});

test('a failed channel save flips the box back', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, set_user_config_key: { err: 'disk full' } } });
  await l.run(0);
  await l.page.click('#chk-beta-channel');
  await l.run(0);
  assert.deepEqual(await l.page.evaluate(() => [document.getElementById('chk-beta-channel').checked,
    document.getElementById('lbl-beta-channel').classList.contains('active')]), [false, false]);
  assert.ok((await l.console()).some(([lv, m]) => lv === 'warn' && m === '[beta] save channel failed: disk full'));
  await l.close();
});

test('retry after a failed restart shows the failure and does not poll', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_backend_error_tail: { ok: [] },
                                         restart_servers: { err: 'spawn bundled-node backend failed' } } });
  await l.run(60800);
  const n = (await l.calls('check_ready')).length;
  await l.click('btn-retry');
  await l.run(0);
  assert.equal(await l.text('error-message'), '重启失败：spawn bundled-node backend failed');
  assert.equal(await l.hidden('error-panel'), false);
  assert.deepEqual(await l.hints('hint-backend').then((h) => h.at(-1)), '正在重启…');
  await l.run(5000);
  assert.equal((await l.calls('check_ready')).length, n);
  await l.close();
});

test('retry after the start-up error restarts, resets the attempt and reaches the backend', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, get_backend_error_tail: { ok: [] },
                                         restart_servers: { ok: null } } });
  await l.run(60800);
  assert.equal(await l.hidden('error-panel'), false);
  await l.setRule('check_ready', { ok: UP });
  await l.click('btn-retry');
  await l.run(0);
  assert.equal(await l.hidden('error-panel'), true);
  assert.equal((await l.calls('restart_servers')).length, 1);
  await l.run(1200);  // the clock's tick at 62,000 counts from the click at 60,800
  assert.equal(await l.text('timer'), '00:01');
  await l.run(600);
  assert.deepEqual(await l.left(), ['http://127.0.0.1:5679/']);
  await l.close();
});

test('a restart while polling keeps one poll repetition', async () => {
  const l = await openLauncher({ rules: { check_ready: { ok: DOWN }, restart_servers: { ok: null } } });
  await l.run(800);
  await l.click('btn-restart');
  await l.run(0);
  const before = (await l.calls('check_ready')).length;
  await l.run(8000);
  assert.equal((await l.calls('check_ready')).length - before, 10);
  await l.close();
});
