import { test } from "node:test";
import assert from "node:assert/strict";

import {
  ATTEMPTED_VERSION_KEY,
  GATE_POLL_MS,
  GATE_TIMEOUT_MS,
  MIN_GAP_MS,
  TICK_MS,
  createUpdateLoop,
} from "../../ui/assets/update-loop.js";

const HOUR = 3_600_000;
const MINUTE = 60_000;

// A fake clock: sleeps and interval timers fire only when the test advances time.
function fakeClock() {
  let time = 0;
  let nextId = 1;
  const timers = new Map(); // id -> { at, fn, every }
  const settle = async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
  };
  return {
    now: () => time,
    sleep: (ms) => new Promise((resolve) => timers.set(nextId++, { at: time + ms, fn: resolve, every: 0 })),
    setInterval: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { at: time + ms, fn, every: ms });
      return id;
    },
    clearInterval: (id) => timers.delete(id),
    intervals: () => [...timers.values()].filter((t) => t.every > 0).length,
    settle,
    async advance(ms) {
      const end = time + ms;
      await settle();
      for (;;) {
        let dueId = null;
        for (const [id, t] of timers) {
          if (t.at <= end && (dueId === null || t.at < timers.get(dueId).at)) dueId = id;
        }
        if (dueId === null) break;
        const due = timers.get(dueId);
        time = due.at;
        if (due.every > 0) due.at += due.every;
        else timers.delete(dueId);
        due.fn();
        await settle();
      }
      time = end;
      await settle();
    },
  };
}

function memoryStorage(initial = {}) {
  const values = new Map(Object.entries(initial));
  return {
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem: (key, value) => values.set(key, String(value)),
    values,
  };
}

// A fake application and window shell that record every call.
function harness(options = {}) {
  const clock = options.clock ?? fakeClock();
  const storage = options.storage ?? memoryStorage();
  const calls = [];
  const app = {
    metadata: { version: "0.4.21", isPackaged: true, autoUpdate: true },
    metadataFails: false,
    offered: "0.4.22",
    checkFails: false,
    downloadFails: false,
    downloadMs: 0,
    gateAnswers: () => true,
    gateFails: false,
    installFails: false,
    restartFails: false,
    abortFails: false,
  };
  let gateCalls = 0;
  const deps = {
    now: clock.now,
    sleep: clock.sleep,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    storage,
    async invoke(command) {
      calls.push({ call: command, at: clock.now() });
      if (command === "get_metadata") {
        if (app.metadataFails) throw new Error("unknown command get_metadata");
        return app.metadata;
      }
      if (command === "update_install_begin") {
        if (app.gateFails) throw new Error("auth flow gate lock poisoned");
        gateCalls += 1;
        return app.gateAnswers(gateCalls);
      }
      if (command === "update_install_abort") {
        if (app.abortFails) throw new Error("auth flow gate lock poisoned");
        return null;
      }
      throw new Error(`unexpected command ${command}`);
    },
    async check(request) {
      calls.push({ call: "check", at: clock.now(), request });
      if (app.checkFails) throw new Error("feed down");
      return app.offered === null ? null : { version: app.offered, date: "2026-12-01", body: "notes", rid: 7 };
    },
    async download(update, onEvent) {
      calls.push({ call: "download", at: clock.now(), version: update.version });
      onEvent({ event: "Started", data: { contentLength: 3 } });
      if (app.downloadMs > 0) await clock.sleep(app.downloadMs);
      if (app.downloadFails) throw new Error("cut short");
      onEvent({ event: "Progress", data: { chunkLength: 3 } });
      onEvent({ event: "Finished" });
      return { bytesRid: 8, version: update.version };
    },
    async install(update, downloaded) {
      calls.push({ call: "install", at: clock.now(), version: update.version, downloaded });
      if (app.installFails) throw new Error("refused");
    },
    async restart() {
      calls.push({ call: "restart", at: clock.now() });
      if (app.restartFails) throw new Error("cannot restart");
    },
  };
  const loop = createUpdateLoop(deps);
  const count = (name) => calls.filter((c) => c.call === name).length;
  return { clock, storage, calls, app, loop, count, deps };
}

test("the constants are the loop's timing", () => {
  assert.equal(TICK_MS, 10 * MINUTE);
  assert.equal(MIN_GAP_MS, 6 * HOUR);
  assert.equal(GATE_POLL_MS, 2_000);
  assert.equal(GATE_TIMEOUT_MS, 6 * MINUTE);
  assert.equal(ATTEMPTED_VERSION_KEY, "halvix.autoUpdate.attemptedVersion");
});

test("a good update is downloaded, the gate taken, the version stored, installed and restarted", async () => {
  const h = harness();
  h.loop.start();
  await h.clock.settle();
  assert.deepEqual(
    h.calls.map((c) => c.call),
    ["get_metadata", "check", "download", "update_install_begin", "install", "restart"],
  );
  const check = h.calls.find((c) => c.call === "check");
  assert.deepEqual(check.request, { headers: { "X-Halvix-Profile": "organization" } });
  const install = h.calls.find((c) => c.call === "install");
  assert.deepEqual(install.downloaded, { bytesRid: 8, version: "0.4.22" });
  assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), "0.4.22");
  assert.equal(h.loop.attemptRunning, false);
  assert.equal(h.loop.lastAttemptEnd, 0);
});

test("the version is stored before installing", async () => {
  const h = harness();
  let storedAtInstall = null;
  const install = h.deps.install;
  h.deps.install = async (...args) => {
    storedAtInstall = h.storage.getItem(ATTEMPTED_VERSION_KEY);
    return install(...args);
  };
  const loop = createUpdateLoop(h.deps);
  await loop.start();
  assert.equal(storedAtInstall, "0.4.22");
});

test("autoUpdate false: no check is ever made and ticks return at once", async () => {
  const h = harness();
  h.app.metadata = { version: "0.4.21", isPackaged: true, autoUpdate: false };
  h.loop.start();
  await h.clock.advance(24 * HOUR);
  assert.equal(h.count("check"), 0);
  assert.equal(h.count("get_metadata"), 1); // the first reply is kept
  assert.equal(h.loop.lastAttemptEnd, null);
});

test("with no update the next attempt comes at the first tick 6 hours later", async () => {
  const h = harness();
  h.app.offered = null;
  h.loop.start();
  await h.clock.settle();
  assert.equal(h.count("check"), 1);
  await h.clock.advance(6 * HOUR - 1);
  assert.equal(h.count("check"), 1);
  await h.clock.advance(1);
  assert.equal(h.count("check"), 2);
  assert.equal(h.calls.filter((c) => c.call === "check")[1].at, 6 * HOUR);
  await h.clock.advance(6 * HOUR - TICK_MS);
  assert.equal(h.count("check"), 2);
  await h.clock.advance(TICK_MS);
  assert.equal(h.count("check"), 3);
});

test("the gap runs from the end of an attempt, so the next tick at least 6 hours later attempts", async () => {
  const h = harness();
  h.app.offered = "0.4.22";
  h.app.gateAnswers = () => false; // the first attempt ends 6 minutes after it began
  h.loop.start();
  await h.clock.advance(GATE_TIMEOUT_MS);
  assert.equal(h.loop.lastAttemptEnd, GATE_TIMEOUT_MS);
  await h.clock.advance(6 * HOUR - GATE_TIMEOUT_MS);
  assert.equal(h.count("check"), 1); // the 6 h tick is 6 minutes short of the gap
  await h.clock.advance(TICK_MS);
  assert.equal(h.count("check"), 2);
  assert.equal(h.calls.filter((c) => c.call === "check")[1].at, 6 * HOUR + TICK_MS);
});

test("a metadata failure leaves the last end unchanged: every tick tries again and nothing else happens", async () => {
  const h = harness();
  h.app.metadataFails = true;
  h.loop.start();
  await h.clock.advance(3 * TICK_MS);
  assert.deepEqual(
    h.calls.map((c) => [c.call, c.at]),
    [
      ["get_metadata", 0],
      ["get_metadata", TICK_MS],
      ["get_metadata", 2 * TICK_MS],
      ["get_metadata", 3 * TICK_MS],
    ],
  );
  assert.equal(h.loop.lastAttemptEnd, null);
  // Once it answers, the reply is kept for the page's lifetime.
  h.app.metadataFails = false;
  h.app.offered = null;
  await h.clock.advance(TICK_MS);
  assert.equal(h.count("check"), 1);
  await h.clock.advance(6 * HOUR);
  assert.equal(h.count("get_metadata"), 5);
});

test("the stored version is not downloaded again; the next attempt comes after 6 hours", async () => {
  const h = harness({ storage: memoryStorage({ [ATTEMPTED_VERSION_KEY]: "0.4.22" }) });
  h.loop.start();
  await h.clock.advance(6 * HOUR - 1);
  assert.equal(h.count("check"), 1);
  assert.equal(h.count("download"), 0);
  await h.clock.advance(1);
  assert.equal(h.count("check"), 2);
  assert.equal(h.count("download"), 0);
});

test("a different stored version is compared as text only: the offered one is tried", async () => {
  const h = harness({ storage: memoryStorage({ [ATTEMPTED_VERSION_KEY]: "0.4.23" }) });
  h.app.offered = "0.4.22";
  await h.loop.start();
  assert.equal(h.count("download"), 1);
  assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), "0.4.22");
});

test("a gate that stays refused: 181 asks over 6 minutes, nothing installed or stored", async () => {
  const h = harness();
  h.app.gateAnswers = () => false;
  h.loop.start();
  await h.clock.advance(GATE_TIMEOUT_MS);
  const asks = h.calls.filter((c) => c.call === "update_install_begin");
  assert.equal(asks.length, 181);
  assert.deepEqual(
    asks.map((c) => c.at),
    Array.from({ length: 181 }, (_, i) => i * GATE_POLL_MS),
  );
  assert.equal(h.count("install"), 0);
  assert.equal(h.count("update_install_abort"), 0);
  assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), null);
  assert.equal(h.loop.attemptRunning, false);
  assert.equal(h.loop.heldUpdate, null);
  // The next attempt (at the first tick 6 hours after the end) downloads again.
  h.app.gateAnswers = () => true;
  await h.clock.advance(6 * HOUR);
  assert.equal(h.count("download"), 1);
  await h.clock.advance(TICK_MS);
  assert.equal(h.count("download"), 2);
  assert.equal(h.count("install"), 1);
});

test("a gate taken on the third ask installs after 4 seconds of waiting", async () => {
  const h = harness();
  h.app.gateAnswers = (n) => n >= 3;
  h.loop.start();
  await h.clock.advance(GATE_POLL_MS * 2);
  assert.equal(h.count("update_install_begin"), 3);
  assert.equal(h.calls.find((c) => c.call === "install").at, 2 * GATE_POLL_MS);
  assert.equal(h.loop.lastAttemptEnd, 2 * GATE_POLL_MS);
});

test("a rejected gate ends the attempt: nothing stored, no abort", async () => {
  const h = harness();
  h.app.gateFails = true;
  await h.loop.start();
  assert.equal(h.count("install"), 0);
  assert.equal(h.count("update_install_abort"), 0);
  assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), null);
  assert.equal(h.loop.lastAttemptEnd, 0);
});

test("a failed download stores nothing; 6 hours later the release is checked and downloaded again", async () => {
  const h = harness();
  h.app.downloadFails = true;
  h.loop.start();
  await h.clock.settle();
  assert.equal(h.count("update_install_begin"), 0);
  assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), null);
  h.app.downloadFails = false;
  await h.clock.advance(6 * HOUR);
  assert.equal(h.count("check"), 2);
  assert.equal(h.count("download"), 2);
  assert.equal(h.count("install"), 1);
});

for (const failing of ["installFails", "restartFails"]) {
  test(`${failing}: the gate is released, the version stays stored and is not tried again`, async () => {
    const h = harness();
    h.app[failing] = true;
    h.app.abortFails = failing === "restartFails"; // the release's own failure is ignored
    h.loop.start();
    await h.clock.settle();
    assert.equal(h.count("update_install_abort"), 1);
    assert.equal(h.storage.getItem(ATTEMPTED_VERSION_KEY), "0.4.22");
    assert.equal(h.count("restart"), failing === "restartFails" ? 1 : 0);
    await h.clock.advance(6 * HOUR);
    assert.equal(h.count("check"), 2);
    assert.equal(h.count("download"), 1);
  });
}

test("a check failure counts as an attempt", async () => {
  const h = harness();
  h.app.checkFails = true;
  h.loop.start();
  await h.clock.advance(6 * HOUR - 1);
  assert.equal(h.count("check"), 1);
  assert.equal(h.loop.lastAttemptEnd, 0);
  await h.clock.advance(1);
  assert.equal(h.count("check"), 2);
});

test("ticks during a running attempt do nothing", async () => {
  const h = harness();
  h.app.downloadMs = 7 * HOUR; // a very long download
  h.loop.start();
  await h.clock.advance(7 * HOUR - 1);
  assert.equal(h.count("check"), 1);
  assert.equal(h.loop.attemptRunning, true);
  assert.equal(h.loop.heldUpdate.update.version, "0.4.22");
  await h.clock.advance(1);
  assert.equal(h.count("install"), 1);
  assert.equal(h.count("check"), 1);
  assert.equal(h.loop.lastAttemptEnd, 7 * HOUR);
});

test("a page loaded again attempts at once, whatever the time of the last attempt", async () => {
  const storage = memoryStorage();
  const first = harness({ storage });
  first.app.offered = null;
  first.loop.start();
  await first.clock.advance(TICK_MS);
  first.loop.stop();
  assert.equal(first.clock.intervals(), 0);

  const again = harness({ storage, clock: first.clock });
  again.app.offered = null;
  again.loop.start();
  await again.clock.settle();
  assert.equal(again.count("check"), 1);
  assert.equal(again.calls[0].at, TICK_MS);
});

test("start clears an earlier timer and resets the last end; stop clears the timer", async () => {
  const h = harness();
  h.app.offered = null;
  h.loop.start();
  await h.clock.settle();
  h.loop.start();
  await h.clock.settle();
  assert.equal(h.clock.intervals(), 1);
  assert.equal(h.count("check"), 2);
  h.loop.stop();
  assert.equal(h.clock.intervals(), 0);
  await h.clock.advance(24 * HOUR);
  assert.equal(h.count("check"), 2);
});
