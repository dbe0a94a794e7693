// The page's only way to the application. Everything else in the page goes through here, so the
// same page runs in the application's window and in a plain browser under test.
//
// Transport (the window shell provides it):
//   window.webkit.messageHandlers.halvix.postMessage(message) -> Promise of the reply
//   message: { kind: "invoke", command: "<command name>", args: { ... } }
//            { kind: "service", service: "<service name>", args: { ... } }
//            { kind: "firstScreen" }   (the page has painted its first screen; once per load)
//   services: "app.version", "updater.check", "updater.download", "updater.install",
//             "process.restart"
//   reply:   { ok: true, value: <JSON> }  or  { ok: false, error: "<text>" }
//            (the reply may also arrive as that object's JSON text; a rejected postMessage is
//            treated as { ok: false } with the rejection's message)
// Events: the shell dispatches a DOM event on window:
//   new CustomEvent("halvix-event", { detail: { event: "<name>", payload: <JSON> } })
// A rejected call rejects with the error text, exactly as the application worded it.

const EVENT_NAME = "halvix-event";
const NO_BRIDGE = "アプリに接続できません";

function transport() {
  const handler = globalThis.window?.webkit?.messageHandlers?.halvix;
  return handler != null && typeof handler.postMessage === "function" ? handler : null;
}

function reasonText(reason) {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return String(reason);
}

async function send(message) {
  const handler = transport();
  if (handler == null) throw NO_BRIDGE;
  let reply;
  try {
    reply = await handler.postMessage(message);
  } catch (reason) {
    throw reasonText(reason);
  }
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw "アプリの応答を読めません";
    }
  }
  if (reply == null || typeof reply !== "object") throw "アプリの応答を読めません";
  if (reply.ok === true) return reply.value === undefined ? null : reply.value;
  throw typeof reply.error === "string" ? reply.error : "アプリの応答を読めません";
}

// Application command (the dispatcher's table).
export function invoke(command, args = {}) {
  return send({ kind: "invoke", command, args });
}

function service(name, args = {}) {
  return send({ kind: "service", service: name, args });
}

// Subscribes `handler(payload)` to the named event. Resolves to a function that stops listening.
export async function listen(event, handler) {
  const onEvent = (domEvent) => {
    const detail = domEvent.detail;
    if (detail != null && detail.event === event) handler(detail.payload === undefined ? null : detail.payload);
  };
  globalThis.addEventListener(EVENT_NAME, onEvent);
  return () => globalThis.removeEventListener(EVENT_NAME, onEvent);
}

export function appVersion() {
  return service("app.version");
}

// The updater service. `headers` go with the feed request; the check answers null or an update
// handle { rid, version, ... }.
export function checkForUpdate(headers = {}) {
  return service("updater.check", { headers });
}

// Downloads the update; `onProgress(event)` receives the shell's progress events
// ("updater-download-progress" with payload { rid, event, data }). Resolves to the handle of the
// downloaded bytes.
export async function downloadUpdate(update, onProgress = () => {}) {
  const stop = await listen("updater-download-progress", (payload) => {
    if (payload != null && payload.rid === update.rid) onProgress(payload);
  });
  try {
    return await service("updater.download", { rid: update.rid });
  } finally {
    stop();
  }
}

export function installUpdate(update, bytes) {
  return service("updater.install", { rid: update.rid, bytes });
}

export function restart() {
  return service("process.restart");
}

// Tells the shell that the first screen (the first one that is not a waiting one) has been painted.
export function reportFirstScreen() {
  return send({ kind: "firstScreen" });
}

export const bridge = Object.freeze({
  invoke,
  listen,
  appVersion,
  checkForUpdate,
  downloadUpdate,
  installUpdate,
  restart,
  reportFirstScreen,
});
