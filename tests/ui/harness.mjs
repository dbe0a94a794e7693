// Drives the real page in Debian's Chromium with a scripted application behind the page's bridge.
// The page is served with the real content security policy; the script answers each command the
// way the application would (a value, or a rejection with an error text) and records every call.

import { mkdtemp, mkdir, readdir, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { PAGE_ROOT, startServer } from "./server.mjs";

// A ceiling that only bounds a wait for what the page does: far above what it
// takes, even on a machine busy several times over.
export const HANG_MS = 60_000;

export const SCREENSHOT_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/ui-screenshots");

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Installed before any page script runs: the shell's message handler, and a record of CSP reports.
function pageSetup() {
  window.webkit = { messageHandlers: { halvix: { postMessage: (message) => window.__halvixHost(message) } } };
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject, deferred: true };
}

export const reject = (error) => ({ reject: error });

// The names the page's scripts call through the bridge, read from the page's own files: the
// commands (invoke("name"), or a local helper call("name")), and the shell services
// (service("name")) as "service:<name>", the way a script answers them.
export async function pageCommandNames() {
  const names = new Set();
  const callByName = /(?:^|[^\w$.]|bridge\.)(?:invoke|call)\(\s*["'`]([^"'`]+)["'`]/g;
  const serviceByName = /(?:^|[^\w$.])service\(\s*["'`]([^"'`]+)["'`]/g;
  for (const entry of await readdir(PAGE_ROOT, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(m?js|html)$/.test(entry.name)) continue;
    const text = await readFile(path.join(entry.parentPath ?? entry.path, entry.name), "utf8");
    for (const match of text.matchAll(callByName)) names.add(match[1]);
    for (const match of text.matchAll(serviceByName)) names.add(`service:${match[1]}`);
  }
  return names;
}

export async function startBrowser() {
  const server = await startServer();
  const profile = await mkdtemp(path.join(os.tmpdir(), "halvix-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.HALVIX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 360, height: 720 },
    deviceScaleFactor: 2,
  });
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const pageCommands = await pageCommandNames();
  return {
    origin: server.origin,
    // script: { command: reply }, reply being a value, reject(text), a deferred, or a function of
    // the arguments giving one of those. Services are scripted under "service:<name>", messages of
    // another kind under "kind:<kind>".
    async open(script, { colorScheme = "light" } = {}) {
      // A scripted answer to a command or service the page never calls would be a test of nothing.
      const strays = Object.keys(script).filter((name) => !name.startsWith("kind:") && !pageCommands.has(name));
      if (strays.length > 0) throw new Error(`the script answers commands the page never calls: ${strays.join(", ")}`);
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme });
      const calls = [];
      const problems = [];
      page.on("console", (message) => {
        if (/Content[- ]Security[- ]Policy|Refused to/i.test(message.text())) problems.push(`console: ${message.text()}`);
      });
      page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
      await page.exposeBinding("__halvixHost", async (_source, message) => {
        const name =
          message.kind === "service" ? `service:${message.service}` : message.kind === "invoke" ? message.command : `kind:${message.kind}`;
        calls.push({ name, args: message.args });
        let reply = script[name];
        if (typeof reply === "function") reply = reply(message.args, calls);
        if (reply === undefined) return { ok: false, error: `unknown command: ${name}` };
        try {
          const value = reply?.deferred ? await reply.promise : reply;
          if (value != null && typeof value === "object" && "reject" in value) return { ok: false, error: value.reject };
          return { ok: true, value: value ?? null };
        } catch (error) {
          return { ok: false, error: String(error) };
        }
      });
      await page.addInitScript(pageSetup);
      await page.goto(`${server.origin}/index.html`);
      return {
        page,
        calls,
        script,
        names: () => calls.map((call) => call.name),
        // Resolves once the page has called `name` (a status the page shows may come before
        // the calls that follow it); fails after `timeout` ms.
        async called(name, timeout = HANG_MS) {
          const deadline = Date.now() + timeout;
          while (!calls.some((call) => call.name === name)) {
            if (Date.now() > deadline) throw new Error(`the page did not call ${name} within ${timeout} ms`);
            await page.waitForTimeout(20);
          }
        },
        heights: () => calls.filter((call) => call.name === "tray_set_panel_height").map((call) => call.args.height),
        emit: (event, payload = null) =>
          page.evaluate(([name, data]) => window.dispatchEvent(new CustomEvent("halvix-event", { detail: { event: name, payload: data } })), [event, payload]),
        async violations() {
          const reported = await page.evaluate(() => window.__cspViolations);
          return [...reported.map((entry) => `policy: ${entry}`), ...problems];
        },
        async screenshot(name) {
          await page.mouse.move(0, 0);
          await page.evaluate(() => document.fonts.ready);
          await page.locator("#root").screenshot({ path: path.join(SCREENSHOT_DIR, `${name}-${colorScheme}.png`), animations: "disabled" });
        },
        close: () => page.close(),
      };
    },
    async close() {
      await context.close();
      await server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
