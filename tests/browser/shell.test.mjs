// The pages in browser mode, in Debian's Chromium: the application is started
// with --browser, its URL line is read, and the page must show what the bound
// methods answer through the bridge, while calls without the run's token fail.
//
//   node shell.test.mjs [host executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const hostPath = process.argv[2] || process.env.TAVIK_TEST_HOST || path.join(repo, "build/bin/tavik");
const URL_LINE = /^tavik: open (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))$/;

let scratch, host, hostExit, hostErr = "", openUrl, browser, page;

function startHost() {
  return new Promise((resolve, reject) => {
    // Its own home and temporary folders: the test never touches the person's.
    const env = { ...process.env, HOME: scratch, TMPDIR: scratch, XDG_CONFIG_HOME: path.join(scratch, "config"),
                  XDG_DATA_HOME: path.join(scratch, "data"), XDG_CACHE_HOME: path.join(scratch, "cache") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    host = spawn(hostPath, ["--browser"], { env, stdio: ["ignore", "pipe", "pipe"] });
    hostExit = new Promise((done) => host.on("exit", (code, signal) => done({ code, signal })));
    const timer = setTimeout(() => reject(new Error(`no URL line from ${hostPath}; stderr:\n${hostErr}`)), 30000);
    let out = "";
    host.stderr.on("data", (d) => { hostErr += d; });
    host.stdout.on("data", (d) => {
      out += d;
      for (const line of out.split("\n")) {
        const m = URL_LINE.exec(line.trim());
        if (m) {
          clearTimeout(timer);
          resolve({ url: m[1], port: Number(m[2]), token: m[3] });
        }
      }
    });
    host.on("error", (e) => { clearTimeout(timer); reject(e); });
    host.on("exit", (code) => { clearTimeout(timer); reject(new Error(`host exited (${code}); stderr:\n${hostErr}`)); });
  });
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-browser-"));
  openUrl = await startHost();
  browser = await chromium.launchPersistentContext(path.join(scratch, "chromium-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = browser.pages()[0] || (await browser.newPage());
  await page.goto(openUrl.url);
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) host.kill("SIGKILL");
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test("the page shows the versions and the log through the bridge", async () => {
  await page.waitForFunction(() => document.getElementById("app-version").textContent === "0.18.6",
                             null, { timeout: 20000 });
  const core = await page.textContent("#core-version");
  assert.ok(core && core !== "…", `core version shown: ${core}`);
  // The token left the address bar and lives in this tab's session storage.
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tavik-token")), openUrl.token);
  // Clear empties the log; the fresh log begins with the record of clearing it.
  await page.waitForFunction(() => document.getElementById("log-text").value !== "", null, { timeout: 20000 });
  await page.click("#log-clear");
  await page.waitForFunction(() => document.getElementById("log-text").value.includes("tavik: log cleared"),
                             null, { timeout: 20000 });
  assert.equal(await page.isHidden("#error"), true, "no error shown");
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
  host.kill("SIGTERM");
  const { code, signal } = await hostExit;
  assert.equal(signal, null, `ended by a signal; stderr:\n${hostErr}`);
  assert.equal(code, 0, `exit status; stderr:\n${hostErr}`);
});
