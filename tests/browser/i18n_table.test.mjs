// The string table of the page, read from i18n.js without a browser: every
// language has exactly the English keys, keeps each placeholder of the English
// text (and adds none), leaves no text empty, keeps the product names and
// technical terms in Latin letters, and answers the nine FAQ questions.
//
//   node --test i18n_table.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { stringTable } from "./harness.mjs";

const { I18N, LANGS, LANG_NAMES } = stringTable();

const PLACEHOLDER_NAMES = ["n", "m", "c", "code", "version", "limit", "e", "zones", "fp", "pac", "sites", "size",
                           "parallel", "delay"];
const FAQ_PAIRS = 9;
const KEEP_TERMS = ["SOCKS", "TUN", "RPC", "URL", "base64", "SHA-256", "Split Tunneling"];

// The name of the Zarn Internet on screen: Latin everywhere but in Russian,
// whose ordinary word for the internet makes its own spelling natural.
const NET_NAME = { cs: "Tavik-Internet", de: "Tavik-Internet", en: "Tavik-Internet", es: "Tavik-Internet",
                   pl: "Tavik-Internet", ru: "Тавик-Интернет" };

const placeholders = (text) => text.match(/\{[a-z]+\}/g) || [];

// Every fault of `table` (language `lang`) measured against `english`, as lines.
function faults(table, english, lang) {
  const out = [];
  for (const key of Object.keys(english)) if (!Object.hasOwn(table, key)) out.push(`missing key ${key}`);
  for (const key of Object.keys(table)) if (!Object.hasOwn(english, key)) out.push(`key not in English: ${key}`);
  for (const [key, text] of Object.entries(table)) {
    if (key === "faq" || !Object.hasOwn(english, key)) continue;
    if (typeof text !== "string" || text.trim() === "") {
      out.push(`${key}: empty or not a text`);
      continue;
    }
    const want = placeholders(english[key]).sort();
    const got = placeholders(text).sort();
    if (JSON.stringify(want) !== JSON.stringify(got)) out.push(`${key}: placeholders ${got} instead of ${want}`);
    for (const p of got) if (!PLACEHOLDER_NAMES.includes(p.slice(1, -1))) out.push(`${key}: unknown placeholder ${p}`);
    if (new Set(got).size !== got.length) out.push(`${key}: a placeholder twice`);
    for (const term of KEEP_TERMS)
      if (english[key].includes(term) && !text.includes(term)) out.push(`${key}: lost the term ${term}`);
    if (english[key].includes(NET_NAME.en) && !text.includes(NET_NAME[lang])) out.push(`${key}: not ${NET_NAME[lang]}`);
  }
  const faq = table.faq;
  if (!Array.isArray(faq) || faq.length !== FAQ_PAIRS) {
    out.push(`faq: ${Array.isArray(faq) ? faq.length : "no"} pairs instead of ${FAQ_PAIRS}`);
  } else {
    faq.forEach((pair, i) => {
      const ok = Array.isArray(pair) && pair.length === 2 && pair.every((s) => typeof s === "string" && s.trim() !== "");
      if (!ok) out.push(`faq ${i + 1}: not a question and an answer`);
    });
  }
  return out;
}

test("the languages of the controls, each named in its own words", () => {
  assert.deepEqual([...LANGS], ["cs", "de", "en", "es", "pl", "ru"]);
  assert.deepEqual(Object.keys(I18N).sort(), [...LANGS]);
  assert.deepEqual(Object.keys(LANG_NAMES).sort(), [...LANGS]);
  assert.equal(Object.keys(I18N.en).length, 235, "keys of the English table");
});

test("every language matches the English table", async (t) => {
  for (const lang of LANGS) {  // English against itself: its placeholders are known and single
    await t.test(lang, () => assert.deepEqual(faults(I18N[lang], I18N.en, lang), []));
  }
});

// The checker itself: each broken copy of a language must be refused with
// the fault it carries, so a passing table above means something.
test("a broken table is refused", async (t) => {
  const clone = (lang) => structuredClone(I18N[lang]);
  const cases = [
    { name: "a key dropped", edit: (d) => { delete d.btn_save; }, want: "missing key btn_save" },
    { name: "a key of its own", edit: (d) => { d.btn_extra = "x"; }, want: "key not in English: btn_extra" },
    { name: "an empty text", edit: (d) => { d.msg_saved = "  "; }, want: "msg_saved: empty or not a text" },
    { name: "a placeholder lost", edit: (d) => { d.diag_progress = "prüfe Knoten {n}"; },
      want: "diag_progress: placeholders {n} instead of {m},{n}" },
    { name: "a placeholder renamed", edit: (d) => { d.msg_error = "Fehler: {err}"; },
      want: ["msg_error: placeholders {err} instead of {e}", "msg_error: unknown placeholder {err}"] },
    { name: "a placeholder added", edit: (d) => { d.ago_now = "gerade {n}"; },
      want: "ago_now: placeholders {n} instead of " },
    { name: "a term translated", edit: (d) => { d.settings_socks_port = "Sockenport"; },
      want: "settings_socks_port: lost the term SOCKS" },
    { name: "a placeholder twice", edit: (d) => { d.diag_runs_today = "{n} Prüfungen heute: {n}"; },
      want: ["diag_runs_today: placeholders {n},{n} instead of {n}", "diag_runs_today: a placeholder twice"] },
    { name: "the Russian name in Latin letters", lang: "ru", edit: (d) => { d.nav_zarn = "Tavik-Internet"; },
      want: "nav_zarn: not Тавик-Интернет" },
    { name: "eight FAQ pairs", edit: (d) => { d.faq.pop(); }, want: "faq: 8 pairs instead of 9" },
    { name: "a FAQ answer missing", edit: (d) => { d.faq[3] = [d.faq[3][0]]; },
      want: "faq 4: not a question and an answer" },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const broken = clone(c.lang || "de");
      c.edit(broken);
      assert.deepEqual(faults(broken, I18N.en, c.lang || "de"), [c.want].flat());
    });
  }
});
