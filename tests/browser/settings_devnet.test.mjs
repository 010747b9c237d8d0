// The Settings and Split Tunneling screens end to end in browser mode: the
// first-run import through the page's own file picker, Connect against the
// local devnet, exporting and importing a bundle as a download and an upload,
// split tunnelling applied to the running connection (an excluded site still
// answers through the local proxy after the node in use died, an included one
// does not), and the settings form's Save, Revert and two-press Delete.
//
//   node settings_devnet.test.mjs [tavik executable]     (default: build/bin/tavik)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { URL_LINE, isolatedEnv, openChromium, repo, startUntil, tavikPath, waitForStatus } from "./harness.mjs";

const CONNECTED = /^connected — 3 node\(s\) · SOCKS — /;

let scratch, devnet, site, socksPort, tavik, browser, page;

const configPath = () => path.join(scratch, "config", "zarn", "config.json");
const statePath = () => path.join(scratch, "state");

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on("error", reject);
  });
}

function postJSON(url, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(url, {
      method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
    }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${url}: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(data);
  });
}

function chaos(name, body) {
  const { chaos_url: url } = JSON.parse(readFileSync(path.join(scratch, "devnet", "devnet.json"), "utf8"));
  return postJSON(`${url}/${name}`, body);
}

function curlThroughProxy(url) {
  return new Promise((resolve) => {
    execFile("curl", ["-sS", "--max-time", "8", "--socks5-hostname", `127.0.0.1:${socksPort}`, url],
             (err, stdout, stderr) => resolve({ ok: !err, body: stdout, err: stderr }));
  });
}

const call = (method, ...args) => page.evaluate(([m, a]) => window.tavik.call(m, ...a), [method, args]);
const status = (pred, what, timeout = 60000) => waitForStatus(page, pred, timeout, () => `${what}; tavik stderr:\n${tavik.err()}`);
const messageKey = (id) => page.getAttribute(`#${id}`, "data-key");
async function waitMessage(id, key, timeout = 20000) {
  await page.waitForFunction(([i, k]) => document.getElementById(i).dataset.key === k, [id, key], { timeout });
}

// The operator configuration as the portal hands it out, with our port.
function operatorFile(name, drop = []) {
  const operator = JSON.parse(readFileSync(path.join(scratch, "devnet", "operator.json"), "utf8"));
  const config = { socks_port: socksPort };
  for (const key of ["control_url", "identity_id", "identity_secret", "signing_pubkey"])
    if (!drop.includes(key)) config[key] = operator[key];
  const file = path.join(scratch, name);
  writeFileSync(file, JSON.stringify(config, null, 2));
  return { file, config };
}

async function pickWith(button, file) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click(button)]);
  await chooser.setFiles(file);
}

async function show(section) {
  await page.click(`#nav [data-section="${section}"]`);
  await page.waitForSelector(`#sec-${section}`, { state: "visible" });
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "tavik-settings-"));
  devnet = await startUntil("/usr/bin/python3", [path.join(repo, "tools/devnet/devnet.py"), "up", "--dir",
                                                 path.join(scratch, "devnet")], {}, /^ready$/, "devnet");
  site = http.createServer((req, res) => {
    if (req.url === "/generate_204") {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end(`site: ${req.url}\n`);
  });
  await new Promise((r) => site.listen(0, "127.0.0.1", r));
  socksPort = await freePort();
  const env = isolatedEnv(scratch, {
    ZARN_STATE_DIR: statePath(),
    TAVIK_CHECK_URL: `http://127.0.0.1:${site.address().port}/generate_204`,
    SSL_CERT_FILE: path.join(scratch, "devnet", "run", "node-cert.pem"), SSL_CERT_DIR: "/nonexistent",
    GSETTINGS_BACKEND: "memory",
  });
  tavik = await startUntil(tavikPath, ["--browser"], { env }, URL_LINE, "tavik");
  ({ browser, page } = await openChromium(scratch, tavik.match[1]));
});

after(async () => {
  if (browser) await browser.close();
  if (tavik && tavik.child.exitCode === null) {
    tavik.child.kill("SIGTERM");
    await Promise.race([tavik.exited, new Promise((r) => setTimeout(r, 10000))]);
    if (tavik.child.exitCode === null) tavik.child.kill("SIGKILL");
  }
  if (devnet && devnet.child.exitCode === null) {
    devnet.child.kill("SIGTERM");
    await devnet.exited;
  }
  if (site) site.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test("first run: a refused import stores nothing; the operator config imported through the page connects", async () => {
  await page.waitForSelector("#first-run", { state: "visible", timeout: 20000 });

  await pickWith("#btn-onboard-import", operatorFile("broken.json", ["identity_secret"]).file);
  await page.waitForSelector("#onboard-alert", { state: "visible" });
  assert.equal(existsSync(configPath()), false);
  assert.equal(await page.isVisible("#first-run"), true);

  const { file, config } = operatorFile("operator-import.json");
  await pickWith("#btn-onboard-import", file);
  await page.waitForSelector("#configured", { state: "visible", timeout: 20000 });
  assert.equal(await page.isVisible("#onboard-alert"), false);
  const stored = JSON.parse(readFileSync(configPath(), "utf8"));
  for (const [k, v] of Object.entries(config)) assert.equal(stored[k], v, k);
  assert.equal(await page.inputValue("#set-identity-id"), config.identity_id, "the settings form was reloaded");

  await page.click("#btn-connect");
  await status((s) => CONNECTED.test(s.detail), "never connected");
  const fetched = await curlThroughProxy(`http://127.0.0.1:${site.address().port}/first`);
  assert.equal(fetched.body, "site: /first\n", fetched.err);
});

test("export the bundle as a download and import it again as an upload", async () => {
  await show("settings");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-export-bundle")]);
  assert.equal(download.suggestedFilename(), "bundle.json");
  const exported = path.join(scratch, "exported.json");
  await download.saveAs(exported);
  await waitMessage("settings-msg", "msg_bundle_exported");
  const cached = JSON.parse(readFileSync(path.join(statePath(), "last_bundle.json"), "utf8"));
  assert.deepEqual(JSON.parse(readFileSync(exported, "utf8")), cached);

  await pickWith("#btn-import-bundle", exported);
  await waitMessage("settings-msg", "msg_bundle_imported");
  assert.deepEqual(readFileSync(path.join(statePath(), "oob_bundle.json")), readFileSync(exported), "stored unchanged");
  assert.equal(await page.isVisible("#error"), false);
});

test("split chips: a working copy that survives leaving the section, applied to the running engine", async () => {
  // Pin the first node, so that its death is the tunnel's.
  let s = await status((s) => s.connected && s.tunnel_check === "ok", "no first check");
  await show("connect");
  await page.selectOption("#node-picker", "0");
  s = await status((s) => s.connected && s.nodes[0].current && s.tunnel_check === "ok", "never moved to node 0");
  const pinned = s.nodes[0].id;

  await show("settings");
  await page.click("#link-split");
  await page.waitForSelector("#sec-split", { state: "visible" });
  assert.equal(await page.isDisabled("#split-site-input"), !(await page.isChecked("#split-enabled")));
  if (!(await page.isChecked("#split-enabled"))) await page.click("#split-enabled");
  await page.fill("#split-site-input", "  localhost ");
  await page.click("#split-site-add");
  await page.fill("#split-site-input", "localhost");
  await page.click("#split-site-add");
  assert.equal(await page.inputValue("#split-site-input"), "", "the field is cleared either way");
  assert.deepEqual(await page.locator("#split-sites .chip > span").allTextContents(), ["localhost"]);
  assert.equal(await messageKey("split-msg"), "split_unapplied");

  await show("settings");
  await page.click("#link-split");
  assert.deepEqual(await page.locator("#split-sites .chip > span").allTextContents(), ["localhost"]);
  assert.equal(await messageKey("split-msg"), "split_unapplied");

  // With split off the chips are dimmed and cannot be removed.
  await page.click("#split-enabled");
  assert.equal(await page.isDisabled("#split-sites .chip button"), true);
  await page.click("#split-enabled");
  assert.equal(await page.isDisabled("#split-sites .chip button"), false);

  await page.click("#split-apply");
  await waitMessage("split-msg", "split_applied");
  s = await call("Status");
  assert.equal(s.connected, true);
  assert.equal(s.split_active, true);
  assert.equal(s.split_pending, false);
  assert.deepEqual((await call("GetSplit")).sites, ["localhost"]);

  // The pinned node dies: the excluded site goes around the tunnel and still
  // answers through the local proxy; the included one rode the node.
  await chaos("stop-node", { id: pinned });
  try {
    const [excluded, included] = await Promise.all([
      curlThroughProxy(`http://localhost:${site.address().port}/excluded`),
      curlThroughProxy(`http://127.0.0.1:${site.address().port}/included`),
    ]);
    assert.equal(excluded.body, "site: /excluded\n", excluded.err);
    assert.equal(included.ok, false, `the included site answered: ${included.body}`);
  } finally {
    await chaos("start-node", { id: pinned });
  }
});

test("settings form: Save and Revert follow the edits, Save keeps the split rules, Delete needs two presses", async () => {
  await show("connect");
  if ((await call("Status")).connected) {
    await page.click("#btn-connect");
    await status((s) => !s.connected, "never disconnected");
  }
  await show("settings");
  const port = await page.inputValue("#set-socks-port");
  assert.equal(await page.isDisabled("#btn-save"), true);
  assert.equal(await page.isDisabled("#btn-revert"), true);
  await page.fill("#set-socks-port", "1081");
  assert.equal(await page.isDisabled("#btn-save"), false);
  assert.equal(await page.isDisabled("#btn-revert"), false);
  await page.fill("#set-socks-port", ` ${port} `);
  assert.equal(await page.isDisabled("#btn-save"), true, "typed back to the stored value");

  await page.fill("#set-socks-port", "1081");
  await page.click("#btn-revert");
  await waitMessage("settings-msg", "msg_reverted");
  assert.equal(await page.inputValue("#set-socks-port"), port);

  await page.fill("#set-socks-port", String(socksPort + 1));
  await page.click("#btn-save");
  await waitMessage("settings-msg", "msg_saved");
  const stored = JSON.parse(readFileSync(configPath(), "utf8"));
  assert.equal(stored.socks_port, socksPort + 1);
  assert.deepEqual(stored.split.sites, ["localhost"], "fields the form does not edit survive");
  assert.equal(await page.isDisabled("#btn-save"), true);

  await page.click("#btn-delete");
  assert.equal(await page.getAttribute("#btn-delete", "data-armed"), "true");
  assert.equal(existsSync(configPath()), true, "one press deletes nothing");
  await page.click("#btn-delete");
  await page.waitForSelector("#sec-connect", { state: "visible" });
  assert.equal(existsSync(configPath()), false);
  await page.waitForSelector("#first-run", { state: "visible", timeout: 20000 });
  assert.equal(await page.isVisible("#error"), false);
});
