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
    head_about: "About", about_core: "Core", head_log: "System log",
    log_empty: "The log is empty.", btn_refresh: "Refresh", btn_clear_log: "Clear",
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
}
