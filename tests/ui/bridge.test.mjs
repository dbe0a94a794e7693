// The bridge's side of the contract with the window shell: the messages it posts, how it reads
// replies and rejections, and how shell events reach listeners.

import { test } from "node:test";
import assert from "node:assert/strict";

const events = new EventTarget();
globalThis.addEventListener = events.addEventListener.bind(events);
globalThis.removeEventListener = events.removeEventListener.bind(events);
const shellEvent = (event, payload) => events.dispatchEvent(new CustomEvent("halvix-event", { detail: { event, payload } }));

const bridge = await import("../../ui/assets/bridge.js");

function withShell(reply) {
  const posted = [];
  globalThis.window = { webkit: { messageHandlers: { halvix: { postMessage: async (message) => (posted.push(message), reply(message)) } } } };
  return posted;
}

test("commands and services are posted as one message each", async () => {
  const posted = withShell(() => ({ ok: true, value: null }));
  await bridge.invoke("tray_set_panel_height", { height: 234 });
  await bridge.invoke("tray_get_status");
  await bridge.appVersion();
  await bridge.checkForUpdate({ "X-Halvix-Profile": "organization" });
  await bridge.restart();
  await bridge.reportFirstScreen();
  assert.deepEqual(posted, [
    { kind: "invoke", command: "tray_set_panel_height", args: { height: 234 } },
    { kind: "invoke", command: "tray_get_status", args: {} },
    { kind: "service", service: "app.version", args: {} },
    { kind: "service", service: "updater.check", args: { headers: { "X-Halvix-Profile": "organization" } } },
    { kind: "service", service: "process.restart", args: {} },
    { kind: "firstScreen" },
  ]);
});

test("replies and rejections", async () => {
  const cases = [
    // [name, what the shell does, resolves to, or rejects with]
    ["value", () => ({ ok: true, value: { mode: "tray" } }), { mode: "tray" }, undefined],
    ["null value", () => ({ ok: true, value: null }), null, undefined],
    ["no value", () => ({ ok: true }), null, undefined],
    ["JSON text reply", () => JSON.stringify({ ok: true, value: [1, 2] }), [1, 2], undefined],
    ["error text", () => ({ ok: false, error: "無効なURLです" }), undefined, "無効なURLです"],
    ["error text in JSON", () => JSON.stringify({ ok: false, error: "組織の設定で、Halvix を終了できません" }), undefined, "組織の設定で、Halvix を終了できません"],
    ["error without text", () => ({ ok: false }), undefined, "アプリの応答を読めません"],
    ["not an envelope", () => 42, undefined, "アプリの応答を読めません"],
    ["broken JSON", () => "{", undefined, "アプリの応答を読めません"],
    ["handler rejects with an error", () => Promise.reject(new Error("unknown command")), undefined, "unknown command"],
    ["handler rejects with text", () => Promise.reject("refused"), undefined, "refused"],
  ];
  for (const [name, reply, value, error] of cases) {
    withShell(reply);
    const outcome = await bridge.invoke("x").then((v) => ({ value: v }), (e) => ({ error: e }));
    assert.deepEqual(outcome, error === undefined ? { value } : { error }, name);
  }
  globalThis.window = {};
  assert.equal(await bridge.invoke("x").catch((e) => e), "アプリに接続できません");
});

test("events reach the listeners of their name until they stop listening", async () => {
  const seen = [];
  const stop = await bridge.listen("auth-callback-error", (payload) => seen.push(payload));
  shellEvent("auth-callback-error", "認証がタイムアウトしました");
  shellEvent("tray-state-changed", null);
  shellEvent("auth-callback-error", undefined);
  stop();
  shellEvent("auth-callback-error", "after");
  assert.deepEqual(seen, ["認証がタイムアウトしました", null]);
});

test("a download follows its own progress events only while it runs", async () => {
  let finish;
  withShell((message) => (message.service === "updater.download" ? new Promise((resolve) => (finish = resolve)) : { ok: true, value: null }));
  const progress = [];
  const download = bridge.downloadUpdate({ rid: 7, version: "0.4.22" }, (event) => progress.push(event));
  await new Promise((resolve) => setImmediate(resolve));
  shellEvent("updater-download-progress", { rid: 7, event: "Started", data: { contentLength: 10 } });
  shellEvent("updater-download-progress", { rid: 8, event: "Progress", data: { chunkLength: 5 } });
  finish({ ok: true, value: { rid: 9 } });
  assert.deepEqual(await download, { rid: 9 });
  shellEvent("updater-download-progress", { rid: 7, event: "Finished" });
  assert.deepEqual(progress, [{ rid: 7, event: "Started", data: { contentLength: 10 } }]);
});
