'use strict';

// The window shell injects the bridge before any page script runs. Outside the
// shell this first line throws, so nothing is bound and the page keeps its load state.
const { invoke } = window.__LUMEVRA__.core;
const { listen } = window.__LUMEVRA__.event;
// Only present once the updater service is wired in; callers test for null.
const checkUpdate = window.__LUMEVRA__.updater?.check ?? null;
const relaunch = window.__LUMEVRA__.process?.relaunch ?? null;

const POLL_INTERVAL_MS = 800;
const READY_GRACE_MS = 600;
const STARTUP_TIMEOUT_MS = 60000;
const CLOCK_PERIOD_MS = 1000;
const LOGS_REFRESH_MS = 1500;
const ERROR_LINES_SHOWN = 10;
const UPDATE_CHECK_LIMIT_MS = 8000;
const UPDATE_SKIP_WINDOW_MS = 5000;
const CLOUD_SPLASH_MS = 2500;

const CLOUD_MODE_KEY = 'velkaris_use_cloud';
const CLOUD_BASE_URL = 'https://cloud.lumevra.app';
const CLOUD_DOMAIN = 'cloud.lumevra.app';

let phase = 'loading';
let startedAt = Date.now();
let backendReadyAt = null;
let pollTimer = null;
let logsTimer = null;

const $ = (id) => document.getElementById(id);

// Exactly one screen is visible at a time.
function showScreen(id) {
  for (const el of document.querySelectorAll('.screen')) {
    el.classList.add('hidden');
  }
  const target = document.getElementById(id);
  if (target) target.classList.remove('hidden');
}

// ---- start-up flow ----

function setStep(id, state, hint) {
  const row = $(id);
  if (!row) return;
  const dot = row.querySelector('.dot');
  if (dot) {
    dot.classList.remove('pending', 'ok', 'warn');
    dot.classList.add(state);
  }
  if (hint !== undefined) {
    const h = row.querySelector('.hint');
    if (h) h.textContent = hint;
  }
}

function fmtElapsed(ms) {
  const s = Math.floor(ms / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

function tickTimer() {
  $('timer').textContent = fmtElapsed(Date.now() - startedAt);
}

function startPolling() {
  pollTimer = setInterval(poll, POLL_INTERVAL_MS);
}

function stopPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

async function poll() {
  try {
    const status = await invoke('check_ready');
    $('mode-badge').textContent = 'mode: ' + status.mode;
    if (status.backend) setStep('step-backend', 'ok', '已就绪');
    else setStep('step-backend', 'pending', '正在启动…');
    if (!status.backend) setStep('step-configs', 'pending', '等待后端…');
    else if (status.cloud) setStep('step-configs', 'ok', '云端模式');
    else if (status.has_configs) setStep('step-configs', 'ok', '已配置');
    else setStep('step-configs', 'warn', '未配置（首次启动需配置）');

    if (status.backend && phase === 'loading') {
      const now = Date.now();
      if (backendReadyAt === null) backendReadyAt = now;
      if (now - backendReadyAt >= READY_GRACE_MS) {
        stopPolling();
        phase = 'gating';
        gateUpdateThenContinue(status);
      }
    }
  } catch (e) {
    console.error('poll failed', e);
  }
  if (Date.now() - startedAt > STARTUP_TIMEOUT_MS && phase === 'loading') {
    stopPolling();
    showError(await composeStartupError());
  }
}

function cleanTailLine(line) {
  return String(line).replace(/^\[backend!?\]\s*/, '');
}

async function composeStartupError() {
  const head = `启动超时（>${STARTUP_TIMEOUT_MS / 1000}s）。\n\n`;
  let block = '';
  try {
    const tail = await invoke('get_backend_error_tail');
    if (Array.isArray(tail) && tail.length > 0) {
      const seen = new Set();
      const kept = [];
      for (const item of tail) {
        const cleaned = cleanTailLine(item);
        if (seen.has(cleaned)) continue;
        seen.add(cleaned);
        if (cleaned.trim() === '') continue;
        kept.push(cleaned);
      }
      const shown = kept.slice(-ERROR_LINES_SHOWN);
      block = '📋 后端真实错误（自动捕获）：\n\n' + shown.map((l) => '  ' + l).join('\n') + '\n\n';
    }
  } catch (e) {
    console.warn('composeStartupError: error-tail fetch failed', e);
  }
  const tips = [
    '常见原因：',
    '  • 后端依赖未装 → bash scripts/setup.sh',
    '  • 前端未预构建 → 同上',
    '  • 端口 5679 被占用 → lsof -ti :5679 | xargs kill -9',
    '  • DB 迁移失败 → 已自动备份至 ~/Library/Application Support/site.kavro.veverudurud/data/backups/',
    '',
    '点击「查看日志」查看完整滚动日志。',
  ].join('\n');
  return head + block + tips;
}

function showError(msg) {
  $('error-message').textContent = msg;
  $('error-panel').classList.remove('hidden');
}

async function refreshLogs() {
  try {
    const lines = await invoke('get_backend_logs');
    const body = $('logs-body');
    body.textContent = lines.join('\n');
    body.scrollTop = body.scrollHeight;
  } catch (e) {
    console.error('get_backend_logs failed', e);
  }
}

function toggleLogs(show) {
  if (show) {
    $('logs-panel').classList.remove('hidden');
    refreshLogs();
    if (logsTimer === null) logsTimer = setInterval(refreshLogs, LOGS_REFRESH_MS);
  } else {
    $('logs-panel').classList.add('hidden');
    if (logsTimer !== null) clearInterval(logsTimer);
    logsTimer = null;
  }
}

function enterAppOrWizard(status) {
  if (status.has_configs || status.cloud) {
    phase = 'navigating';
    window.location.href = status.target_url;
  } else {
    phase = 'wizard';
    showScreen('wizard');
  }
}

// Answers whether the page is leaving; when check_ready fails it stays where it is.
async function navigateToApp() {
  phase = 'navigating';
  try {
    const status = await invoke('check_ready');
    window.location.href = status.target_url;
    return true;
  } catch (e) {
    console.error('navigateToApp failed', e);
    return false;
  }
}

// ---- update gate ----

function withTimeout(promise, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('update-check-timeout')), ms);
    promise.then(
      (v) => { clearTimeout(timer); resolve(v); },
      (e) => { clearTimeout(timer); reject(e); },
    );
  });
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

async function readChannel() {
  try {
    const config = await invoke('get_user_config');
    return config && typeof config === 'object' && config.channel === 'beta' ? 'beta' : 'stable';
  } catch (_) {
    return 'stable';
  }
}

async function gateUpdateThenContinue(status) {
  if (!checkUpdate) {
    enterAppOrWizard(status);
    return;
  }
  const channel = await readChannel();
  setStep('step-configs', 'ok', channel === 'beta' ? '检查 Beta 更新…' : '检查更新…');
  let update;
  try {
    update = await withTimeout(Promise.resolve().then(() => checkUpdate()), UPDATE_CHECK_LIMIT_MS);
  } catch (e) {
    console.warn('[update] check skipped:', errorText(e));
    enterAppOrWizard(status);
    return;
  }
  if (!update) {
    enterAppOrWizard(status);
    return;
  }
  phase = 'updating';
  setStep('step-backend', 'ok', '已就绪');
  setStep('step-configs', 'warn', '发现新版本 v' + update.version + '（5 秒后开始下载…按 ESC 跳过本次）');

  let skipped = false;
  const onKey = (ev) => {
    if (ev.key === 'Escape') {
      skipped = true;
      document.removeEventListener('keydown', onKey);
    }
  };
  document.addEventListener('keydown', onKey);
  await new Promise((resolve) => setTimeout(resolve, UPDATE_SKIP_WINDOW_MS));
  document.removeEventListener('keydown', onKey);

  if (skipped) {
    setStep('step-configs', 'ok', '已跳过本次启动更新，可稍后在应用内升级');
    enterAppOrWizard(status);
    return;
  }

  let total = 0;
  let received = 0;
  try {
    await update.downloadAndInstall((event) => {
      if (!event) return;
      if (event.event === 'Started') {
        total = (event.data && event.data.contentLength) || 0;
      } else if (event.event === 'Progress') {
        received += (event.data && event.data.chunkLength) || 0;
        const pct = total > 0 ? Math.floor((received * 100) / total) : 0;
        setStep('step-configs', 'warn', '正在下载更新 v' + update.version + ' … ' + pct + '%');
      } else if (event.event === 'Finished') {
        setStep('step-configs', 'ok', '更新已下载，正在安装并重启…');
      }
    });
    if (relaunch) {
      await relaunch();
    } else {
      showError('更新已安装完成。\n\n请手动退出并重新打开「Lumevra」以使用新版本。');
    }
  } catch (e) {
    showError('自动更新失败：' + errorText(e) + '\n\n请检查网络后重启重试，或到 GitHub Releases 手动下载最新版安装。');
    addEnterAnywayButton(status);
  }
}

function addEnterAnywayButton(status) {
  if ($('btn-enter-anyway')) return;
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.id = 'btn-enter-anyway';
  btn.className = 'ghost';
  btn.textContent = '暂时进入应用';
  btn.addEventListener('click', () => {
    $('error-panel').classList.add('hidden');
    enterAppOrWizard(status);
  });
  $('btn-error-logs').after(btn);
}

async function checkForUpdates() {
  if (!checkUpdate) {
    alert('updater 插件未初始化');
    return;
  }
  try {
    const update = await checkUpdate();
    if (!update) {
      alert('当前已是最新版本');
      return;
    }
    const notes = update.notes ? update.notes : '无变更说明';
    if (!confirm('发现新版本 ' + update.version + '\n\n' + notes + '\n\n现在下载并安装？')) return;
    await update.downloadAndInstall();
    alert('更新已下载，应用即将重启');
    if (relaunch) await relaunch();
  } catch (e) {
    console.error('update check failed', e);
    alert('检查更新失败：' + errorText(e));
  }
}

// ---- first-run provider wizard ----

const APPLY_BUTTON_TEXT = '应用并启动';
const RETRY_BUTTON_TEXT = '重试失败项';
const ENTER_DELAY_MS = 800;

// Set while the wizard hands over to the app; cleared again when the hand-over fails,
// so a later run's answers still count.
let leavingWizard = false;

async function leaveWizard() {
  leavingWizard = true;
  leavingWizard = await navigateToApp();
}

function showResult(node, kind, text) {
  node.classList.remove('hidden', 'ok', 'err', 'mixed');
  node.classList.add(kind);
  node.textContent = text;
}

// One setting per card whose key is filled, in screen order.
function filledProviderConfigs() {
  const configs = [];
  for (const card of document.querySelectorAll('#wizard .provider-card')) {
    const key = card.querySelector('.provider-key').value.trim();
    if (key === '') continue;
    configs.push({
      service_type: card.dataset.stype,
      provider: card.dataset.provider,
      base_url: card.dataset.base,
      api_key: key,
      model: card.dataset.model,
    });
  }
  return configs;
}

async function applyProviders() {
  const button = $('btn-apply-providers');
  const result = $('apply-result');
  const configs = filledProviderConfigs();
  if (configs.length === 0) {
    showResult(result, 'err', '请至少填一个 API Key。\n如果你想稍后再配置，点「全部跳过」。');
    return;
  }
  const total = configs.length;
  const progress = (n) => { button.textContent = `应用中… (${n}/${total})`; };
  button.disabled = true;
  progress(0);
  showResult(result, 'mixed', '正在写入后端…');

  const lines = [];
  let accepted = 0;
  for (let i = 0; i < total; i++) {
    const config = configs[i];
    progress(i + 1);
    const label = config.service_type + ' / ' + config.provider;
    try {
      await invoke('apply_provider_config', { config });
      accepted++;
      lines.push('✓ ' + label);
    } catch (e) {
      lines.push('✗ ' + label + ': ' + errorText(e));
    }
    // A confirmed skip is leaving the page: the answers no longer matter.
    if (leavingWizard) return;
    result.textContent = lines.join('\n');
  }

  const summary = lines.join('\n') + '\n\n';
  if (accepted === total) {
    showResult(result, 'ok', summary + '全部完成 ✓ 正在进入应用…');
    setTimeout(() => {
      if (!leavingWizard) leaveWizard();
    }, ENTER_DELAY_MS);
  } else if (accepted === 0) {
    showResult(result, 'err', summary + '全部失败。检查 API Key 是否正确，或后端日志。');
    button.disabled = false;
    button.textContent = APPLY_BUTTON_TEXT;
  } else {
    showResult(result, 'mixed', summary + `部分成功 (${accepted}/${total})。可继续重试失败项，或直接进入应用。`);
    button.disabled = false;
    button.textContent = RETRY_BUTTON_TEXT;
  }
}

function bindWizard() {
  for (const field of document.querySelectorAll('#wizard .provider-key')) {
    field.addEventListener('input', () => {
      field.classList.toggle('filled', field.value.trim() !== '');
    });
  }
  $('btn-apply-providers').addEventListener('click', applyProviders);
  $('btn-skip-providers').addEventListener('click', () => {
    if (confirm('跳过后没有任何 AI Key，应用启动后需手动到设置页配置。继续？')) leaveWizard();
  });
}

// ---- cloud account mode and launcher controls ----

function readCloudMode() {
  try {
    return window.localStorage.getItem(CLOUD_MODE_KEY) === '1';
  } catch (_) {
    return false;
  }
}

function writeCloudMode(on) {
  try {
    window.localStorage.setItem(CLOUD_MODE_KEY, on ? '1' : '0');
  } catch (_) {
    // Storage that cannot be written counts as off.
  }
}

function showCloudModeScreen() {
  showScreen('cloud-mode');
}

function navigateToCloud() {
  phase = 'navigating';
  stopPolling();
  if (logsTimer !== null) {
    clearInterval(logsTimer);
    logsTimer = null;
  }
  window.location.href = CLOUD_BASE_URL + '/?from=desktop';
}

function bindCloudMode() {
  $('btn-cloud-mode')?.addEventListener('click', showCloudModeScreen);
  $('btn-cm-go')?.addEventListener('click', () => {
    writeCloudMode(true);
    navigateToCloud();
  });
  $('btn-cm-cancel')?.addEventListener('click', () => showScreen('launcher'));
}

async function openExternal(url) {
  try {
    await invoke('open_external', { url });
  } catch (e) {
    console.error('open_external failed', e);
  }
}

function bindLauncherUI() {
  $('btn-logs').addEventListener('click', () => toggleLogs(true));
  $('btn-error-logs').addEventListener('click', () => toggleLogs(true));
  $('btn-close-logs').addEventListener('click', () => toggleLogs(false));

  $('btn-check-update').addEventListener('click', checkForUpdates);

  const box = $('chk-beta-channel');
  const label = $('lbl-beta-channel');
  invoke('get_user_config').then(
    (config) => {
      if (config && typeof config === 'object' && config.channel === 'beta') {
        box.checked = true;
        label.classList.add('active');
      }
    },
    () => {},
  );
  box.addEventListener('change', async () => {
    const ticked = box.checked;
    try {
      await invoke('set_user_config_key', { key: 'channel', value: ticked ? 'beta' : 'stable' });
      label.classList.toggle('active', ticked);
    } catch (e) {
      console.warn('[beta] save channel failed:', e);
      box.checked = !ticked;
    }
  });

  $('btn-restart').addEventListener('click', async () => {
    phase = 'loading';
    backendReadyAt = null;
    startedAt = Date.now();
    setStep('step-backend', 'pending', '正在重启…');
    setStep('step-configs', 'pending', '等待后端…');
    $('error-panel').classList.add('hidden');
    try {
      await invoke('restart_servers');
      if (pollTimer === null) startPolling();
    } catch (e) {
      showError('重启失败：' + e);
    }
  });
  $('btn-retry').addEventListener('click', () => $('btn-restart').click());

  for (const link of document.querySelectorAll('[data-external]')) {
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      openExternal(link.href);
    });
  }
}

function el(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children || []) node.append(child);
  return node;
}

function showCloudSplash() {
  const logo = el('img', { src: './velkaris-logo.png', alt: 'Lumevra', width: 96, height: 96 });
  const title = el('h2', { textContent: '切换至云账号模式' });
  title.style.color = 'var(--text)';
  const going = el('p', {}, ['正在打开 ', el('b', { textContent: CLOUD_DOMAIN }), ' …']);
  going.style.color = 'var(--muted)';
  const key = el('kbd', { textContent: 'ESC' });
  Object.assign(key.style, {
    background: 'var(--panel-2)', border: '1px solid var(--border)', borderRadius: '4px', padding: '1px 6px',
  });
  const hint = el('p', {}, ['按 ', key, ' 取消并回到本地工作台']);
  Object.assign(hint.style, { fontSize: '11px', color: 'var(--muted)' });
  const block = el('div', { className: 'cloud-splash' }, [logo, title, going, hint]);
  Object.assign(block.style, { textAlign: 'center', margin: 'auto' });
  $('launcher').replaceChildren(block);
}

function initCloud() {
  bindCloudMode();
  showCloudSplash();
  let aborted = false;
  const onKey = (ev) => {
    if (ev.key !== 'Escape' || aborted) return;
    aborted = true;
    document.removeEventListener('keydown', onKey);
    writeCloudMode(false);
    window.location.reload();
  };
  document.addEventListener('keydown', onKey);
  setTimeout(() => {
    if (!aborted) navigateToCloud();
  }, CLOUD_SPLASH_MS);
}

function initLocal() {
  bindLauncherUI();
  bindWizard();
  bindCloudMode();
  setInterval(tickTimer, CLOCK_PERIOD_MS);
  startPolling();
  poll();
  listen('launcher://spawned', () => console.log('[launcher] backend spawned')).catch((e) =>
    console.warn('event listen failed', e),
  );
}

function init() {
  if (readCloudMode()) initCloud();
  else initLocal();
}

init();
