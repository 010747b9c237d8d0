// Every screen of the page in German and in Russian, in Debian's Chromium at
// the window's minimum size, against a stand-in bridge whose status record
// shows every banner and note at once (the core cannot be brought into all of
// them here): no element is wider than its box and no text leaves its box.
// Also the first language, the theme cycle, the text fill and the core being
// told the language.
//
//   node screens.test.mjs     (TAVIK_SCREENSHOT_DIR keeps the screenshots)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, servePage, stringTable } from "./harness.mjs";

const { I18N } = stringTable();
const origin = "http://tavik.test";
const MIN_WINDOW = { width: 960, height: 790 };
const SECTIONS = ["connect", "settings", "split", "zarn", "faq", "about", "diag", "log"];

// Everything at once: every banner, the trouble line, the notes, long node names.
const LOUD = {
  configured: true, connected: true, tunnel_check: "no_traffic", can_apply: true, problem: true,
  detail: "fetch: control plane unreachable — trying the next channel · 3 nodes",
  nodes: [{ id: "alpha", label: "Deutschland · Frankfurt am Main · Rechenzentrum 2", current: true, selected: true },
          { id: "beta", label: "Nederland · Amsterdam" }, { id: "gamma", label: "" }],
  tier: "paid", paid_until: 1900000000,
  update: { level: "critical", target: "10.20.30", reason: "protocol" },
  displaced: { active: true, limit: 3 }, accountDeleted: true,
  kill_switch_state: "held", kill_switch_needs_admin: true, kill_switch_socks_note: true,
  kill_switch_offered: true, split_active: true, split_allowed: true,
};
// A first run: the import block, a quiet update banner with its "Not now".
const FIRST_RUN = {
  configured: false, connected: false, can_apply: false, detail: "disconnected", problem: false,
  update: { level: "recommended", target: "10.20.30", reason: "security" }, displaced: { active: true, limit: 0 },
};

const LONG_LOG = Array.from({ length: 80 }, (_, i) =>
  `2030/01/01 00:00:${String(i % 60).padStart(2, "0")} tavik: a line of the log number ${i} ${"x".repeat(i * 3)}\n`).join("\n");

// The shell's bridge, standing in: each method answers from window.answers
// (a method without an answer fails, as one the core does not bind); every
// call is recorded in window.calls.
function bridge(answers) {
  return `
    window.answers = ${JSON.stringify(answers)};
    window.calls = [];
    window.tavik = {
      call(method, ...args) {
        window.calls.push([method, ...args]);
        if (!Object.hasOwn(window.answers, method)) return Promise.reject(new Error("unknown method " + method));
        return Promise.resolve(structuredClone(window.answers[method]));
      },
    };`;
}

const BASE = {
  Status: LOUD, AppVersion: "10.20.30", CoreVersion: "core 1.2.3 (linux/amd64, gcc 12)",
  ControlAddress: { url: "https://control-plane.example-operator.net:8443/api", delivered: true },
  LogPath: "/run/user/1000/tavik/tavik-app.log", ReadLog: LONG_LOG, ClearLog: null,
  GetSettings: { identity_id: "acct-7f3c9a51d2e84b06" },
};

let scratch, shots, browser;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-screens-"));
  shots = process.env.TAVIK_SCREENSHOT_DIR || path.join(scratch, "shots");
  mkdirSync(shots, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A fresh context (storage of its own) on the page with `answers`, `storage`
// in its local storage before the page's scripts run.
async function openPage(answers, options = {}, storage = {}) {
  const context = await browser.newContext({ viewport: MIN_WINDOW, ...options });
  const page = await context.newPage();
  await servePage(page, origin, bridge(answers));
  await page.addInitScript((items) => {
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => window.calls.some(([m]) => m === "Status") &&
                                    document.getElementById("conn-state").textContent !== "");
  return page;
}

test("the first language: stored choice, else the system's when it is ours, else English", async (t) => {
  const cases = [
    { name: "system de-AT", locale: "de-AT", stored: null, want: "de" },
    { name: "system ja-JP", locale: "ja-JP", stored: null, want: "en" },
    { name: "stored fr is ignored", locale: "de-AT", stored: "fr", want: "de" },
    { name: "stored ru wins over the system", locale: "es-ES", stored: "ru", want: "ru" },
    { name: "system pl-PL", locale: "pl-PL", stored: null, want: "pl" },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const page = await openPage({ ...BASE, Status: FIRST_RUN }, { locale: c.locale },
                                  c.stored ? { "zarn-lang": c.stored } : {});
      const seen = await page.evaluate(() => ({
        lang: document.documentElement.lang, pill: document.getElementById("lang-pill").value,
        hint: document.querySelector("#first-run p").textContent,
      }));
      assert.deepEqual(seen, { lang: c.want, pill: c.want, hint: I18N[c.want].onboard_hint });
      await page.context().close();
    });
  }
});

// The two palettes, variable by variable.
const PALETTE = {
  light: { "--bg": "#eef1f8", "--panel": "#ffffff", "--line": "#d9dfe7", "--fg": "#10161d", "--muted": "#5b6672",
           "--accent": "#1c6fa8", "--danger": "#d64545", "--ok": "#2fa35a", "--ink": "#ffffff",
           "--accent-soft": "rgba(28, 111, 168, 0.1)", "--warn": "#8a5a00", "--warn-soft": "rgba(138, 90, 0, 0.1)" },
  dark: { "--bg": "#0f1419", "--panel": "#1a2027", "--line": "#2b333d", "--fg": "#d7dde4", "--muted": "#8a95a1",
          "--accent": "#4ea1ff", "--danger": "#ff6b6b", "--ok": "#4ecb71", "--ink": "#06121f",
          "--accent-soft": "rgba(78, 161, 255, 0.08)", "--warn": "#ffc966", "--warn-soft": "rgba(255, 201, 102, 0.12)" },
};

test("the theme cycles system → light → dark → system, with its palette, face and tooltip", async () => {
  const page = await openPage(BASE, { locale: "de-DE", colorScheme: "dark" });
  const look = () => page.evaluate((names) => ({
    attr: document.documentElement.dataset.theme ?? null,
    stored: localStorage.getItem("zarn-theme"),
    palette: Object.fromEntries(names.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])),
    face: document.getElementById("theme-btn").textContent,
    tip: document.getElementById("theme-btn").title,
  }), Object.keys(PALETTE.light));
  // The system prefers dark: "system" follows it, "light" overrides it.
  assert.deepEqual(await look(), { attr: null, stored: null, palette: PALETTE.dark, face: "🌓", tip: I18N.de.theme_system });
  const steps = [
    { attr: "light", stored: "light", palette: PALETTE.light, face: "☀️", tip: I18N.de.theme_light },
    { attr: "dark", stored: "dark", palette: PALETTE.dark, face: "🌙", tip: I18N.de.theme_dark },
    { attr: null, stored: "system", palette: PALETTE.dark, face: "🌓", tip: I18N.de.theme_system },
  ];
  for (const [i, want] of steps.entries()) {
    await page.click("#theme-btn");
    assert.deepEqual(await look(), want, `after ${i + 1} press(es)`);
  }
  // Under a light system preference "system" is light; a stored "dark" is
  // applied by the head script before the first paint, on reload.
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual((await look()).palette, PALETTE.light);
  await page.click("#theme-btn");
  await page.click("#theme-btn");
  await page.reload();
  assert.deepEqual(await look(), { ...steps[1] });
  await page.context().close();
});

test("a filled-in value is shown as it is, replacement patterns and all", async (t) => {
  const cases = [
    { name: "$& and $1", value: "1.2.3$&$1" },
    { name: "$$ and $'", value: "2.0$$-$'-$`" },
    { name: "a placeholder-like value", value: "{version}" },
  ];
  const page = await openPage(BASE, { locale: "de-DE" });
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The record comes through the bridge and is drawn as a poll draws it.
      await page.evaluate(async (target) => {
        window.answers.Status = { ...window.answers.Status, update: { level: "recommended", target, reason: "" } };
        render(await window.tavik.call("Status"));
      }, c.value);
      const want = I18N.de.update_available.split("{version}").join(c.value);
      assert.equal(await page.textContent("#update-text"), want);
    });
  }
  await page.context().close();
});

test("the core is told each language; without SetLang the page switches all the same", async (t) => {
  const cases = [
    { name: "SetLang bound", answers: { ...BASE, SetLang: { on: false } } },
    { name: "SetLang not bound", answers: BASE },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const page = await openPage(c.answers, { locale: "en-US" });
      await page.selectOption("#lang-pill", "cs");
      await page.click('#nav a[data-section="settings"]');
      await page.selectOption("#settings-lang", "es");
      const seen = await page.evaluate(() => ({
        told: window.calls.filter(([m]) => m === "SetLang").map(([, code]) => code),
        error: !document.getElementById("error").hidden,
        head: document.querySelector("#sec-settings h1").textContent,
        account: document.getElementById("profile-account").textContent,
        plan: document.getElementById("profile-plan").textContent,
        auto: document.querySelector("#node-picker option").textContent,
      }));
      assert.deepEqual(seen, { told: ["en", "cs", "es"], error: false, head: I18N.es.head_settings,
                               account: `${I18N.es.profile_account} ${BASE.GetSettings.identity_id}`,
                               plan: I18N.es.plan_premium, auto: I18N.es.node_auto });
      await page.context().close();
    });
  }
});

test("About draws the control plane only when the core names one, and the move note only when delivered", async (t) => {
  const url = "https://cp.example.net";
  const cases = [
    { name: "delivered", control: { url, delivered: true }, want: { line: `${I18N.de.about_control} ${url}`, moved: true } },
    { name: "configured", control: { url, delivered: false }, want: { line: `${I18N.de.about_control} ${url}`, moved: false } },
    { name: "no url", control: { url: "", delivered: true }, want: { line: null, moved: false } },
    { name: "not bound", control: undefined, want: { line: null, moved: false } },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const answers = { ...BASE, ControlAddress: c.control };
      if (c.control === undefined) delete answers.ControlAddress;
      const page = await openPage(answers, { locale: "de-DE" });
      await page.click('#nav a[data-section="about"]');
      await page.waitForFunction(() => document.getElementById("app-version").textContent === "10.20.30");
      const seen = await page.evaluate(() => {
        const line = document.getElementById("about-control");
        return { line: line.hidden ? null : line.textContent, moved: !document.getElementById("about-control-delivered").hidden,
                 core: document.getElementById("core-version").parentElement.textContent,
                 error: !document.getElementById("error").hidden };
      });
      assert.deepEqual(seen, { ...c.want, core: `${I18N.de.about_core} ${BASE.CoreVersion}`, error: false });
      await page.context().close();
    });
  }
});

test("the System log: its path, the text scrolled to the end, the empty note in the current language", async (t) => {
  const cases = [
    { name: "a long log", log: LONG_LOG, want: LONG_LOG },
    { name: "an empty log", log: "", want: I18N.de.log_empty, after: { lang: "pl", want: I18N.pl.log_empty } },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const page = await openPage({ ...BASE, ReadLog: c.log }, { locale: "de-DE" });
      await page.click('#nav a[data-section="log"]');
      await page.waitForFunction(() => document.getElementById("log-text").value !== "");
      const seen = await page.evaluate(() => {
        const box = document.getElementById("log-text");
        return { text: box.value, atEnd: box.scrollTop + box.clientHeight >= box.scrollHeight - 1,
                 path: document.getElementById("log-path").textContent };
      });
      assert.deepEqual(seen, { text: c.want, atEnd: true, path: BASE.LogPath });
      if (c.after) {
        await page.selectOption("#lang-pill", c.after.lang);
        assert.equal(await page.inputValue("#log-text"), c.after.want);
      }
      // Clear asks the core to clear, then reads the log again.
      await page.evaluate(() => { window.answers.ReadLog = "tavik: log cleared\n"; });
      await page.click("#log-clear");
      await page.waitForFunction(() => document.getElementById("log-text").value === "tavik: log cleared\n");
      const calls = await page.evaluate(() => window.calls.map(([m]) => m).filter((m) => /Log$/.test(m)));
      assert.deepEqual(calls.slice(-2), ["ClearLog", "ReadLog"]);
      await page.context().close();
    });
  }
});

test("a key the current language lacks shows the English text; an unknown key shows nothing", async () => {
  const page = await openPage(BASE, { locale: "de-DE" });
  const seen = await page.evaluate(() => {
    delete I18N.de.btn_invite;
    applyLang("de");
    return { invite: document.getElementById("btn-invite").textContent, head: document.querySelector("#sec-settings h1").textContent,
             unknown: t("no_such_key") };
  });
  assert.deepEqual(seen, { invite: I18N.en.btn_invite, head: I18N.de.head_settings, unknown: "" });
  await page.context().close();
});

test("the FAQ: nine questions, closed, each opening and closing its answer", async () => {
  const page = await openPage(BASE, { locale: "ru-RU" });
  await page.click('#nav a[data-section="faq"]');
  const state = () => page.$$eval("#faq-list .faq-item", (items) => items.map((it) => [
    it.querySelector(".faq-q").textContent, it.querySelector(".faq-a").hidden ? null : it.querySelector(".faq-a").textContent]));
  const closed = I18N.ru.faq.map(([q]) => [`${q} ▾`, null]);
  assert.deepEqual(await state(), closed);
  await page.click("#faq-list .faq-item:nth-child(3) .faq-q");
  const open = closed.map((row, i) => (i === 2 ? [`${I18N.ru.faq[2][0]} ▴`, I18N.ru.faq[2][1]] : row));
  assert.deepEqual(await state(), open);
  // A change of language draws them anew, closed.
  await page.selectOption("#lang-pill", "cs");
  assert.deepEqual(await state(), I18N.cs.faq.map(([q]) => [`${q} ▾`, null]));
  await page.click("#faq-list .faq-item:nth-child(9) .faq-q");
  await page.click("#faq-list .faq-item:nth-child(9) .faq-q");
  assert.deepEqual(await state(), I18N.cs.faq.map(([q]) => [`${q} ▾`, null]));
  await page.context().close();
});

// Every visible element whose content is wider than its box, every text
// outside its element's box, every element past the window's right edge, and
// every select whose chosen text does not fit, as lines.
const overflowFaults = () => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className || ""}` +
    `(${(el.textContent || "").trim().slice(0, 30)})`;
  if (document.documentElement.scrollWidth > vw) out.push(`page ${document.documentElement.scrollWidth} > ${vw}`);
  const ctx = document.createElement("canvas").getContext("2d");
  for (const el of document.querySelectorAll("body *")) {
    if (el.getClientRects().length === 0 || el.closest(".vh")) continue;
    const box = el.getBoundingClientRect();
    if (box.right > vw + 1) out.push(`${name(el)} ends at ${Math.round(box.right)} past ${vw}`);
    if (el.tagName !== "TEXTAREA" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0)
      out.push(`${name(el)} content ${el.scrollWidth} wider than ${el.clientWidth}`);
    for (const n of el.childNodes) {
      if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1)
          out.push(`${name(el)} text out of its box`);
      }
    }
    if (el.tagName === "SELECT" && el.selectedOptions.length) {
      const cs = getComputedStyle(el);
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 16;
      const need = ctx.measureText(el.selectedOptions[0].textContent).width;
      if (need > room) out.push(`${name(el)} option needs ${Math.round(need)} of ${Math.round(room)}`);
    }
  }
  return [...new Set(out)];
};

// The check itself: a button too narrow for its words, a select too narrow
// for its choice and a line wider than the window are each reported.
test("the overflow check reports what does not fit", async (t) => {
  const page = await openPage(BASE, { locale: "de-DE" });
  const cases = [
    { name: "a button too narrow", css: "#btn-reclaim { width: 60px; white-space: nowrap; overflow: hidden; }",
      want: /^#btn-reclaim content \d+ wider than \d+$/ },
    { name: "a select too narrow", css: "#node-picker { width: 80px; }", want: /^#node-picker option needs/ },
    { name: "a line past the window", css: "#displaced-text { white-space: nowrap; min-width: 1200px; }",
      want: /^page \d+ > \d+$/ },
    { name: "a text taller than its box", css: "#update-text { display: block; height: 4px; overflow: hidden; }",
      want: /^#update-text text out of its box$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const style = await page.addStyleTag({ content: c.css });
      const faults = await page.evaluate(overflowFaults);
      await style.evaluate((el) => el.remove());
      assert.ok(faults.some((f) => c.want.test(f)), JSON.stringify(faults));
    });
  }
  assert.deepEqual(await page.evaluate(overflowFaults), [], "the page as drawn");
  await page.context().close();
});

for (const lang of ["de", "ru"]) {
  test(`every screen in ${lang} fits its boxes at the smallest window`, async (t) => {
    const page = await openPage(BASE, { locale: lang === "de" ? "de-DE" : "ru-RU" });
    const screens = [...SECTIONS.map((s) => ({ section: s, status: LOUD })), { section: "connect", status: FIRST_RUN, tag: "first-run" }];
    for (const sc of screens) {
      const label = sc.tag || sc.section;
      await t.test(label, async () => {
        await page.evaluate((s) => { window.answers.Status = s; render(s); }, sc.status);
        await page.evaluate((s) => showSection(s), sc.section);
        if (sc.section === "faq") for (const q of await page.$$("#faq-list .faq-q")) await q.click();
        if (sc.section === "about")
          await page.waitForFunction(() => !document.getElementById("about-control").hidden);
        if (sc.section === "log") await page.waitForFunction(() => document.getElementById("log-text").value !== "");
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
        await page.screenshot({ path: path.join(shots, `${lang}-${label}.png`), fullPage: true });
        assert.deepEqual(await page.evaluate(overflowFaults), []);
      });
    }
    await page.context().close();
  });
}
