// The node picker of the connect screen in Debian's Chromium: the application
// runs in browser mode against a real control plane on loopback
// (tools/devnet/controlplane.py), its node-list task fills the picker at
// start-up, and picking a node records the choice in the core.
//
//   node nodes.test.mjs [host executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { URL_LINE, afterAPollDrawn, countStatusCalls, isolatedEnv, openChromium, repo, startUntil, tavikPath,
         waitForStatus as waitOn } from "./harness.mjs";

const PYTHON = "/usr/bin/python3";

let scratch, controlPlane, host, browser, page, statusCalls;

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
  const env = isolatedEnv(scratch, { ZARN_STATE_DIR: path.join(scratch, "state") });
  const app = await startUntil(tavikPath, ["--browser"], { env }, URL_LINE, "tavik");
  host = app.child;
  ({ browser, page } = await openChromium(scratch, app.match[1]));
  statusCalls = countStatusCalls(page);
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [host, controlPlane]) if (child && child.exitCode === null) child.kill("SIGTERM");
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const waitForStatus = (pred, timeout) => waitOn(page, pred, timeout);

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
  await afterAPollDrawn(statusCalls);
  assert.equal(await page.inputValue("#node-picker"), "1");

  await page.selectOption("#node-picker", "-1");
  await waitForStatus((s) => s.nodes.every((n) => !n.selected), 10000);
  await afterAPollDrawn(statusCalls);
  assert.equal(await page.inputValue("#node-picker"), "-1");
  assert.equal(await page.isHidden("#error"), true, "no error shown");
});
