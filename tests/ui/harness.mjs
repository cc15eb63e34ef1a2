// Serves the page folder over HTTP with the launcher's page policy, drives Debian's Chromium through
// playwright-core, and puts a stand-in native bridge into every page: it records every command,
// event subscription and window operation, answers commands from a table the test sets, and lets
// the test emit native events.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");
export const SITE = "https://marrowgate.quillfen.com";
// Where the tests that take pictures put them.
export const SHOTS = process.env.MG_UI_SHOTS || "/tmp/marrowgate-ui-shots";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".ttf": "application/font-sfnt",
  ".otf": "font/otf",
};

async function scriptHash(file) {
  const digest = createHash("sha256").update(await readFile(path.join(UI, file))).digest("base64");
  return `'sha256-${digest}'`;
}

export async function pagePolicy() {
  return [
    "default-src 'self'",
    `img-src 'self' data: hearthfile: ${SITE}`,
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self'",
    "connect-src hearthipc: http://hearthipc.localhost",
    `script-src 'self' ${await scriptHash("app.js")} ${await scriptHash("i18n.js")}`,
  ].join("; ");
}

export async function startServer() {
  const policy = await pagePolicy();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = path.resolve(UI, rel);
    if (!file.startsWith(UI + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers = { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" };
      if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" }).end(`not found: ${rel}`);
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export async function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own scripts. `answers` maps a command to one of:
//   { value }          resolve with value
//   { error }          reject with error
//   { hold: true }     stay pending until the test settles it with settle()
//   { value, afterFonts: true }  resolve once the page font has loaded
// A command without an entry resolves with null.
function standIn(answers) {
  const bridge = {
    log: [],
    calls: [],
    answers,
    listeners: {},
    held: {},
    violations: [],
    record(entry) {
      this.log.push(entry);
    },
  };
  window.__bridge = bridge;
  document.addEventListener("securitypolicyviolation", (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const answer = (name, list) => {
    const entry = bridge.answers[name];
    if (entry && entry.hold) {
      return new Promise((resolve, reject) => {
        (bridge.held[name] ||= []).push({ resolve, reject });
      });
    }
    if (Array.isArray(entry) && list) {
      // a list of answers is used one per call; the last one repeats
      const next = entry.length > 1 ? entry.shift() : entry[0];
      return next && "error" in next ? Promise.reject(copy(next.error)) : Promise.resolve(copy(next ? next.value : null));
    }
    if (entry && "error" in entry) return Promise.reject(copy(entry.error));
    if (entry && entry.afterFonts) {
      // for pictures of the page as it settles: the labels are fitted with the page font
      return document.fonts.load("500 21px Cinzel").then(() => copy(entry.value));
    }
    return Promise.resolve(copy(entry ? entry.value : null));
  };
  const windowOp = (op) => () => {
    bridge.record(`win.${op}`);
    return answer(`win.${op}`, false);
  };
  window.hearth = {
    invoke(cmd, args) {
      bridge.record(cmd);
      bridge.calls.push({ cmd, args: copy(args) ?? null });
      return answer(cmd, true);
    },
    listen(event, handler) {
      bridge.record(`listen:${event}`);
      (bridge.listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
    win: {
      minimize: windowOp("minimize"),
      toggleMaximize: windowOp("toggleMaximize"),
      close: windowOp("close"),
      show: windowOp("show"),
      hide: windowOp("hide"),
      setFocus: windowOp("setFocus"),
      startDragging: windowOp("startDragging"),
      isVisible: windowOp("isVisible"),
    },
  };
}

export const SIGNED_IN = {
  lang: "en",
  account: "Ayla",
  install_dir: "/home/ayla/.local/share/com.quillfen.marrowgate/game",
  installed: { version: "1.2.0", build: 7 },
  version: "0.1.2",
  running: false,
  performance: false,
  site: SITE,
};

export const CURRENT = { latest: "1.2.0", build: 7, installed: { version: "1.2.0", build: 7 }, current: true, size: 0 };

// Opens the page with the given answers; waits until start-up has run its course (the final show
// of the window) unless `wait` is false.
export async function openPage(browser, origin, answers, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1376, height: 768 },
    locale: options.locale || "en-US",
    reducedMotion: options.reducedMotion || "no-preference",
  });
  const page = await context.newPage();
  // The page must reach nothing but its own origin; pictures of the game site are not fetched here.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  if (options.clock) {
    // A paused clock: time moves only when the test runs it forward. The installed clock runs
    // until it is paused, so the pause is set far enough ahead that a busy machine cannot pass it
    // first (no page is loaded yet: nothing waits on the clock meanwhile).
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(3_600_000);
  }
  await page.addInitScript(standIn, answers);
  await page.goto(`${origin}/index.html`);
  if (options.wait !== false) await bootDone(page);
  return {
    page,
    context,
    errors,
    close: () => context.close(),
  };
}

export async function bootDone(page) {
  await page.waitForFunction(() => window.__bridge.log.filter((e) => e === "win.show").length >= 2, null, { polling: 20 });
}

export const log = (page) => page.evaluate(() => window.__bridge.log.slice());
export const calls = (page, cmd) => page.evaluate((name) => window.__bridge.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
export const setAnswer = (page, cmd, answer) => page.evaluate(([name, value]) => (window.__bridge.answers[name] = value), [cmd, answer]);
export const clearLog = (page) => page.evaluate(() => {
  window.__bridge.log.length = 0;
  window.__bridge.calls.length = 0;
});

export async function emit(page, event, payload) {
  await page.evaluate(([name, body]) => {
    for (const handler of window.__bridge.listeners[name] || []) handler({ event: name, payload: body });
  }, [event, payload]);
}

// Settles the oldest held call of a command.
export async function settle(page, cmd, outcome) {
  await page.evaluate(([name, result]) => {
    const held = window.__bridge.held[name].shift();
    if ("error" in result) held.reject(result.error);
    else held.resolve(result.value);
  }, [cmd, outcome]);
}

export const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);

// Lets pending promise reactions and the page's own follow-up calls run.
// The stand-in answers at once, so one more task is enough (and works under a fake clock).
export async function idle(page) {
  await page.evaluate(() => 0);
  await page.evaluate(() => 0);
}

export async function bar(page) {
  return page.evaluate(() => ({
    progress: document.getElementById("progress-label").textContent,
    fill: parseFloat(document.getElementById("bar-fill").style.width),
    status: document.getElementById("status-text").textContent,
    size: document.getElementById("size-label").textContent,
    play: document.getElementById("play-label").textContent,
    check: !document.getElementById("check").hidden,
    disabled: document.getElementById("play").disabled,
    cancel: !document.getElementById("do-cancel").hidden,
  }));
}

// One server and one browser per test file.
export async function setup() {
  const { server, origin } = await startServer();
  const browser = await launch();
  return {
    origin,
    browser,
    open: (answers, options) => openPage(browser, origin, answers, options),
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// One server and browser for every test of a file: registers the file's before and after hooks
// and returns the environment, filled in once `before` has run. `shots` also makes SHOTS.
export function sharedSetup({ shots = false } = {}) {
  const env = {};
  before(async () => {
    Object.assign(env, await setup());
    if (shots) await mkdir(SHOTS, { recursive: true });
  });
  after(() => env.close());
  return env;
}
