// The page's status poll in Chromium, against a stand-in bridge whose Status
// answers the test holds back and releases, in the page's own virtual time
// (Playwright's clock): one Status call in flight at a time, the next one
// period after the previous settled, and a failed answer does not end polling.
//
//   node poll.test.mjs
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

// The bridge the shell would serve: Status calls wait until the test settles
// them; every other method fails, as one this core does not offer.
const bridge = `
  window.statusCalls = [];
  window.tavik = {
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        if (method === "Status") window.statusCalls.push({ resolve, reject, settled: false });
        else reject(new Error("no method " + method));
      });
    },
  };
  window.settleStatus = (ok) => {
    const c = window.statusCalls.find((x) => !x.settled);
    if (!c) throw new Error("no Status call waits");
    c.settled = true;
    if (ok) c.resolve({ configured: true, connected: false, can_apply: true, detail: "disconnected" });
    else c.reject(new Error("core busy"));
  };
`;

let scratch, browser, page;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-poll-"));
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
  // Virtual time stands still except when the test moves it on.
  await page.clock.install({ time: new Date("2030-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2030-01-01T00:00:01Z"));
  await page.goto(`${origin}/index.html`);
});

after(async () => {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// What the stand-in bridge saw: Status calls so far, and those not settled.
const seen = () => page.evaluate(() => ({
  calls: window.statusCalls.length,
  outstanding: window.statusCalls.filter((c) => !c.settled).length,
}));

// Waits, with a deadline in real time, until `pred` holds for what the bridge
// saw (or, given a predicate of no arguments, until it gives true).
async function until(pred, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const s = pred.length ? await seen() : undefined;
    if (await pred(s)) return s;
    if (Date.now() > end) throw new Error(`${what}: ${JSON.stringify(s)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("one Status call in flight; the next one period after the last settled, after errors too", async () => {
  const period = await page.evaluate(() => POLL_MS);
  assert.ok(period > 1, `poll period ${period}`);

  // The first poll at start-up; its answer draws the page.
  await until((s) => s.calls === 1, "the page never asked for its status");
  await page.evaluate(() => window.settleStatus(true));
  await until(() => page.evaluate(() => document.getElementById("conn-state").textContent === "Not protected"),
              "the answer was not drawn");

  // The core stops answering: ten periods pass with one call waiting, not ten.
  for (let i = 1; i <= 10; i++) {
    await page.clock.runFor(period);
    const s = await seen();
    assert.deepEqual(s, { calls: 2, outstanding: 1 }, `after ${i} period(s) without an answer`);
  }

  // A failed answer: polling goes on, one period after the failure.
  await page.evaluate(() => window.settleStatus(false));
  await until((s) => s.outstanding === 0, "the failed call stayed outstanding");
  await page.clock.runFor(period - 1);
  assert.deepEqual(await seen(), { calls: 2, outstanding: 0 }, "asked again before a period passed");
  await page.clock.runFor(1);
  assert.deepEqual(await until((s) => s.calls === 3, "no poll after a failed one"), { calls: 3, outstanding: 1 });

  // Answers again: one call per period, each after the one before settled.
  for (let n = 4; n <= 6; n++) {
    await page.evaluate(() => window.settleStatus(true));
    await until((s) => s.outstanding === 0, "the answered call stayed outstanding");
    await page.clock.runFor(period);
    assert.deepEqual(await until((s) => s.calls === n, "no poll after an answer"), { calls: n, outstanding: 1 });
  }
  assert.equal(await page.isHidden("#error"), true, "no error shown");
});
