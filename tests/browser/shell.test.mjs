// The pages in browser mode, in Debian's Chromium: the application is started
// with --browser, its URL line is read, and the page must show what the bound
// methods answer through the bridge, while calls without the run's token fail.
//
//   node shell.test.mjs [host executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { URL_LINE, isolatedEnv, openChromium, startUntil, tavikPath } from "./harness.mjs";

let scratch, host, openUrl, browser, page;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-browser-"));
  // Its own home and temporary folders: the test never touches the person's.
  host = await startUntil(tavikPath, ["--browser"], { env: isolatedEnv(scratch) }, URL_LINE, "tavik");
  const m = host.match;
  openUrl = { url: m[1], port: Number(m[2]), token: m[3] };
  ({ browser, page } = await openChromium(scratch, openUrl.url));
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.child.exitCode === null) host.child.kill("SIGKILL");
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const visible = (sel) => page.isVisible(sel);

test("unconfigured: the connect screen offers the first-run block and no error", async () => {
  await page.waitForFunction(() => document.getElementById("conn-state").textContent !== "", null, { timeout: 20000 });
  assert.equal(await visible("#first-run"), true, "first-run block shown");
  assert.equal(await visible("#configured"), false, "configured block hidden");
  assert.equal(await page.textContent("#first-run p"), "Import your operator config (.zarn.json) to get started");
  assert.equal(await page.getAttribute("#btn-signup", "title"),
               "Opens the client portal in your browser — the app registers nobody itself; the portal issues the config you then import here");
  // The start-up DNS repair never greets the person with an error: without a
  // helper it does nothing, and the status line stays as the core started it.
  const status = await page.evaluate(() => ({
    text: document.getElementById("status").textContent,
    shown: document.getElementById("status").classList.contains("visible"),
  }));
  assert.deepEqual(status, { text: "disconnected", shown: false });
  assert.equal(await page.textContent("#conn-state"), "Not protected");
  assert.equal(await page.getAttribute("#nav a.active", "data-section"), "connect");
  assert.equal(await page.textContent("#profile-plan"), "Plan: —");
  assert.equal(await page.isHidden("#error"), true, "no error shown");
});

test("the page shows the versions and the log through the bridge", async () => {
  await page.click('#nav a[data-section="about"]');
  await page.waitForFunction(() => document.getElementById("app-version").textContent === "0.18.6",
                             null, { timeout: 20000 });
  assert.equal(await visible("#sec-connect"), false, "one section at a time");
  const core = await page.textContent("#core-version");
  assert.ok(core && core !== "…", `core version shown: ${core}`);
  // The token left the address bar and lives in this tab's session storage.
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tavik-token")), openUrl.token);
  // Clear empties the log; the fresh log begins with the record of clearing it.
  await page.click('#nav a[data-section="log"]');
  await page.waitForFunction(() => document.getElementById("log-text").value !== "", null, { timeout: 20000 });
  await page.click("#log-clear");
  await page.waitForFunction(() => document.getElementById("log-text").value.includes("tavik: log cleared"),
                             null, { timeout: 20000 });
  assert.equal(await page.isHidden("#error"), true, "no error shown");
  await page.click('#nav a[data-section="connect"]');
});

test("configured: the poll brings the connect screen; a failed connect blinks, then says why", async () => {
  // Settings appear on disk while the page runs: the next poll shows the configured block.
  mkdirSync(path.join(scratch, "config", "zarn"), { recursive: true });
  writeFileSync(path.join(scratch, "config", "zarn", "config.json"), JSON.stringify({
    control_url: "http://127.0.0.1:9", identity_id: "browser-test", identity_secret: "secret",
    signing_pubkey: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", connect_mode: "socks",
  }));
  await page.waitForSelector("#configured", { state: "visible", timeout: 20000 });
  assert.equal(await visible("#first-run"), false);
  assert.equal(await page.textContent("#btn-connect"), "Connect");
  assert.equal(await page.isEnabled("#btn-connect"), true);
  assert.equal(await page.isEnabled("#node-picker"), false, "no nodes yet");
  assert.equal(await page.textContent("#node-picker option"), "Auto — fastest node");
  assert.equal(await page.isEnabled("#btn-tavik-net"), false, "Tavik-Internet needs the VPN");

  await page.click("#btn-connect");
  // At once: the blink, "Connecting…" and a disabled button.
  const during = await page.evaluate(() => ({
    state: document.getElementById("conn-state").textContent,
    cls: document.getElementById("conn-state").className,
    blink: document.getElementById("mascot").classList.contains("blink"),
    disabled: document.getElementById("btn-connect").disabled,
  }));
  assert.deepEqual(during, { state: "Connecting…", cls: "conn-state connecting", blink: true, disabled: true });
  // A second press while the first runs does nothing in the core.
  const second = await page.evaluate(() => window.tavik.call("Connect"));
  assert.equal(second.detail, "connecting…");
  assert.equal(second.connected, false);

  // Nothing answers at the control address: the status line says so, drawn as a problem.
  await page.waitForFunction(() => document.getElementById("status").classList.contains("visible"), null,
                             { timeout: 60000 });
  const after = await page.evaluate(() => ({
    status: document.getElementById("status").textContent,
    state: document.getElementById("conn-state").textContent,
    blink: document.getElementById("mascot").classList.contains("blink"),
    enabled: !document.getElementById("btn-connect").disabled,
  }));
  assert.ok(after.status.startsWith("fetch: "), `status: ${after.status}`);
  assert.deepEqual({ ...after, status: undefined }, { status: undefined, state: "Not protected", blink: false, enabled: true });
});

test("a call without the run's token is refused", async () => {
  const statuses = await page.evaluate(async (token) => {
    const post = (headers) => fetch("/call/AppVersion", { method: "POST", headers, body: "[]" });
    const none = await post({});
    const wrong = await post({ "X-Tavik-Token": "0".repeat(64) });
    const right = await post({ "X-Tavik-Token": token });
    return { none: none.status, wrong: wrong.status, right: right.status, result: (await right.json()).result };
  }, openUrl.token);
  assert.deepEqual(statuses, { none: 403, wrong: 403, right: 200, result: "0.18.6" });
  // The bridge rejects with the server's message for an unknown method.
  const rejected = await page.evaluate(() => window.tavik.call("NoSuchMethod").then(() => "resolved", (e) => e.message));
  assert.equal(rejected, 'unknown method "NoSuchMethod"');
});

test("SIGTERM stops browser mode cleanly", async () => {
  host.child.kill("SIGTERM");
  const { code, signal } = await host.exited;
  assert.equal(signal, null, `ended by a signal; stderr:\n${host.err()}`);
  assert.equal(code, 0, `exit status; stderr:\n${host.err()}`);
});
