// What the browser tests share: the tavik executable under test, an
// environment with folders of its own, processes started until they print
// their ready line, Debian's Chromium, and waiting on the core's status record.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// The executable: the first argument, TAVIK_TEST_HOST, or the build's.
export const tavikPath = process.argv[2] || process.env.TAVIK_TEST_HOST || path.join(repo, "build/bin/tavik");
// The line browser mode prints: its address with the run's token.
export const URL_LINE = /^tavik: open (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))$/;

// The environment of a tavik run under `scratch`: its own home, configuration,
// data, cache and temporary folders, and no display (browser mode).
export function isolatedEnv(scratch, extra = {}) {
  const env = { ...process.env, HOME: scratch, TMPDIR: scratch, XDG_RUNTIME_DIR: scratch,
                XDG_CONFIG_HOME: path.join(scratch, "config"),
                XDG_DATA_HOME: path.join(scratch, "data"), XDG_CACHE_HOME: path.join(scratch, "cache"), ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Starts a process and resolves once a line of its standard output matches
// `pattern`: { child, match, exited (a promise of { code, signal }), out(), err() },
// the last two all the process printed so far.
export function startUntil(cmd, args, options, pattern, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    const exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
    let out = "", err = "", pending = "", ready = false;
    const timer = setTimeout(() => reject(new Error(`${what}: no ready line; stderr:\n${err}`)), 60000);
    child.stderr.on("data", (d) => { err += d; });
    child.stdout.on("data", (d) => {
      out += d;
      pending += d;
      let i;
      while ((i = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, i).trim();
        pending = pending.slice(i + 1);
        const m = !ready && pattern.exec(line);
        if (m) {
          ready = true;
          clearTimeout(timer);
          resolve({ child, match: m, exited, out: () => out, err: () => err });
        }
      }
    });
    child.on("error", (e) => { clearTimeout(timer); reject(e); });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${what} exited (${code}); stderr:\n${err}`)); });
  });
}

const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
};

// Headless Chromium without a profile: each of its contexts (browser.newContext)
// has storage of its own.
export function launchChromium() { return chromium.launch(CHROMIUM); }

// Headless Chromium with a profile under `scratch`, its first page at `url`;
// `options` go to the context (locale, viewport, colorScheme, ...).
export async function openChromium(scratch, url, options = {}) {
  const browser = await chromium.launchPersistentContext(path.join(scratch, "chromium-profile"),
                                                         { ...CHROMIUM, ...options });
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto(url);
  return { browser, page };
}

// Polls the core's status record through the page's bridge until `pred`
// holds, and returns that record; `what` (a text, or a function giving one)
// leads the error when it never does. (A page-side predicate that returns a
// promise would count as true at once, so the test side decides.)
export async function waitForStatus(page, pred, timeout, what = "status never matched") {
  const end = Date.now() + timeout;
  let s = await page.evaluate(() => window.tavik.call("Status"));
  while (!pred(s)) {
    if (Date.now() > end) throw new Error(`${typeof what === "function" ? what() : what}: ${JSON.stringify(s)}`);
    await new Promise((r) => setTimeout(r, 250));
    s = await page.evaluate(() => window.tavik.call("Status"));
  }
  return s;
}

// Counts the Status calls `page` sends from now on (browser mode: one request
// each) and returns the count so far as a function.
export function countStatusCalls(page) {
  let n = 0;
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/call/Status") n++;
  });
  return () => n;
}

// Waits until the page has sent two more Status calls than `count` gives now:
// it polls with one call in flight, so the second begins only once the answer
// to the first, asked after this moment, has been drawn.
export async function afterAPollDrawn(count, timeout = 20000) {
  const want = count() + 2;
  const end = Date.now() + timeout;
  while (count() < want) {
    if (Date.now() > end) throw new Error(`no status poll drawn in ${timeout} ms (${count()} of ${want} calls)`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The texts of the string table in i18n.js, read without a browser: { I18N, LANGS }.
export function stringTable() {
  const source = readFileSync(path.join(repo, "src/gui/frontend/dist/i18n.js"), "utf8");
  // Through JSON, so that its lists and records belong to this realm and compare as such.
  return JSON.parse(vm.runInNewContext(`${source}\n;JSON.stringify({ I18N, LANGS, LANG_NAMES })`));
}

// Serves the page's files to `page` under `origin` with `bridge` (page
// source) in place of the shell's bridge script: the page without a core.
export async function servePage(page, origin, bridge) {
  const dist = path.join(repo, "src/gui/frontend/dist");
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
                  ".png": "image/png" };
  await page.route(`${origin}/**`, (route) => {
    const name = new URL(route.request().url()).pathname;
    if (name === "/tavik-bridge.js") return route.fulfill({ contentType: types[".js"], body: bridge });
    const file = path.join(dist, path.normalize(name));
    if (!file.startsWith(dist + path.sep)) return route.fulfill({ status: 404 });
    try {
      return route.fulfill({ contentType: types[path.extname(file)] || "application/octet-stream",
                             body: readFileSync(file) });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
}
