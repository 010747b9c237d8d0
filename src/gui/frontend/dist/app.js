"use strict";
// The page: versions and the system log, through window.tavik.call.

const $ = (id) => document.getElementById(id);

function showError(e) {
  const box = $("error");
  box.textContent = e && e.message ? e.message : String(e);
  box.hidden = false;
}

async function loadAbout() {
  const [app, core] = await Promise.all([window.tavik.call("AppVersion"), window.tavik.call("CoreVersion")]);
  $("app-version").textContent = app;
  $("core-version").textContent = core;
}

async function loadLog() {
  // LogPath is optional here: a host without it still shows the log.
  window.tavik.call("LogPath").then((p) => { $("log-path").textContent = p; }, () => { $("log-path").textContent = ""; });
  const text = await window.tavik.call("ReadLog");
  const box = $("log-text");
  box.value = text === "" ? t("log_empty") : text;
  box.scrollTop = box.scrollHeight;
}

async function clearLog() {
  await window.tavik.call("ClearLog");
  await loadLog();
}

function start() {
  applyLang(getLang());
  $("log-refresh").addEventListener("click", () => loadLog().catch(showError));
  $("log-clear").addEventListener("click", () => clearLog().catch(showError));
  loadAbout().catch(showError);
  loadLog().catch(showError);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
