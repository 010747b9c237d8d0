"use strict";
// Every word the page shows, by language; English is the fallback.
const LANGS = ["cs", "de", "en", "es", "pl", "ru"];

const I18N = {
  cs: {
    head_about: "O aplikaci", about_core: "Jádro", head_log: "Systémový protokol",
    log_empty: "Protokol je prázdný.", btn_refresh: "Obnovit", btn_clear_log: "Vymazat",
  },
  de: {
    head_about: "Über", about_core: "Kern", head_log: "Systemprotokoll",
    log_empty: "Das Protokoll ist leer.", btn_refresh: "Aktualisieren", btn_clear_log: "Leeren",
  },
  en: {
    nav_connect: "Connect", nav_settings: "Settings", nav_zarn: "Tavik-Internet", nav_about: "About",
    nav_diag: "Diagnostics", nav_log: "System log",
    head_connect: "Connect", head_settings: "Settings", head_zarn: "Tavik-Internet", head_diag: "Diagnostics",
    head_about: "About", head_log: "System log",
    about_core: "Core", about_control: "Control plane",
    about_control_delivered: "The service moved this install to this address; the one your configuration names stays as the fallback.",
    about_blurb: "Tavik-VPN on the Zarn network. Our internet knows no borders.",
    log_empty: "The log is empty.", btn_refresh: "Refresh", btn_clear_log: "Clear",
    theme_system: "System theme", theme_light: "Light theme", theme_dark: "Dark theme",
    tip_language: "Interface language",

    onboard_hint: "Import your operator config (.zarn.json) to get started",
    btn_signup: "Sign up",
    tip_signup: "Opens the client portal in your browser — the app registers nobody itself; the portal issues the config you then import here",
    btn_import_config: "Import config",
    import_failed: "Import failed",
    import_not_a_file: "That file could not be read as a tavik config or bundle.",
    import_no_config: "Import your config from the portal first — a signed bundle is checked against the key it carries.",
    import_bad_key: "The signing key in your settings is unusable. Re-import your config from the portal.",
    import_bad_signature: "The signature on this bundle does not verify. It may be corrupted, or not from this operator.",
    import_too_old: "This bundle is more than 3 days old. Ask the operator for a fresh one.",
    import_wrong_account: "This bundle was issued to a different account. Ask the operator for one for yours.",

    state_protected: "Protected", state_connecting: "Connecting…", state_recovering: "Reconnecting…",
    state_checking: "Connected — checking…", state_off: "Not protected",
    state_no_traffic: "Connected, but nothing is getting through",
    state_wrong_answer: "Connected, but the wrong thing answered",
    state_check_unavailable: "Connected — not checked",
    btn_connect: "Connect", btn_disconnect: "Disconnect",
    btn_tavik_net: "Tavik-Internet", btn_tavik_net_on: "Tavik-Internet — Connect",
    btn_tavik_net_off: "Tavik-Internet — Disconnect",
    tip_tavik_net_off: "Connect the VPN first — Tavik-Internet resolves names through the tunnel",
    btn_invite: "Invite friends",
    node_auto: "Auto — fastest node",

    plan_premium: "Premium plan", plan_free: "Free plan", plan_unknown: "Plan: —",
    profile_account: "Account ID:", profile_until: "Valid until:",

    update_available: "An update is available: version {version}",
    update_critical: "Please update: version {version}",
    update_why_security: " — it fixes a security problem",
    update_why_protocol: " — older versions are about to stop working",
    update_why_nodes: " — older versions cannot use the current servers",
    update_why_features: " — it brings new features",
    update_dismiss: "Not now",

    displaced_with_limit: "This device was disconnected. Devices allowed at once: {limit}",
    displaced: "This device was disconnected: your account is in use on other devices.",
    displaced_reclaim: "Use this device again",
    account_deleted: "Your account has been deleted, so this app has signed out of it. To use Tavik again, create a new account in the portal and import its config.",

    killswitch_held: "The kill switch is blocking the internet: the connection ended without a disconnect. Connect again, or turn the kill switch off.",
    killswitch_held_admin: "The kill switch is blocking the internet: the connection ended without a disconnect. Turning it off needs administrator rights.",
    killswitch_release: "Turn off kill switch",
    killswitch_release_failed: "Could not turn off the kill switch. Restarting the computer clears it.",
    killswitch_socks_note: "The kill switch works only in TUN mode; this connection is not covered.",
    killswitch_split_note: "Kill switch is off while split tunneling is on — it can't let split-excluded apps reach the internet.",
    killswitch_admin_note: "On Windows the kill switch works only when tavik runs as administrator (TUN mode).",
    settings_killswitch: "Kill switch (block leaks in full-tunnel mode)",
    link_split: "Split Tunneling →",
    btn_reset_dns: "Reset DNS",
    tip_reset_dns: "Restores the system's DNS settings that a full tunnel changed",
  },
  es: {
    head_about: "Acerca de", about_core: "Núcleo", head_log: "Registro del sistema",
    log_empty: "El registro está vacío.", btn_refresh: "Actualizar", btn_clear_log: "Borrar",
  },
  pl: {
    head_about: "O programie", about_core: "Rdzeń", head_log: "Dziennik systemowy",
    log_empty: "Dziennik jest pusty.", btn_refresh: "Odśwież", btn_clear_log: "Wyczyść",
  },
  ru: {
    head_about: "О программе", about_core: "Ядро", head_log: "Системный журнал",
    log_empty: "Журнал пуст.", btn_refresh: "Обновить", btn_clear_log: "Очистить",
  },
};

let currentLang = "en";

function t(key) {
  const own = I18N[currentLang];
  if (own && Object.hasOwn(own, key)) return own[key];
  return Object.hasOwn(I18N.en, key) ? I18N.en[key] : "";
}

function getLang() {
  let stored = null;
  try { stored = localStorage.getItem("zarn-lang"); } catch (e) { /* no storage */ }
  if (LANGS.includes(stored)) return stored;
  const system = (navigator.language || "").slice(0, 2).toLowerCase();
  return LANGS.includes(system) ? system : "en";
}

function applyLang(code) {
  currentLang = LANGS.includes(code) ? code : "en";
  try { localStorage.setItem("zarn-lang", currentLang); } catch (e) { /* no storage */ }
  document.documentElement.lang = currentLang;
  for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll("[data-i18n-tip]")) el.title = t(el.dataset.i18nTip);
  if (typeof onLangApplied === "function") onLangApplied(currentLang);
}
