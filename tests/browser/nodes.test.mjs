// The node picker of the connect screen in Debian's Chromium: the application
// runs in browser mode against a real control plane on loopback
// (tools/devnet/controlplane.py), its node-list task fills the picker at
// start-up, and picking a node records the choice in the core.
//
//   node nodes.test.mjs [host executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const hostPath = process.argv[2] || process.env.TAVIK_TEST_HOST || path.join(repo, "build/bin/tavik");
const PYTHON = "/usr/bin/python3";
const URL_LINE = /^tavik: open (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})$/;

let scratch, controlPlane, host, browser, page;

// Starts a process and resolves with the first stdout line that matches.
function startUntil(cmd, args, options, pattern, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    let out = "", err = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no ready line; stderr:\n${err}`)), 30000);
    child.stderr.on("data", (d) => { err += d; });
    child.stdout.on("data", (d) => {
      out += d;
      for (const line of out.split("\n")) {
        const m = pattern.exec(line.trim());
        if (m) { clearTimeout(timer); resolve({ child, match: m }); }
      }
    });
    child.on("error", (e) => { clearTimeout(timer); reject(e); });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${what} exited (${code}); stderr:\n${err}`)); });
  });
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-nodes-"));
  const cpDir = path.join(scratch, "cp");
  mkdirSync(cpDir);
  const pub = execFileSync(PYTHON, [path.join(repo, "tools/devnet/zarnsign.py"), "keygen", path.join(cpDir, "signing.key")])
    .toString().trim();
  const node = (id, country, port) => ({ id, transport: "trojan", addr: "127.0.0.1", port, password: "pw",
                                         sni: "localhost", country });
  writeFileSync(path.join(cpDir, "cp.json"), JSON.stringify({
    signing_key: "signing.key",
    nodes: [node("alpha", "de", 4431), node("beta", "nl", 4432), node("gamma", "", 4433)],
    identities: [{ id: "browser-nodes", secret: "s3cret", device_limit: 0,
                   entitlements: { split_enabled: true, tier: "paid" }, node_tiers: { alpha: "paid", beta: "free" } }],
  }));
  const cp = await startUntil(PYTHON, [path.join(repo, "tools/devnet/controlplane.py"), "--config",
                                       path.join(cpDir, "cp.json"), "--port", "0"], {},
                              /^listening 127\.0\.0\.1:(\d+)$/, "control plane");
  controlPlane = cp.child;

  mkdirSync(path.join(scratch, "config", "zarn"), { recursive: true });
  writeFileSync(path.join(scratch, "config", "zarn", "config.json"), JSON.stringify({
    control_url: `http://127.0.0.1:${cp.match[1]}`, identity_id: "browser-nodes", identity_secret: "s3cret",
    signing_pubkey: pub, connect_mode: "socks",
  }));
  const env = { ...process.env, HOME: scratch, TMPDIR: scratch, XDG_CONFIG_HOME: path.join(scratch, "config"),
                XDG_DATA_HOME: path.join(scratch, "data"), XDG_CACHE_HOME: path.join(scratch, "cache"),
                ZARN_STATE_DIR: path.join(scratch, "state") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const app = await startUntil(hostPath, ["--browser"], { env }, URL_LINE, "tavik");
  host = app.child;

  browser = await chromium.launchPersistentContext(path.join(scratch, "chromium-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = browser.pages()[0] || (await browser.newPage());
  await page.goto(app.match[1]);
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [host, controlPlane]) if (child && child.exitCode === null) child.kill("SIGTERM");
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// Polls the core's status record until `pred` holds (a page-side predicate
// that returns a promise would count as true at once); the last record.
async function waitForStatus(pred, timeout) {
  const end = Date.now() + timeout;
  let s = await page.evaluate(() => window.tavik.call("Status"));
  while (!pred(s)) {
    if (Date.now() > end) throw new Error(`status never matched: ${JSON.stringify(s)}`);
    await new Promise((r) => setTimeout(r, 200));
    s = await page.evaluate(() => window.tavik.call("Status"));
  }
  return s;
}

const options = () => page.$$eval("#node-picker option", (els) => els.map((o) => [o.value, o.textContent]));

test("the node list from the control plane fills the picker, Auto first", async () => {
  await page.waitForFunction(() => document.getElementById("node-picker").options.length === 4, null,
                             { timeout: 30000 });
  assert.deepEqual(await options(), [
    ["-1", "Auto — fastest node"],
    ["0", "DE · PAID · alpha"],
    ["1", "NL · FREE · beta"],
    ["2", "— · gamma"],
  ]);
  assert.equal(await page.isEnabled("#node-picker"), true);
  assert.equal(await page.inputValue("#node-picker"), "-1", "no choice yet: Auto");
  assert.equal(await page.textContent("#profile-plan"), "Premium plan");
  const text = await page.textContent("#node-picker");
  assert.ok(!text.includes("127.0.0.1"), "addresses are never shown");
});

test("picking a node records the choice in the core; Auto clears it", async () => {
  await page.selectOption("#node-picker", "1");
  let s = await waitForStatus((s) => s.nodes && s.nodes[1].selected, 10000);
  assert.deepEqual(s.nodes.map((n) => n.selected), [false, true, false]);
  assert.equal(s.can_apply, true);
  // The next polls keep showing the choice the core holds.
  await page.waitForTimeout(1500);
  assert.equal(await page.inputValue("#node-picker"), "1");

  await page.selectOption("#node-picker", "-1");
  await waitForStatus((s) => s.nodes.every((n) => !n.selected), 10000);
  await page.waitForTimeout(1500);
  assert.equal(await page.inputValue("#node-picker"), "-1");
  assert.equal(await page.isHidden("#error"), true, "no error shown");
});
