'use strict';

// The window shell injects the bridge before any page script runs. Outside the
// shell this first line throws, so nothing is bound and the page keeps its load state.
const { invoke } = window.__LUMEVRA__.core;
const { listen } = window.__LUMEVRA__.event;
// Only present once the updater service is wired in; callers test for null.
const checkUpdate = window.__LUMEVRA__.updater?.check ?? null;
const relaunch = window.__LUMEVRA__.process?.relaunch ?? null;

// Exactly one screen is visible at a time.
function showScreen(id) {
  for (const el of document.querySelectorAll('.screen')) {
    el.classList.add('hidden');
  }
  const target = document.getElementById(id);
  if (target) target.classList.remove('hidden');
}
