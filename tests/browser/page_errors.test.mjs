// The page's error box and the split screen's "applied" word, against a
// stand-in bridge whose answers each case sets: a failed call shows the box and
// the next successful action clears it; a split change that the core did not
// save, or that it only saved while another change ran, is never called applied.
//
//   node page_errors.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { openChromium, repo } from "./harness.mjs";

const dist = path.join(repo, "src/gui/frontend/dist");
const origin = "http://tavik.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
                ".png": "image/png" };

// The bridge: methods answer from window.answers (a value, or {reject: text}
// for a failure); a method with no answer fails as one the core lacks.
// SetSplit stores what it was sent unless told not to save it.
const bridge = `
  const stored = { enabled: false, apps_include: false, apps: [], sites_include: false, sites: [] };
  window.answers = {
    Status: { configured: true, connected: true, can_apply: false, detail: "", split_allowed: true,
              split_pending: false, nodes: [] },
    GetSettings: { control_url: "http://127.0.0.1:9", identity_id: "i", identity_secret: "s", signing_pubkey: "k" },
    RunningApps: null,
  };
  window.saveSplit = true;
  window.getSplitCalls = 0;
  window.tavik = {
    mode: "window",
    async call(method, ...args) {
      if (method === "GetSplit") {
        window.getSplitCalls++;
        return JSON.parse(JSON.stringify(stored));
      }
      if (method === "SetSplit") {
        if (window.saveSplit) Object.assign(stored, args[0]);
        return window.answers.SetSplitAnswer || window.answers.Status;
      }
      const a = window.answers[method];
      if (a === undefined) throw new Error("unknown method " + method);
      if (a && a.reject) throw new Error(a.reject);
      return a;
    },
  };
`;

let scratch, browser, page;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-page-"));
  ({ browser, page } = await openChromium(scratch, "about:blank"));
  await page.route(`${origin}/**`, (route) => {
    const name = new URL(route.request().url()).pathname;
    if (name === "/tavik-bridge.js") return route.fulfill({ contentType: types[".js"], body: bridge });
    const file = path.join(dist, path.normalize(name));
    if (!file.startsWith(dist + path.sep)) return route.fulfill({ status: 404 });
    try {
      return route.fulfill({ contentType: types[path.extname(file)] || "application/octet-stream", body: readFileSync(file) });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector("#configured", { state: "visible" });
});

after(async () => {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const setAnswer = (method, value) => page.evaluate(([m, v]) => { window.answers[m] = v; }, [method, value]);

test("a failed call shows the error box; the next successful action clears it", async () => {
  await setAnswer("Disconnect", { reject: "disconnect: the core $& said $1 no" });
  await page.click("#btn-connect");
  await page.waitForSelector("#error", { state: "visible" });
  assert.equal(await page.textContent("#error"), "disconnect: the core $& said $1 no");

  // Another failure keeps it, with the new text.
  await page.click("#nav [data-section=settings]");
  await setAnswer("ClearSystemProxy", { reject: "clear: refused" });
  await page.click("#btn-clear-proxy");
  await page.waitForFunction(() => document.getElementById("error").textContent === "clear: refused");

  await setAnswer("ClearSystemProxy", { configured: true, connected: true, detail: "system proxy cleared" });
  await page.click("#btn-clear-proxy");
  await page.waitForSelector("#error", { state: "hidden" });
});

test("a split change is applied only when it was saved and the running engine took it", async () => {
  await page.click("#nav [data-section=settings]");
  await page.click("#link-split");
  await page.waitForSelector("#sec-split", { state: "visible" });
  const key = () => page.getAttribute("#split-msg", "data-key");
  const addSite = async (site) => {
    if (!(await page.isChecked("#split-enabled"))) await page.click("#split-enabled");
    await page.fill("#split-site-input", site);
    await page.click("#split-site-add");
  };
  const cases = [
    { name: "saved and taken", save: true, pending: false, want: "split_applied" },
    { name: "not saved", save: false, pending: false, want: "split_unapplied" },
    { name: "saved while another change ran", save: true, pending: true, want: "split_unapplied" },
  ];
  for (const [i, c] of cases.entries()) {
    await page.evaluate((save) => { window.saveSplit = save; }, c.save);
    await setAnswer("SetSplitAnswer", { configured: true, connected: true, split_pending: c.pending, nodes: [] });
    await addSite(`site${i}.example`);
    assert.equal(await key(), "split_unapplied", c.name);
    // Apply reads the stored choice back after SetSplit: the word is drawn once that answer came.
    const before = await page.evaluate(() => window.getSplitCalls);
    await page.click("#split-apply");
    await page.waitForFunction((n) => window.getSplitCalls > n, before);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await key(), c.want, c.name);
  }
});
