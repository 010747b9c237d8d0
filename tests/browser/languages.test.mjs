// A change of language in the running application, in Debian's Chromium: the
// page starts in English, and after a switch through either language control
// no section shows a text of the English table any more, while each shows as
// many texts of the chosen language as it showed English ones. About switches
// while it is open; the choice survives a reload.
//
//   node languages.test.mjs [host executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { URL_LINE, isolatedEnv, openChromium, startUntil, stringTable, tavikPath } from "./harness.mjs";

const { I18N } = stringTable();
const SECTIONS = ["connect", "settings", "split", "zarn", "faq", "about", "diag", "log"];

let scratch, host, browser, page;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-languages-"));
  mkdirSync(path.join(scratch, "config", "zarn"), { recursive: true });
  writeFileSync(path.join(scratch, "config", "zarn", "config.json"), JSON.stringify({
    control_url: "http://127.0.0.1:9", identity_id: "lang-test", identity_secret: "secret",
    signing_pubkey: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", connect_mode: "socks",
  }));
  const env = isolatedEnv(scratch, { ZARN_STATE_DIR: path.join(scratch, "state") });
  const app = await startUntil(tavikPath, ["--browser"], { env }, URL_LINE, "tavik");
  host = app.child;
  ({ browser, page } = await openChromium(scratch, app.match[1], { locale: "en-US" }));
  await page.waitForFunction(() => document.getElementById("conn-state").textContent !== "", null, { timeout: 20000 });
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) host.kill("SIGTERM");
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// The texts of `lang` that differ from those of `other` (the FAQ's questions
// and answers among them): the ones that tell the two languages apart.
function ownTexts(lang, other) {
  const flat = (table) => Object.entries(table).flatMap(([k, v]) => (k === "faq" ? v.flat() : [v]));
  const others = new Set(flat(I18N[other]));
  return flat(I18N[lang]).filter((text) => !others.has(text) && text.trim().length > 1);
}

// What a person sees of the page now: the own text of every element drawn on
// screen, its tooltip, the options of its selects and the log box's text.
const seenTexts = () => page.evaluate(() => {
  const out = [];
  for (const el of document.querySelectorAll("body *")) {
    if (el.getClientRects().length === 0 || el.closest("[hidden]")) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("").trim();
    if (own) out.push(own);
    if (el.title) out.push(el.title);
    if (el.tagName === "SELECT") for (const o of el.options) out.push(o.textContent.trim());
    if (el.tagName === "TEXTAREA") out.push(el.value.trim());
  }
  return out;
});

// The seen texts that are (or begin with, or, when long, contain) one of `texts`.
function matching(seen, texts) {
  return seen.filter((s) => texts.some((t) => s === t || s.startsWith(`${t} `) || (t.length >= 12 && s.includes(t))));
}

async function show(section) {
  if (section === "split") {
    await show("settings");
    await page.click("#link-split");
  } else {
    await page.click(`#nav a[data-section="${section}"]`);
  }
  await page.waitForSelector(`#sec-${section}`, { state: "visible" });
  if (section === "faq") {
    // Every answer open, so that the answers are seen too.
    for (const q of await page.$$("#faq-list .faq-q")) await q.click();
  }
  if (section === "about") await page.waitForFunction(() => document.getElementById("app-version").textContent !== "…");
  if (section === "log") await page.waitForFunction(() => document.getElementById("log-text").value !== "");
}

// Per section: how many seen texts belong to `lang` only, and which belong to `other` only.
async function census(lang, other) {
  const mine = ownTexts(lang, other), theirs = ownTexts(other, lang);
  const out = {};
  for (const section of SECTIONS) {
    await show(section);
    const seen = await seenTexts();
    out[section] = { own: matching(seen, mine).length, foreign: matching(seen, theirs) };
  }
  return out;
}

let english;

test("the page starts in English and shows English texts in its sections", async () => {
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  english = await census("en", "de");
  for (const [section, c] of Object.entries(english)) assert.deepEqual(c.foreign, [], `German in ${section}`);
  const total = Object.values(english).reduce((n, c) => n + c.own, 0);
  assert.ok(total >= 40, `English texts seen: ${JSON.stringify(english)}`);
  // The sidebar is seen on every section (a heading that repeats its link adds
  // no text): the section with the fewest texts shows the sidebar's alone.
  const sidebar = Math.min(...Object.values(english).map((c) => c.own));
  assert.ok(sidebar >= 6, JSON.stringify(english));
  assert.ok(english.connect.own >= sidebar + 4, JSON.stringify(english));
  assert.equal(english.faq.own, sidebar + 18, "nine questions and answers");
});

test("About redraws at once when the pill switches to German while it is open", async () => {
  await show("about");
  await page.selectOption("#lang-pill", "de");
  const about = await page.evaluate(() => ({
    core: document.querySelector('#sec-about [data-i18n="about_core"]').textContent,
    head: document.querySelector("#sec-about h1").textContent,
    lang: document.documentElement.lang,
    stored: localStorage.getItem("zarn-lang"),
    select: document.getElementById("settings-lang").value,
  }));
  assert.deepEqual(about, { core: I18N.de.about_core, head: I18N.de.head_about, lang: "de", stored: "de", select: "de" });
});

test("after the switch to German no section keeps an English text", async () => {
  const german = await census("de", "en");
  for (const section of SECTIONS) {
    assert.deepEqual(german[section].foreign, [], `English left in ${section}`);
    assert.equal(german[section].own, english[section].own, `German texts in ${section}`);
  }
  assert.equal(await page.isHidden("#error"), true, "no error box although the core does not take SetLang");
});

test("the Settings select switches to Russian, and the choice survives a reload", async () => {
  await show("settings");
  const names = await page.$$eval("#settings-lang option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(names, [["cs", "Čeština"], ["de", "Deutsch"], ["en", "English"], ["es", "Español"],
                           ["pl", "Polski"], ["ru", "Русский"]]);
  await page.selectOption("#settings-lang", "ru");
  assert.equal(await page.inputValue("#lang-pill"), "ru");
  const russian = await census("ru", "en");
  for (const section of SECTIONS) assert.deepEqual(russian[section].foreign, [], `English left in ${section}`);
  await page.reload();
  await page.waitForFunction(() => document.getElementById("conn-state").textContent !== "", null, { timeout: 20000 });
  assert.equal(await page.textContent("#conn-state"), I18N.ru.state_off);
  assert.equal(await page.inputValue("#lang-pill"), "ru");
});
