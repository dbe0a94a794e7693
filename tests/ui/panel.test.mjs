// The panel logic against a scripted bridge: refresh rules, the sign-in state machine, the
// organisation code, sign-out and installs, and what happens to replies after the panel ends.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createPanel, EVENTS } from "../../ui/assets/panel.js";

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
};

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A reply is a value, { reject: text }, a deferred, or a function of the arguments giving one.
function fakeBridge(script, { listenDelay = null } = {}) {
  const calls = [];
  const handlers = new Map();
  const unlistened = [];
  const bridge = {
    async invoke(command, args) {
      calls.push(args === undefined ? [command] : [command, args]);
      let reply = script[command];
      if (typeof reply === "function") reply = reply(args);
      if (reply === undefined) throw `unknown command ${command}`;
      if (reply != null && reply.promise instanceof Promise) return reply.promise;
      if (reply != null && typeof reply === "object" && "reject" in reply) throw reply.reject;
      return structuredClone(reply);
    },
    async listen(event, handler) {
      if (listenDelay != null) await listenDelay.promise;
      handlers.set(event, handler);
      return () => {
        unlistened.push(event);
        handlers.delete(event);
      };
    },
    async appVersion() {
      return "0.4.21";
    },
  };
  return {
    bridge,
    calls,
    unlistened,
    emit: (event, payload = null) => handlers.get(event)?.(payload),
    names: () => calls.map((call) => call[0]),
    count: (name) => calls.filter((call) => call[0] === name).length,
  };
}

const ORG = { activeProfile: "organization", organizationProfile: { organizationSlug: "acme" } };
const TARGET = { canChangeTarget: true, rememberedTarget: { managerUrl: "https://m.example.com/", organizationCode: "acme" } };
const STATUS = { tools: [], userCanQuit: true, deviceLabel: "Mac", sync: { state: "ready", detail: null } };

function signedInScript(overrides = {}) {
  return {
    get_profile_state: ORG,
    auth_is_authenticated: true,
    auth_get_profile: { name: "Hanako", email: "h@example.com" },
    desktop_session_get: { organization: { name: "Acme" }, user: {} },
    tray_get_status: STATUS,
    connection_target_status: TARGET,
    ...overrides,
  };
}

async function started(script, options) {
  const fake = fakeBridge(script, options);
  let focus = null;
  const panel = createPanel({
    bridge: fake.bridge,
    focus: (callback) => {
      focus = callback;
      return () => (focus = null);
    },
  });
  panel.start();
  await settle();
  return { ...fake, panel, state: panel.state, focus: () => focus?.() };
}

test("full refresh decides between the sign-in screen and the status panel", async () => {
  const cases = [
    // [name, script overrides, phase, connection target read]
    ["profile state rejected", { get_profile_state: { reject: "db" } }, "signedOut", false],
    ["personal profile", { get_profile_state: { activeProfile: "personal" } }, "signedOut", true],
    ["no profile", { get_profile_state: { activeProfile: null } }, "signedOut", true],
    ["organisation, not authenticated", { auth_is_authenticated: false }, "signedOut", true],
    ["organisation, auth check rejected", { auth_is_authenticated: { reject: "keychain" } }, "signedOut", false],
    ["organisation, authenticated", {}, "signedIn", false],
  ];
  for (const [name, overrides, phase, targetRead] of cases) {
    const run = await started(signedInScript(overrides));
    assert.equal(run.state.data.phase, phase, name);
    assert.equal(run.count("connection_target_status") > 0, targetRead, name);
    if (phase === "signedOut" && targetRead) assert.deepEqual(run.state.target, TARGET, name);
    run.panel.stop();
  }
});

test("signed-in refresh keeps going without account or session and fetches the status", async () => {
  const run = await started(signedInScript({ auth_get_profile: { reject: "x" }, desktop_session_get: { reject: "401" } }));
  assert.equal(run.state.data.phase, "signedIn");
  assert.equal(run.state.data.account, null);
  assert.equal(run.state.data.session, null);
  assert.deepEqual(run.state.status, STATUS);
  assert.equal(run.state.appVersion, "0.4.21");
  run.panel.stop();
});

test("a rejected connection target reads as unchangeable with nothing remembered", async () => {
  const run = await started(signedInScript({ auth_is_authenticated: false, connection_target_status: { reject: "settings" } }));
  assert.deepEqual(run.state.target, { canChangeTarget: false, rememberedTarget: null });
  run.panel.stop();
});

test("status refresh and auth check", async () => {
  const signedOutStatus = { ...STATUS, sync: { state: "signedOut", detail: null } };
  const cases = [
    // [name, tray_get_status reply, auth_is_authenticated reply on the check, phase after, status after]
    ["rejected status keeps the previous one", { reject: "pool" }, true, "signedIn", STATUS],
    ["signed-out sync, still authenticated", signedOutStatus, true, "signedIn", signedOutStatus],
    ["signed-out sync, not authenticated", signedOutStatus, false, "signedOut", signedOutStatus],
    ["signed-out sync, auth check rejected", signedOutStatus, { reject: "network" }, "signedIn", signedOutStatus],
  ];
  for (const [name, statusReply, authReply, phase, status] of cases) {
    const script = signedInScript();
    const run = await started(script);
    script.tray_get_status = statusReply;
    script.auth_is_authenticated = authReply;
    run.emit("tray-state-changed");
    await settle();
    assert.equal(run.state.data.phase, phase, name);
    assert.deepEqual(run.state.status, status, name);
    run.panel.stop();
  }
});

test("window focus refreshes the status and checks the session", async () => {
  const script = signedInScript();
  const run = await started(script);
  script.auth_is_authenticated = false;
  const before = run.count("tray_get_status");
  run.focus();
  await settle();
  assert.equal(run.count("tray_get_status"), before + 1);
  assert.equal(run.state.data.phase, "signedOut");
  run.panel.stop();
});

test("sign-in state machine", async () => {
  const url = "https://m.example.com/desktop/start?x=1";
  const cases = [
    // [name, script overrides, steps, expected sign-in state]
    ["start", { auth_login: url, open_external: null }, ["start"], { phase: "waiting" }],
    ["login rejected with text", { auth_login: { reject: "アプリの更新を適用しています。再起動後にもう一度お試しください" } }, ["start"],
      { phase: "failed", message: "アプリの更新を適用しています。再起動後にもう一度お試しください" }],
    ["open rejected with a non-text value", { auth_login: url, open_external: { reject: 7 } }, ["start"],
      { phase: "failed", message: "サインインを始められませんでした" }],
    ["cancel", { auth_login: url, open_external: null, auth_cancel_login: { reject: "ignored" } }, ["start", "cancel"], { phase: "idle" }],
    ["callback error", { auth_login: url, open_external: null }, ["start", ["auth-callback-error", "認証がタイムアウトしました"]],
      { phase: "failed", message: "認証がタイムアウトしました" }],
    ["callback error without text", {}, [["auth-callback-error", null]], { phase: "failed", message: "" }],
    ["failed then start again", { auth_login: url, open_external: null }, [["auth-callback-error", "x"], "start"], { phase: "waiting" }],
    ["callback success", { auth_login: url, open_external: null }, ["start", ["auth-callback-success", null]], { phase: "idle" }],
  ];
  for (const [name, overrides, steps, expected] of cases) {
    const script = signedInScript({ auth_is_authenticated: false, ...overrides });
    const run = await started(script);
    for (const step of steps) {
      if (step === "start") run.panel.actions.startSignIn();
      else if (step === "cancel") run.panel.actions.cancelSignIn();
      else run.emit(step[0], step[1]);
      await settle();
    }
    assert.deepEqual(run.state.signIn, expected, name);
    if (steps.includes("cancel")) assert.equal(run.count("auth_cancel_login"), 1, name);
    if (name === "start") assert.deepEqual(run.calls.find((c) => c[0] === "open_external"), ["open_external", { url }]);
    run.panel.stop();
  }
});

test("a successful callback runs the full refresh and shows the status panel", async () => {
  const script = signedInScript({ auth_is_authenticated: false, auth_login: "https://m.example.com/s", open_external: null });
  const run = await started(script);
  run.panel.actions.startSignIn();
  await settle();
  script.auth_is_authenticated = true;
  run.emit("auth-callback-success", null);
  await settle();
  assert.equal(run.state.data.phase, "signedIn");
  assert.equal(run.state.signIn.phase, "idle");
  run.panel.stop();
});

test("organisation code: results, the text sent as typed, one request while checking", async () => {
  const cases = [
    // [name, reply, code entry after, changing target after, connection target reads added, sign-in started]
    ["connected", { result: "connected" }, { phase: "idle" }, false, 1, true],
    ["cancelled", { result: "cancelled" }, { phase: "idle" }, true, 0, false],
    ["not found", { result: "notFound" }, { phase: "failed", message: "組織が見つかりません。組織コードを管理者に確認してください" }, true, 0, false],
    ["unavailable", { result: "unavailable" }, { phase: "failed", message: "この端末の接続先は変えられません" }, true, 1, false],
    ["rejected", { reject: "設定を読めません" }, { phase: "failed", message: "設定を読めません" }, true, 0, false],
    ["rejected without text", { reject: {} }, { phase: "failed", message: "接続先を調べられませんでした" }, true, 0, false],
  ];
  for (const [name, reply, entry, changing, reads, signIn] of cases) {
    const pending = deferred();
    const script = signedInScript({
      auth_is_authenticated: false,
      connect_with_organization_code: pending,
      auth_login: "https://m.example.com/s",
      open_external: null,
    });
    const run = await started(script);
    run.panel.actions.changeTarget();
    run.panel.actions.setCodeText("  ACME ");
    run.panel.actions.submitCode();
    run.panel.actions.submitCode();
    await settle();
    assert.equal(run.state.codeEntry.phase, "checking", name);
    assert.deepEqual(run.calls.filter((c) => c[0] === "connect_with_organization_code"), [["connect_with_organization_code", { code: "  ACME " }]], name);
    const readsBefore = run.count("connection_target_status");
    if ("reject" in reply) pending.reject(reply.reject);
    else pending.resolve(reply);
    await settle();
    assert.deepEqual(run.state.codeEntry, entry, name);
    assert.equal(run.state.changingTarget, changing, name);
    assert.equal(run.count("connection_target_status") - readsBefore, reads, name);
    assert.equal(run.count("auth_login"), signIn ? 1 : 0, name);
    if (signIn) assert.equal(run.state.signIn.phase, "waiting", name);
    run.panel.stop();
  }
});

test("changing the target opens an empty form and stopping is refused while checking", async () => {
  const pending = deferred();
  const run = await started(signedInScript({ auth_is_authenticated: false, connect_with_organization_code: pending }));
  run.panel.actions.setCodeText("old");
  run.panel.actions.changeTarget();
  assert.equal(run.state.codeText, "");
  assert.equal(run.state.changingTarget, true);
  run.panel.actions.setCodeText("acme");
  run.panel.actions.submitCode();
  run.panel.actions.stopChangingTarget();
  assert.equal(run.state.changingTarget, true);
  pending.resolve({ result: "notFound" });
  await settle();
  run.panel.actions.stopChangingTarget();
  assert.equal(run.state.changingTarget, false);
  assert.deepEqual(run.state.codeEntry, { phase: "idle" });
  run.panel.stop();
});

test("sign-out", async () => {
  const cases = [
    // [name, reply, phase after, confirmation open, error, notice left for the sign-in screen]
    ["clean", { revertFailures: [] }, "signedOut", false, null, null],
    ["revert failures", { revertFailures: [{ tool: "codex", message: "x" }, { tool: "all", message: "y" }] }, "signedOut", false, null,
      { tone: "error", text: "元に戻せなかった設定があります（codex・all）" }],
    ["rejected", { reject: "database lock poisoned" }, "signedIn", true, "database lock poisoned", null],
    ["rejected without text", { reject: null }, "signedIn", true, "サインアウトできませんでした", null],
  ];
  for (const [name, reply, phase, open, error, notice] of cases) {
    const script = signedInScript();
    const run = await started(script);
    run.panel.actions.openSignOut();
    assert.equal(run.state.statusPanel.confirmOpen, true);
    const pending = deferred();
    script.tray_sign_out = pending;
    run.panel.actions.confirmSignOut();
    run.panel.actions.confirmSignOut();
    run.panel.actions.closeSignOut();
    assert.equal(run.state.statusPanel.signOutRunning, true, name);
    assert.equal(run.state.statusPanel.confirmOpen, true, name);
    if (!("reject" in reply)) {
      script.get_profile_state = { activeProfile: null };
      script.auth_is_authenticated = false;
      pending.resolve(reply);
    } else pending.reject(reply.reject);
    await settle();
    assert.equal(run.count("tray_sign_out"), 1, name);
    assert.equal(run.state.data.phase, phase, name);
    assert.equal(run.state.statusPanel.confirmOpen, open, name);
    assert.equal(run.state.statusPanel.signOutRunning, false, name);
    assert.equal(run.state.statusPanel.signOutError, error, name);
    assert.deepEqual(run.state.signedOutNotice, notice, name);
    run.panel.stop();
  }
});

test("installs set the notice from their outcome", async () => {
  const cases = [
    ["installCopilot", "tray_install_copilot_settings", "installed", { tone: "ok", text: "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます" }],
    ["installCopilot", "tray_install_copilot_settings", "cancelled", null],
    ["installCopilot", "tray_install_copilot_settings", { reject: "組織の方針に GitHub Copilot の設定がありません。しばらくしてからお試しください" },
      { tone: "error", text: "組織の方針に GitHub Copilot の設定がありません。しばらくしてからお試しください" }],
    ["installCopilot", "tray_install_copilot_settings", { reject: undefined }, { tone: "error", text: "GitHub Copilot の設定を入れられませんでした" }],
    ["installCowork", "tray_install_cowork_profile", null, null],
    ["installCowork", "tray_install_cowork_profile", { reject: 1 }, { tone: "error", text: "構成プロファイルを開けませんでした" }],
  ];
  for (const [action, command, reply, notice] of cases) {
    const pending = deferred();
    const run = await started(signedInScript({ [command]: pending }));
    run.panel.actions[action]();
    run.panel.actions[action]();
    const running = action === "installCopilot" ? "copilotRunning" : "coworkRunning";
    assert.equal(run.state.statusPanel[running], true);
    if (reply != null && typeof reply === "object") pending.reject(reply.reject);
    else pending.resolve(reply);
    await settle();
    assert.equal(run.count(command), 1);
    assert.equal(run.state.statusPanel[running], false);
    assert.deepEqual(run.state.statusPanel.notice, notice, `${command} ${JSON.stringify(reply)}`);
    run.panel.stop();
  }
});

test("nothing changes after the panel logic ends", async () => {
  const cases = [
    ["full refresh", (run, pending) => {
      run.script.get_profile_state = pending;
      run.emit("auth-session-expired");
    }],
    ["status refresh", (run, pending) => {
      run.script.tray_get_status = pending;
      run.emit("tray-state-changed");
    }],
    ["organisation code", (run, pending) => {
      run.script.connect_with_organization_code = pending;
      run.panel.actions.submitCode();
    }],
  ];
  for (const [name, trigger] of cases) {
    const script = signedInScript({ auth_login: "https://m.example.com/s", open_external: null });
    const run = await started(script);
    run.script = script;
    const pending = deferred();
    trigger(run, pending);
    await settle();
    const before = JSON.stringify(run.state);
    const callsBefore = run.calls.length;
    run.panel.stop();
    pending.resolve(name === "organisation code" ? { result: "connected" } : name === "full refresh" ? { activeProfile: null } : { ...STATUS, tools: [{ id: "codex" }] });
    await settle();
    assert.equal(JSON.stringify({ ...run.state, mounted: true }), before, name);
    assert.equal(run.calls.length, callsBefore, `${name}: no further commands`);
  }
});

test("subscriptions: once each, all dropped at the end, late registrations dropped when they complete", async () => {
  const run = await started(signedInScript());
  run.panel.stop();
  assert.deepEqual([...run.unlistened].sort(), [...EVENTS].sort());

  const late = deferred();
  const slow = await started(signedInScript(), { listenDelay: late });
  slow.panel.stop();
  assert.deepEqual(slow.unlistened, []);
  late.resolve();
  await settle();
  assert.deepEqual([...slow.unlistened].sort(), [...EVENTS].sort());
  slow.emit("tray-state-changed");
});
