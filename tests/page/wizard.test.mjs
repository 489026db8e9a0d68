import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openLauncher, closeBrowser, status } from './harness.mjs';

after(closeBrowser);

// The status that sends the flow to the wizard, and the one navigateToApp reads afterwards.
const FIRST_RUN = status({ cloud: false, has_configs: false });
const APP_URL = 'http://127.0.0.1:5679/?entered';
const ENTERED = status({ cloud: false, has_configs: true, target_url: APP_URL });

const CARDS = [
  { stype: 'text', provider: 'openai', base: 'https://api.openai.com', model: 'gpt-4o-mini',
    icon: '📝', title: '文本', sub: 'OpenAI · 剧本拆解 / 5 个 AI Agent', placeholder: 'sk-...',
    foot: ['endpoint: api.openai.com/v1', 'model: gpt-4o-mini'] },
  { stype: 'image', provider: 'gemini', base: 'https://generativelanguage.googleapis.com',
    model: 'gemini-3-pro-image-preview', icon: '🎨', title: '图像', sub: 'Gemini 3 · 角色立绘 / 分镜首尾帧',
    placeholder: 'AIza...',
    foot: ['endpoint: generativelanguage.googleapis.com/v1beta', 'model: gemini-3-pro-image-preview'] },
  { stype: 'video', provider: 'volcengine', base: 'https://ark.cn-beijing.volces.com',
    model: 'doubao-seedance-1-5-pro-251215', icon: '🎬', title: '视频', sub: '豆包 Seedance · 图生视频',
    placeholder: '火山方舟 API Key',
    foot: ['endpoint: ark.cn-beijing.volces.com/api/v3', 'model: doubao-seedance-1-5-pro'] },
  { stype: 'audio', provider: 'minimax', base: 'https://api.minimaxi.com', model: 'speech-2.8-hd',
    icon: '🔊', title: '音频', sub: 'MiniMax · TTS 配音', placeholder: 'MiniMax API Key',
    foot: ['endpoint: api.minimaxi.com/v1', 'model: speech-2.8-hd'] },
];

// The setting a card sends for a key, in field order.
const config = (i, key) => ({
  service_type: CARDS[i].stype, provider: CARDS[i].provider, base_url: CARDS[i].base, api_key: key,
  model: CARDS[i].model,
});

// Opens the launcher and lets the flow reach the wizard; later check_ready answers come from `next`.
async function openWizard(rules = {}, next = ENTERED) {
  const l = await openLauncher({ rules: { check_ready: [{ ok: FIRST_RUN }, { ok: FIRST_RUN }, { ok: next }], ...rules } });
  await l.run(800);
  assert.equal(await l.hidden('wizard'), false);
  // Every text the apply button shows, in order.
  await l.page.evaluate(() => {
    window.__t.buttonTexts = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__t.buttonTexts.push(n.textContent);
    }).observe(document.getElementById('btn-apply-providers'), { childList: true });
  });
  const key = (i) => l.page.locator('#wizard .provider-key').nth(i);
  return {
    ...l,
    type: (i, text) => key(i).fill(text),
    filled: () => l.page.$$eval('#wizard .provider-key', (els) => els.map((e) => e.classList.contains('filled'))),
    applies: async () => (await l.calls('apply_provider_config')).map((c) => c.args),
    result: () => l.page.evaluate(() => {
      const r = document.getElementById('apply-result');
      return { kinds: [...r.classList].filter((c) => c !== 'result'), text: r.textContent };
    }),
    button: () => l.page.evaluate(() => {
      const b = document.getElementById('btn-apply-providers');
      return { text: b.textContent, disabled: b.disabled };
    }),
    buttonTexts: () => l.page.evaluate(() => window.__t.buttonTexts),
    confirmAnswer: (yes) => l.page.evaluate((y) => { window.__t.confirmAnswer = y; }, yes),
  };
}

test('the four cards carry their settings, texts and links', async () => {
  const w = await openWizard();
  const cards = await w.page.$$eval('#wizard .provider-card', (els) => els.map((c) => ({
    stype: c.dataset.stype, provider: c.dataset.provider, base: c.dataset.base, model: c.dataset.model,
    icon: c.querySelector('.provider-icon').textContent, title: c.querySelector('.provider-title').textContent,
    sub: c.querySelector('.provider-sub').textContent,
    placeholder: c.querySelector('.provider-key').placeholder,
    foot: [...c.querySelector('.provider-foot').children].map((d) => d.textContent),
    key: [c.querySelector('.provider-key').type, c.querySelector('.provider-key').autocomplete],
    links: [...c.querySelectorAll('a')].map((a) => ({
      text: a.textContent, cls: a.className, external: a.hasAttribute('data-external'), href: a.href,
    })),
  })));
  assert.equal(cards.length, 4);
  for (const [i, want] of CARDS.entries()) {
    const { key, links, ...got } = cards[i];
    assert.deepEqual(got, want, want.stype);
    assert.deepEqual(key, ['password', 'off'], want.stype);
    // An origin only, and the foot's endpoint names the same host.
    const base = new URL(want.base);
    assert.equal(base.protocol, 'https:');
    assert.equal(base.origin, want.base);
    assert.ok(want.foot[0].startsWith('endpoint: ' + base.host + '/'), want.stype);
    assert.deepEqual(links.map((a) => [a.text, a.cls, a.external]),
      [['注册', 'signup-link', true], ['教程', 'signup-link', true]], want.stype);
    for (const a of links) assert.equal(new URL(a.href).protocol, 'https:', a.href);
  }
  // The screen's own texts.
  assert.equal(await w.page.textContent('#wizard h1'), '首次使用');
  assert.equal(await w.page.textContent('#wizard .tagline'), '分别配置 4 类 AI 服务（任一可空，稍后到设置页补）');
  assert.deepEqual(await w.button(), { text: '应用并启动', disabled: false });
  assert.equal(await w.text('btn-skip-providers'), '全部跳过');
  assert.equal(await w.hidden('apply-result'), true);
  await w.close();
});

test('a wizard link opens in the system browser and the page stays on the wizard', async () => {
  const w = await openWizard({ open_external: { ok: null } });
  const hrefs = await w.page.$$eval('#wizard a[data-external]', (els) => els.map((a) => a.href));
  assert.equal(hrefs.length, 8);
  const links = w.page.locator('#wizard a[data-external]');
  for (let i = 0; i < hrefs.length; i++) await links.nth(i).click();
  await w.run(0);
  assert.deepEqual((await w.calls('open_external')).map((c) => c.args), hrefs.map((url) => ({ url })));
  assert.deepEqual(w.visits, []);
  assert.equal(await w.hidden('wizard'), false);
  await w.close();
});

test('a key field is filled exactly while its trimmed value is not empty', async () => {
  const w = await openWizard();
  const steps = [
    [0, 'sk-a', [true, false, false, false]],
    [2, '   ', [true, false, false, false]],
    [2, ' k ', [true, false, true, false]],
    [0, '', [false, false, true, false]],
    [3, '\t\u3000', [false, false, true, false]],
  ];
  for (const [i, text, want] of steps) {
    await w.type(i, text);
    assert.deepEqual(await w.filled(), want, JSON.stringify(text));
  }
  await w.close();
});

test('only the video card filled: one exact call, then the app 800 ms later from a fresh check_ready', async () => {
  const w = await openWizard({ apply_provider_config: { ok: null } });
  await w.type(2, 'ark-0123');
  await w.click('btn-apply-providers');
  await w.run(0);
  const calls = await w.calls('apply_provider_config');
  assert.equal(calls.length, 1);
  // The whole argument, field order included.
  assert.equal(JSON.stringify(calls[0].args), JSON.stringify({ config: config(2, 'ark-0123') }));
  assert.deepEqual(await w.result(), { kinds: ['ok'], text: '✓ video / volcengine\n\n全部完成 ✓ 正在进入应用…' });
  assert.deepEqual(await w.button(), { text: '应用中… (1/1)', disabled: true });
  const polls = (await w.calls('check_ready')).length;
  await w.run(799);
  assert.equal((await w.calls('check_ready')).length, polls);
  assert.deepEqual(w.visits, []);
  await w.run(1);
  assert.equal((await w.calls('check_ready')).length, polls + 1);
  assert.deepEqual(await w.left(), [APP_URL]);
  await w.close();
});

test('blank keys are skipped and padded keys are sent trimmed', async () => {
  const w = await openWizard({ apply_provider_config: { ok: null } });
  await w.type(0, '   ');
  await w.type(1, '  AIzaKey \t');
  await w.type(2, '');
  await w.type(3, '\u3000mm key\u00a0');
  await w.click('btn-apply-providers');
  await w.run(0);
  assert.deepEqual(await w.applies(), [{ config: config(1, 'AIzaKey') }, { config: config(3, 'mm key') }]);
  assert.equal((await w.result()).text, '✓ image / gemini\n✓ audio / minimax\n\n全部完成 ✓ 正在进入应用…');
  await w.close();
});

test('the button counts the run and the box shows each line as its answer arrives', async () => {
  const w = await openWizard({ apply_provider_config: 'defer' });
  await w.type(0, 'sk-1');
  await w.type(3, 'mm-1');
  await w.click('btn-apply-providers');
  await w.run(0);
  assert.deepEqual(await w.buttonTexts(), ['应用中… (0/2)', '应用中… (1/2)']);
  assert.equal((await w.button()).disabled, true);
  assert.deepEqual(await w.result(), { kinds: ['mixed'], text: '正在写入后端…' });
  // One at a time: the second waits for the first answer.
  assert.equal((await w.applies()).length, 1);
  await w.settle('apply_provider_config', { err: 'error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)' });
  await w.run(0);
  assert.deepEqual(await w.result(), {
    kinds: ['mixed'], text: '✗ text / openai: error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)',
  });
  assert.deepEqual(await w.button(), { text: '应用中… (2/2)', disabled: true });
  assert.deepEqual(await w.applies(), [{ config: config(0, 'sk-1') }, { config: config(3, 'mm-1') }]);
  // A click on the disabled button starts nothing.
  await w.click('btn-apply-providers');
  await w.run(0);
  assert.equal((await w.applies()).length, 2);
  await w.settle('apply_provider_config', { ok: null });
  await w.run(0);
  assert.equal((await w.result()).text, '✗ text / openai: error sending request for url (http://127.0.0.1:5679/api/v1/ai-configs)\n' +
    '✓ audio / minimax\n\n部分成功 (1/2)。可继续重试失败项，或直接进入应用。');
  await w.close();
});

test('the summary, the box and the button after all, none or some accepted', async () => {
  const E = '配置失败 400 Bad Request: {"error":"bad key"}';
  const cases = [
    { answers: [{ ok: null }, { ok: null }], kind: 'ok',
      text: '✓ text / openai\n✓ image / gemini\n\n全部完成 ✓ 正在进入应用…',
      button: { text: '应用中… (2/2)', disabled: true }, leaves: true },
    { answers: [{ err: E }, { err: 'x' }], kind: 'err',
      text: `✗ text / openai: ${E}\n✗ image / gemini: x\n\n全部失败。检查 API Key 是否正确，或后端日志。`,
      button: { text: '应用并启动', disabled: false }, leaves: false },
    { answers: [{ ok: null }, { err: E }], kind: 'mixed',
      text: `✓ text / openai\n✗ image / gemini: ${E}\n\n部分成功 (1/2)。可继续重试失败项，或直接进入应用。`,
      button: { text: '重试失败项', disabled: false }, leaves: false },
  ];
  for (const c of cases) {
    const w = await openWizard({ apply_provider_config: c.answers });
    await w.type(0, 'sk-1');
    await w.type(1, 'AIza-1');
    await w.click('btn-apply-providers');
    await w.run(0);
    assert.deepEqual(await w.result(), { kinds: [c.kind], text: c.text }, c.kind);
    assert.deepEqual(await w.button(), c.button, c.kind);
    await w.run(800);
    assert.equal((await w.left()).length > 0, c.leaves, c.kind);
    if (!c.leaves) assert.equal(await w.hidden('wizard'), false);
    await w.close();
  }
});

test('four cards with the second failing, then the retry sends all four again', async () => {
  const E = '配置失败 500 Internal Server Error: ';
  const w = await openWizard({ apply_provider_config: [{ ok: null }, { err: E }, { ok: null }, { ok: null }] });
  const keys = ['sk-t', 'AIza-i', 'ark-v', 'mm-a'];
  for (const [i, k] of keys.entries()) await w.type(i, k);
  await w.click('btn-apply-providers');
  await w.run(0);
  const sent = keys.map((k, i) => ({ config: config(i, k) }));
  assert.deepEqual(await w.applies(), sent);
  assert.deepEqual(await w.result(), {
    kinds: ['mixed'],
    text: `✓ text / openai\n✗ image / gemini: ${E}\n✓ video / volcengine\n✓ audio / minimax\n\n` +
      '部分成功 (3/4)。可继续重试失败项，或直接进入应用。',
  });
  assert.deepEqual(await w.button(), { text: '重试失败项', disabled: false });
  assert.deepEqual(await w.filled(), [true, true, true, true]);
  await w.run(800);
  assert.deepEqual(w.visits, []);

  await w.click('btn-apply-providers');
  await w.run(0);
  assert.deepEqual(await w.applies(), [...sent, ...sent]);
  assert.deepEqual(await w.result(), {
    kinds: ['ok'],
    text: '✓ text / openai\n✓ image / gemini\n✓ video / volcengine\n✓ audio / minimax\n\n全部完成 ✓ 正在进入应用…',
  });
  await w.run(800);
  assert.deepEqual(await w.left(), [APP_URL]);
  await w.close();
});

test('apply with no key sends nothing and asks for one', async () => {
  const w = await openWizard({ apply_provider_config: { ok: null } });
  await w.type(1, ' \t ');
  await w.click('btn-apply-providers');
  await w.run(1000);
  assert.deepEqual(await w.applies(), []);
  assert.deepEqual(await w.result(), { kinds: ['err'], text: '请至少填一个 API Key。\n如果你想稍后再配置，点「全部跳过」。' });
  assert.deepEqual(await w.button(), { text: '应用并启动', disabled: false });
  assert.deepEqual(await w.buttonTexts(), []);
  assert.deepEqual(w.visits, []);
  await w.close();
});

test('skip answered no changes nothing; answered yes enters the app', async () => {
  const QUESTION = '跳过后没有任何 AI Key，应用启动后需手动到设置页配置。继续？';
  const w = await openWizard({ apply_provider_config: [{ err: 'x' }] });
  await w.type(0, 'sk-1');
  await w.click('btn-apply-providers');
  await w.run(0);
  const before = [await w.result(), await w.button(), (await w.calls()).length];
  await w.confirmAnswer(false);
  await w.click('btn-skip-providers');
  await w.run(5000);
  assert.deepEqual(await w.dialogs(), [['confirm', QUESTION]]);
  assert.deepEqual([await w.result(), await w.button(), (await w.calls()).length], before);
  assert.equal(await w.hidden('wizard'), false);
  assert.deepEqual(w.visits, []);

  await w.confirmAnswer(true);
  await w.click('btn-skip-providers');
  await w.run(0);
  assert.deepEqual(await w.dialogs(), [['confirm', QUESTION], ['confirm', QUESTION]]);
  assert.deepEqual(await w.left(), [APP_URL]);
  await w.close();
});

test('a skip confirmed during a run leaves at once and drops the answers still due', async () => {
  const w = await openWizard({ apply_provider_config: 'defer' });
  await w.type(0, 'sk-1');
  await w.type(1, 'AIza-1');
  await w.click('btn-apply-providers');
  await w.run(0);
  await w.click('btn-skip-providers');
  await w.run(0);
  assert.deepEqual(await w.left(), [APP_URL]);
  const polls = (await w.calls('check_ready')).length;
  await w.settle('apply_provider_config', { ok: null });
  await w.run(0);
  // The run does not go on to the second card, and nothing enters a second time.
  assert.equal((await w.applies()).length, 1);
  assert.deepEqual(await w.result(), { kinds: ['mixed'], text: '正在写入后端…' });
  await w.run(2000);
  assert.equal((await w.calls('check_ready')).length, polls);
  assert.deepEqual(w.visits, [APP_URL]);
  await w.close();
});

test('a hand-over that cannot reach check_ready keeps the wizard working', async () => {
  const w = await openWizard({ apply_provider_config: [{ err: 'x' }, { ok: null }] });
  const failures = async () => (await w.console()).filter(([lv, m]) => lv === 'error' && m === 'navigateToApp failed backend went away').length;
  await w.setRule('check_ready', { err: 'backend went away' });
  await w.click('btn-skip-providers');
  await w.run(0);
  assert.equal(await failures(), 1);
  assert.equal(await w.hidden('wizard'), false);
  // A run after the failed skip still finishes and gives the button back.
  await w.type(0, 'sk-1');
  await w.click('btn-apply-providers');
  await w.run(0);
  assert.deepEqual(await w.result(), { kinds: ['err'], text: '✗ text / openai: x\n\n全部失败。检查 API Key 是否正确，或后端日志。' });
  assert.deepEqual(await w.button(), { text: '应用并启动', disabled: false });
  // All accepted, but entering fails: the page stays on the wizard.
  await w.click('btn-apply-providers');
  await w.run(800);
  assert.equal(await failures(), 2);
  assert.equal(await w.hidden('wizard'), false);
  assert.deepEqual(w.visits, []);
  // A confirmed skip tries again and gets in once the backend answers.
  await w.setRule('check_ready', { ok: ENTERED });
  await w.click('btn-skip-providers');
  await w.run(0);
  assert.deepEqual(await w.left(), [APP_URL]);
  await w.close();
});
