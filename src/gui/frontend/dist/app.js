"use strict";
// The page: it renders the status record the core sends, asks again a second
// after each answer, and turns the person's clicks into bound-method calls. It
// keeps no state of its own beyond what this window needs to draw (the blink
// of a connect in progress, the last record, the Tavik-Internet view).

const $ = (id) => document.getElementById(id);
const call = (method, ...args) => window.tavik.call(method, ...args);

const MIN_BLINK_MS = 1000;
const POLL_MS = 1000;

let lastState = null;
let connecting = false;
let zarnView = {};
let ksReleaseFailed = false;
let currentSection = "connect";

function showError(e) {
  const box = $("error");
  box.textContent = e && e.message ? e.message : String(e);
  box.hidden = false;
}

// Runs what a control does: a failure shows in the error box, a success clears it.
async function act(work) {
  try {
    await work();
    $("error").hidden = true;
    $("error").textContent = "";
  } catch (e) {
    showError(e);
  }
}

// A call to a method this core may not offer yet: its failure must not stop the page.
async function optional(method, ...args) {
  try { return await call(method, ...args); } catch (e) { return undefined; }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// ---- Sections ------------------------------------------------------------

function showSection(name) {
  currentSection = name;
  for (const sec of document.querySelectorAll(".section")) sec.hidden = sec.dataset.name !== name;
  for (const item of document.querySelectorAll("#nav [data-section]"))
    item.classList.toggle("active", item.dataset.section === name);
  if (name === "settings") act(loadSettingsForm);
  if (name === "split") act(enterSplit);
  if (name === "about") drawAbout().catch(showError);
  if (name === "log") loadLog().catch(showError);
}

// ---- Render ----------------------------------------------------------------

function connPhase(s, isConnecting) {
  if (isConnecting) return "connecting";
  if (s.connected) {
    const check = s.tunnel_check || "";
    if (check === "recovering") return "recovering";
    if (check !== "" && check !== "ok") return "dead";
    if (check === "") return "checking";
    return "on";
  }
  return "off";
}

function stateText(phase, check) {
  switch (phase) {
    case "on": return t("state_protected");
    case "connecting": return t("state_connecting");
    case "recovering": return t("state_recovering");
    case "checking": return t("state_checking");
    case "off": return t("state_off");
    default:
      if (check === "wrong_answer") return t("state_wrong_answer");
      if (check === "check_unavailable") return t("state_check_unavailable");
      return t("state_no_traffic");
  }
}

function render(s) {
  if (!s) return;
  lastState = s;
  drawBanners(s);

  const configured = s.configured !== false;
  $("first-run").hidden = configured;
  $("configured").hidden = !configured;

  const trouble = $("status");
  trouble.textContent = s.detail || (s.connected ? "connected" : "disconnected");
  trouble.classList.toggle("vh", !s.problem);
  trouble.classList.toggle("visible", !!s.problem);

  const covered = !!s.connected && s.tunnel_check === "ok";
  $("mascot-standing").hidden = covered;
  $("mascot-covered").hidden = !covered;
  $("mascot").classList.toggle("blink", connecting);

  const phase = connPhase(s, connecting);
  const line = $("conn-state");
  line.textContent = stateText(phase, s.tunnel_check);
  line.className = `conn-state ${phase}`;

  const btn = $("btn-connect");
  btn.textContent = s.connected ? t("btn_disconnect") : t("btn_connect");
  btn.classList.toggle("btn-disconnect", !!s.connected);
  btn.classList.toggle("btn-connect", !s.connected);
  btn.disabled = connecting || (!s.connected && !s.can_apply);

  drawTavikNet();
  drawKillSwitch(s);

  if (s.split_allowed === false) {
    $("link-split").hidden = true;
    if (currentSection === "split") showSection("settings");
  } else {
    $("link-split").hidden = false;
  }

  drawProfile(s);
  drawNodePicker(Array.isArray(s.nodes) ? s.nodes : []);
  drawSplitPending(s);
}

function drawKillSwitch(s) {
  const offered = !!s.kill_switch_offered;
  const splitOn = !!s.split_active;
  const unavailable = s.kill_switch_state === "unavailable";
  $("ks-row").hidden = !offered;
  $("ks-check").disabled = splitOn;
  $("ks-row").classList.toggle("dim", splitOn);
  const note = $("ks-note");
  note.textContent = unavailable && !splitOn ? t("killswitch_admin_note") : t("killswitch_split_note");
  note.hidden = !(offered && (splitOn || unavailable));
  $("ks-socks-note").hidden = !s.kill_switch_socks_note;
}

function drawProfile(s) {
  const plan = s.tier === "paid" ? "plan_premium" : s.tier === "free" ? "plan_free" : "plan_unknown";
  $("profile-plan").textContent = t(plan);
  const until = Number(s.paid_until || 0);
  $("profile-expiry").textContent =
    until > 0 ? `${t("profile_until")} ${new Date(until * 1000).toLocaleDateString()}` : "";
}

function drawNodePicker(nodes) {
  const picker = $("node-picker");
  const key = nodes.map((n) => n.label + (n.current ? "*" : "")).join("|") + "/" + t("node_auto");
  if (picker.dataset.key !== key) {
    // Rebuilding closes an open list under the pointer, so only when something changed.
    picker.dataset.key = key;
    picker.replaceChildren();
    picker.add(new Option(t("node_auto"), "-1"));
    nodes.forEach((n, i) => picker.add(new Option((n.current ? "● " : "") + (n.label || n.id), String(i))));
  }
  const chosen = nodes.findIndex((n) => n.selected);
  picker.value = String(chosen);
  picker.disabled = nodes.length === 0;
}

function drawBanners(s) {
  // Update advice.
  const advice = s.update;
  const update = $("banner-update");
  if (!advice || !advice.level) {
    update.hidden = true;
  } else {
    const critical = advice.level === "critical";
    const lead = fill(t(critical ? "update_critical" : "update_available"), "version", advice.target || "");
    $("update-text").textContent = lead + (advice.reason ? t(`update_why_${advice.reason}`) : "");
    update.classList.toggle("critical", critical);
    update.classList.toggle("recommended", !critical);
    $("btn-update-dismiss").hidden = critical;
    update.hidden = update.dataset.dismissed === (advice.target || "") && !critical && !!advice.target;
  }

  // Displaced device.
  const displaced = s.displaced;
  const dBanner = $("banner-displaced");
  if (displaced && displaced.active) {
    const limit = Number(displaced.limit || 0);
    $("displaced-text").textContent = limit > 0 ? fill(t("displaced_with_limit"), "limit", limit) : t("displaced");
    dBanner.hidden = false;
  } else {
    dBanner.hidden = true;
  }

  $("banner-deleted").hidden = s.accountDeleted !== true;

  // Kill switch held.
  const held = s.kill_switch_state === "held";
  if (!held) ksReleaseFailed = false;
  $("banner-ks-held").hidden = !held;
  if (held) {
    $("ks-held-text").textContent = ksReleaseFailed ? t("killswitch_release_failed")
      : s.kill_switch_needs_admin ? t("killswitch_held_admin") : t("killswitch_held");
  }
}

function tavikNetAction() {
  if (typeof zarnView.supported !== "boolean") return "setup";
  if (zarnView.supported === true && zarnView.trusted_on === false) return "setup";
  return zarnView.enabled ? "off" : "on";
}

function drawTavikNet() {
  const btn = $("btn-tavik-net");
  const action = tavikNetAction();
  btn.dataset.action = action;
  btn.textContent = t(action === "setup" ? "btn_tavik_net" : action === "off" ? "btn_tavik_net_off" : "btn_tavik_net_on");
  btn.classList.toggle("btn-disconnect", action === "off");
  btn.classList.toggle("btn-connect", action !== "off");
  const connected = !!(lastState && lastState.connected);
  btn.disabled = !connected;
  btn.title = connected ? "" : t("tip_tavik_net_off");
}

// ---- Controls ------------------------------------------------------------

async function onConnect() {
  if (lastState && lastState.connected) {
    render(await call("Disconnect"));
    return;
  }
  connecting = true;
  if (lastState) render(lastState);
  const started = Date.now();
  let answer;
  try {
    answer = await call("Connect");
  } finally {
    const rest = MIN_BLINK_MS - (Date.now() - started);
    if (rest > 0) await sleep(rest);
    connecting = false;
  }
  render(answer);
}

// The index is the node's position in the last record's list, -1 for Auto.
async function onNodePicked() {
  const index = Number($("node-picker").value);
  const method = lastState && lastState.connected ? "SwitchNode" : "Select";
  try {
    render(await call(method, index));
  } catch (e) {
    if (lastState) render(lastState);  // the picker goes back to the choice the core holds
    throw e;
  }
}

async function onTavikNet() {
  const action = $("btn-tavik-net").dataset.action;
  if (action === "setup") {
    showSection("zarn");
    return;
  }
  const answer = await call("SetZarnInternet", action === "on");
  render(answer);
  const view = await optional("GetZarnInternet");
  if (view) zarnView = view;
  drawTavikNet();
}

async function openPortal() {
  const url = await call("PortalURL");
  if (url) await call("OpenURL", url);
}

async function onDismissUpdate() {
  const advice = lastState && lastState.update;
  if (!advice || !advice.target) return;
  $("banner-update").dataset.dismissed = advice.target;
  $("banner-update").hidden = true;
  await call("DismissUpdate", advice.target);
}

async function whileDisabled(button, work) {
  button.disabled = true;
  try { await work(); } finally { button.disabled = false; }
}

async function onReclaim() {
  await whileDisabled($("btn-reclaim"), async () => render(await call("ReclaimDevice")));
}

async function onReleaseKillSwitch() {
  await whileDisabled($("btn-ks-release"), async () => {
    const answer = await call("ReleaseKillSwitch");
    ksReleaseFailed = !!answer && answer.kill_switch_state === "held";
    render(answer);
  });
}

function importMessage(result) {
  if (result.error) {
    const words = result.code ? t(`import_${result.code}`) : "";
    return words || result.error || t("import_failed");
  }
  return "";
}

async function onOnboardImport() {
  const result = await importConfig();
  const alert = $("onboard-alert");
  if (result && result.error) {
    alert.textContent = importMessage(result);
    alert.hidden = false;
    return;
  }
  if (!result || result.ok === false) return;  // the person cancelled the file picker
  alert.textContent = "";
  alert.hidden = true;
  await loadForms();
  render(await call("Status"));
}

async function onResetDNS() {
  render(await call("ResetSystemDNS"));
}

// ---- Settings ----------------------------------------------------------------

let savedForm = null;
let deleteTimer = null;
const DELETE_ARM_MS = 5000;

// Browser mode has no native dialog: the page's own picker chooses the file
// and its bytes are handed to the core before the method that opens it. False
// when the person cancelled the picker.
function pickFile() {
  const input = $("file-pick");
  return new Promise((done) => {
    const finish = (file) => {
      input.removeEventListener("change", onChange);
      input.removeEventListener("cancel", onCancel);
      done(file);
    };
    const onChange = () => finish(input.files && input.files[0] ? input.files[0] : null);
    const onCancel = () => finish(null);
    input.addEventListener("change", onChange);
    input.addEventListener("cancel", onCancel);
    input.value = "";
    input.click();
  });
}

// Calls a method that opens a file; in browser mode the file goes over first.
// A file the core cannot take gives the refusal a file that is not ours gets.
async function callWithFile(method) {
  if (window.tavik.mode === "browser") {
    const file = await pickFile();
    if (!file) return { ok: false };
    try {
      await window.tavik.offer(file);
    } catch (e) {
      return { ok: false, error: e.message || String(e), code: "not_a_file" };
    }
  }
  return call(method);
}

const importConfig = () => callWithFile("ImportSettings");

// Browser mode: what a save dialog wrote is offered to the person as a download.
async function downloadSaved() {
  if (window.tavik.mode !== "browser") return true;
  const saved = await window.tavik.saved();
  if (!saved) return false;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(saved.blob);
  link.download = saved.name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return true;
}

function settingsMessage(key, text, problem) {
  const line = $("settings-msg");
  line.dataset.key = key;
  line.textContent = text === undefined ? t(key) : text;
  line.classList.toggle("problem", !!problem);
}

const errorText = (e) => fill(t("msg_error"), "e", e);

function currentForm() {
  return {
    control_url: $("set-control-url").value.trim(),
    identity_id: $("set-identity-id").value.trim(),
    identity_secret: $("set-identity-secret").value.trim(),
    signing_pubkey: $("set-signing-key").value.trim(),
    socks_port: $("set-socks-port").value.trim(),
    kill_switch: $("ks-check").checked,
  };
}

function formChanged() {
  if (!savedForm) return false;
  const now = currentForm();
  return Object.keys(now).some((k) => now[k] !== savedForm[k]);
}

function drawSaveRevert() {
  const changed = formChanged();
  $("btn-save").disabled = !changed;
  $("btn-revert").disabled = !changed;
}

// Decimal integers only; anything else is 0.
function fieldNumber(text) {
  return /^\d+$/.test(text.trim()) ? Number.parseInt(text.trim(), 10) : 0;
}

async function loadSettingsForm() {
  const settings = (await call("GetSettings")) || {};
  const text = (key) => (typeof settings[key] === "string" ? settings[key] : "");
  $("set-control-url").value = text("control_url");
  $("set-identity-id").value = text("identity_id");
  $("set-identity-secret").value = text("identity_secret");
  $("set-signing-key").value = text("signing_pubkey");
  $("set-socks-port").value = settings.socks_port ? String(settings.socks_port) : "";
  const mode = await optional("GetConnectMode");
  if (typeof mode === "string") $("set-connect-mode").value = mode;
  $("ks-check").checked = settings.kill_switch !== false;
  // The consent box shows only where the core runs diagnostics.
  const diag = await optional("Diagnostics");
  $("diag-row").hidden = !diag;
  if (diag && typeof diag.consented === "boolean") $("set-diag").checked = diag.consented;
  accountId = text("identity_id").trim();
  drawAccountLine();
  savedForm = currentForm();
  drawSaveRevert();
}

async function onSave() {
  const stored = (await call("GetSettings")) || {};
  const form = currentForm();
  const next = {
    ...stored,
    control_url: form.control_url,
    identity_id: form.identity_id,
    identity_secret: form.identity_secret,
    signing_pubkey: form.signing_pubkey,
    socks_port: fieldNumber(form.socks_port),
    connect_mode: $("set-connect-mode").value,
    kill_switch: form.kill_switch,
  };
  const err = await call("SaveSettings", next);
  if (err) {
    settingsMessage("msg_error", errorText(err), true);
    return;
  }
  settingsMessage("msg_saved");
  savedForm = currentForm();
  drawSaveRevert();
  render(await call("Status"));
}

async function onRevert() {
  await loadSettingsForm();
  settingsMessage("msg_reverted");
}

function disarmDelete() {
  if (deleteTimer) clearTimeout(deleteTimer);
  deleteTimer = null;
  $("btn-delete").textContent = t("btn_delete");
  delete $("btn-delete").dataset.armed;
}

async function onDelete() {
  if (!deleteTimer) {
    $("btn-delete").textContent = t("btn_delete_confirm");
    $("btn-delete").dataset.armed = "true";
    deleteTimer = setTimeout(disarmDelete, DELETE_ARM_MS);
    return;
  }
  disarmDelete();
  render(await call("DeleteConfig"));
  await loadSettingsForm();
  settingsMessage("msg_deleted");
  showSection("connect");
}

async function onSettingsImport() {
  const result = await importConfig();
  if (result && result.error) {
    settingsMessage("import_" + (result.code || "failed"), importMessage(result), true);
    return;
  }
  if (!result || result.ok === false) return;
  await loadForms();
  settingsMessage("msg_config_imported");
  render(await call("Status"));
}

async function onImportBundle() {
  const result = await callWithFile("ImportBundle");
  if (result && result.error) {
    settingsMessage("import_" + (result.code || "failed"), importMessage(result), true);
    return;
  }
  if (!result || result.ok === false) return;
  settingsMessage("msg_bundle_imported");
}

async function onExportBundle() {
  const err = await call("ExportBundle");
  if (err) {
    settingsMessage("msg_error", errorText(err), true);
    return;
  }
  if (await downloadSaved()) settingsMessage("msg_bundle_exported");
}

async function onDeleteAccount() {
  const portal = await call("PortalURL");
  if (portal) await call("OpenURL", portal.replace(/\/+$/, "") + "/#/delete-account");
}

async function onClearProxy() {
  render(await call("ClearSystemProxy"));
}

async function onConnectMode() {
  render(await call("SetConnectMode", $("set-connect-mode").value));
}

async function onDiagConsent() {
  await call("SetDiagnostics", $("set-diag").checked);
}

// ---- Split Tunneling ---------------------------------------------------------

let split = { enabled: false, apps_include: false, apps: [], sites_include: false, sites: [] };
let splitDirty = false;

function splitFrom(record) {
  const r = record || {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  return {
    enabled: r.enabled === true,
    apps_include: r.apps_include === true,
    apps: list(r.apps),
    sites_include: r.sites_include === true,
    sites: list(r.sites),
  };
}

const sameSplit = (a, b) => JSON.stringify(splitFrom(a)) === JSON.stringify(splitFrom(b));

function splitMessage(key) {
  const line = $("split-msg");
  line.dataset.key = key;
  line.textContent = key ? t(key) : "";
}

async function loadSplit() {
  const stored = await optional("GetSplit");
  if (!splitDirty && stored) split = splitFrom(stored);
  drawSplit();
}

async function enterSplit() {
  await loadSplit();
  const apps = await call("RunningApps");
  const select = $("split-app-select");
  const first = select.options[0];
  select.replaceChildren(first);
  for (const name of Array.isArray(apps) ? apps : []) select.add(new Option(name, name));
}

function drawChips(box, items, key) {
  box.replaceChildren();
  for (const item of items) {
    const chip = document.createElement("span");
    chip.className = "chip";
    chip.classList.toggle("dim", !split.enabled);
    const label = document.createElement("span");
    label.textContent = item;
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "−";
    remove.setAttribute("aria-label", item);
    remove.disabled = !split.enabled;
    remove.addEventListener("click", () => {
      split[key] = split[key].filter((x) => x !== item);
      splitEdited();
    });
    chip.append(label, remove);
    box.append(chip);
  }
}

function drawSplit() {
  const on = split.enabled;
  $("split-enabled").checked = on;
  $("split-apps-include").checked = split.apps_include;
  $("split-sites-include").checked = split.sites_include;
  $("split-apps-ex").classList.toggle("on", on && !split.apps_include);
  $("split-apps-in").classList.toggle("on", on && split.apps_include);
  $("split-sites-ex").classList.toggle("on", on && !split.sites_include);
  $("split-sites-in").classList.toggle("on", on && split.sites_include);
  for (const id of ["split-app-select", "split-app-add", "split-apps-include", "split-site-input", "split-site-add",
    "split-sites-include"]) $(id).disabled = !on;
  drawChips($("split-apps"), split.apps, "apps");
  drawChips($("split-sites"), split.sites, "sites");
}

function splitEdited() {
  splitDirty = true;
  splitMessage("split_unapplied");
  drawSplit();
}

function addTo(key, text) {
  const value = text.trim();
  if (!value || split[key].includes(value)) return false;
  split[key] = [...split[key], value];
  return true;
}

function onAddApp() {
  if (addTo("apps", $("split-app-select").value)) splitEdited();
}

function onAddSite() {
  const field = $("split-site-input");
  const added = addTo("sites", field.value);
  field.value = "";
  if (added) splitEdited();
}

// A change counts as applied only when it was saved and the running engine
// took it; otherwise the edits stay, marked as not applied.
async function onApplySplit() {
  const sent = splitFrom(split);
  const answer = await call("SetSplit", sent);
  render(answer);
  const stored = await call("GetSplit");
  if (sameSplit(stored, sent) && !(answer && answer.split_pending)) {
    splitDirty = false;
    splitMessage("split_applied");
  } else {
    splitDirty = true;
    splitMessage("split_unapplied");
  }
}

// The saved choice is not in force on the running connection (the core was
// busy when it came): say so until it is.
function drawSplitPending(s) {
  if (s && s.split_pending && !splitDirty) splitMessage("split_unapplied");
  else if (s && !s.split_pending && !splitDirty && $("split-msg").dataset.key === "split_unapplied") splitMessage("");
}

function wireSettings() {
  const form = $("settings-form");
  form.addEventListener("submit", (ev) => ev.preventDefault());
  for (const id of ["set-control-url", "set-identity-id", "set-identity-secret", "set-signing-key", "set-socks-port",
    "ks-check"]) {
    $(id).addEventListener("input", drawSaveRevert);
    $(id).addEventListener("change", drawSaveRevert);
  }
  $("set-connect-mode").addEventListener("change", () => act(onConnectMode));
  $("set-diag").addEventListener("change", () => act(onDiagConsent));
  $("btn-save").addEventListener("click", () => act(onSave));
  $("btn-revert").addEventListener("click", () => act(onRevert));
  $("btn-delete").addEventListener("click", () => act(onDelete));
  $("btn-import").addEventListener("click", () => act(onSettingsImport));
  $("btn-import-bundle").addEventListener("click", () => act(onImportBundle));
  $("btn-export-bundle").addEventListener("click", () => act(onExportBundle));
  $("btn-delete-account").addEventListener("click", () => act(onDeleteAccount));
  $("btn-clear-proxy").addEventListener("click", () => act(onClearProxy));

  $("split-enabled").addEventListener("change", () => { split.enabled = $("split-enabled").checked; splitEdited(); });
  $("split-apps-include").addEventListener("change", () => {
    split.apps_include = $("split-apps-include").checked;
    splitEdited();
  });
  $("split-sites-include").addEventListener("change", () => {
    split.sites_include = $("split-sites-include").checked;
    splitEdited();
  });
  $("split-app-add").addEventListener("click", onAddApp);
  $("split-site-add").addEventListener("click", onAddSite);
  $("split-site-input").addEventListener("keydown", (ev) => { if (ev.key === "Enter") onAddSite(); });
  $("split-apply").addEventListener("click", () => act(onApplySplit));
}

// ---- Small sections --------------------------------------------------------

async function drawAbout() {
  const [app, core, control] = await Promise.all([call("AppVersion"), call("CoreVersion"), optional("ControlAddress")]);
  $("app-version").textContent = app;
  $("core-version").textContent = core;
  const line = $("about-control");
  const moved = $("about-control-delivered");
  if (control && control.url) {
    line.textContent = `${t("about_control")} ${control.url}`;
    line.hidden = false;
    moved.hidden = !control.delivered;
  } else {
    line.hidden = true;
    moved.hidden = true;
  }
}

async function loadLog() {
  window.tavik.call("LogPath").then((p) => { $("log-path").textContent = p; }, () => { $("log-path").textContent = ""; });
  const text = await call("ReadLog");
  const box = $("log-text");
  box.dataset.empty = String(text === "");
  box.value = text === "" ? t("log_empty") : text;
  box.scrollTop = box.scrollHeight;
}

async function clearLog() {
  await call("ClearLog");
  await loadLog();
}

function drawFaq() {
  const list = $("faq-list");
  list.replaceChildren();
  const pairs = Array.isArray(t("faq")) ? t("faq") : [];
  for (const [question, answer] of pairs) {
    const item = document.createElement("div");
    item.className = "faq-item";
    const q = document.createElement("button");
    q.type = "button";
    q.className = "faq-q";
    const a = document.createElement("p");
    a.className = "faq-a";
    a.textContent = answer;
    a.hidden = true;
    const draw = () => { q.textContent = `${question} ${a.hidden ? "▾" : "▴"}`; };
    q.addEventListener("click", () => { a.hidden = !a.hidden; draw(); });
    draw();
    item.append(q, a);
    list.append(item);
  }
}

// ---- Language and theme ----------------------------------------------------

const THEMES = ["system", "light", "dark"];
const THEME_FACES = { system: "🌓", light: "☀️", dark: "🌙" };

function getTheme() {
  let stored = null;
  try { stored = localStorage.getItem("zarn-theme"); } catch (e) { /* no storage */ }
  return stored === "light" || stored === "dark" ? stored : "system";
}

function applyTheme(name) {
  const theme = THEMES.includes(name) ? name : "system";
  try { localStorage.setItem("zarn-theme", theme); } catch (e) { /* no storage */ }
  if (theme === "system") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  drawThemeButton();
}

function drawThemeButton() {
  const theme = getTheme();
  const btn = $("theme-btn");
  btn.textContent = THEME_FACES[theme];
  btn.title = t(`theme_${theme}`);
}

function fillLangSelect() {
  const select = $("settings-lang");
  select.replaceChildren(...LANGS.map((code) => new Option(LANG_NAMES[code], code)));
}

// What the keyed elements do not carry: texts drawn from the state, the
// FAQ, About while shown, both language controls; then the core is told, so
// that the prose it writes follows, and its direct-mode view is drawn.
function redrawForLang(code) {
  $("lang-pill").value = code;
  $("settings-lang").value = code;
  drawFaq();
  drawThemeButton();
  drawAccountLine();
  if ($("log-text").dataset.empty === "true") $("log-text").value = t("log_empty");
  if (currentSection === "about") drawAbout().catch(showError);
  if (lastState) render(lastState);
  drawTavikNet();
  disarmDelete();
  if (savedForm) drawSplit();
  optional("SetLang", code).then((view) => {
    if (view && typeof view === "object" && typeof renderDirect === "function") renderDirect(view);
  });
}

// ---- Start -------------------------------------------------------------------

// The account line of the profile card, from the stored settings.
let accountId = "";

function drawAccountLine() {
  $("profile-account").textContent = accountId ? `${t("profile_account")} ${accountId}` : "";
}

// The settings form, the split form and the Tavik-Internet views; whichever
// of them this core serves.
async function loadForms() {
  // A form that cannot load now is loaded again when its section is shown;
  // it must not keep the page from polling.
  await loadSettingsForm().catch(() => {});
  await loadSplit();
  const view = await optional("GetZarnInternet");
  if (view) zarnView = view;
  await optional("GetZarnDirect");
}

async function poll() {
  try {
    render(await call("Status"));
  } catch (e) {
    /* the next poll asks again */
  }
}

// One Status call at a time: the next is asked for a period after the last one
// settled, however long the core took and whatever it answered.
function pollForever() {
  setTimeout(() => poll().finally(pollForever), POLL_MS);
}

function wire() {
  for (const el of document.querySelectorAll("[data-section]")) {
    el.addEventListener("click", (ev) => { ev.preventDefault(); showSection(el.dataset.section); });
  }
  $("btn-connect").addEventListener("click", () => act(onConnect));
  $("node-picker").addEventListener("change", () => act(onNodePicked));
  $("btn-tavik-net").addEventListener("click", () => act(onTavikNet));
  $("btn-invite").addEventListener("click", () => act(openPortal));
  $("btn-signup").addEventListener("click", () => act(openPortal));
  $("btn-onboard-import").addEventListener("click", () => act(onOnboardImport));
  $("btn-update-dismiss").addEventListener("click", () => act(onDismissUpdate));
  $("btn-reclaim").addEventListener("click", () => act(onReclaim));
  $("btn-ks-release").addEventListener("click", () => act(onReleaseKillSwitch));
  $("btn-reset-dns").addEventListener("click", () => act(onResetDNS));
  wireSettings();
  $("log-refresh").addEventListener("click", () => act(loadLog));
  $("log-clear").addEventListener("click", () => act(clearLog));
  $("lang-pill").addEventListener("change", () => applyLang($("lang-pill").value));
  $("settings-lang").addEventListener("change", () => applyLang($("settings-lang").value));
  $("theme-btn").addEventListener("click", () => {
    const next = THEMES[(THEMES.indexOf(getTheme()) + 1) % THEMES.length];
    applyTheme(next);
  });
}

async function start() {
  wire();
  fillLangSelect();
  onLangChange(redrawForLang);
  applyLang(getLang());
  drawThemeButton();
  showSection("connect");
  // A resolver left pointing at a tunnel of an earlier run is repaired by the
  // core, which does so only when the helper is installed and no tunnel runs;
  // its outcome goes to the log, not to the status line.
  await optional("ResetStaleDNS");
  await loadForms();
  await poll();
  pollForever();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => start().catch(showError));
else start().catch(showError);
