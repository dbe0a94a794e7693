// The panel's derived values, as tables of cases.

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  account,
  emptyToolsText,
  errorText,
  organizationCode,
  organizationCodeEffect,
  organizationName,
  overallStatus,
  reportedHeight,
  revertFailureNotice,
  signOutLines,
  copilotOutcomeNotice,
  targetDisplay,
  toolIcon,
  toolRows,
  toolRowStatus,
  userCanQuit,
} from "../../ui/assets/rules.js";

const COPILOT_MISMATCH = "GitHub Copilot の記録の設定が、組織の方針と違います。このままでは、方針どおりに記録されません";
const COPILOT_USE = "このままでは GitHub Copilot の利用が記録されません";
const COPILOT_USE_AND_TEXT = "このままでは GitHub Copilot の利用と本文が記録されません";
const BLOCKED = "Halvix を「アプリケーション」フォルダに移してから開き直し、もう一度お試しください（いまの場所からは設定に書けません）";
const ready = { state: "ready", detail: null };

test("tool row status: the first rule that applies wins", () => {
  const cases = [
    // [name, tool, sync, expected]
    ["cowork profile, policy wants prompts, none captured", { profileNeeded: true, policyCapturesPrompts: true, contentCapture: false }, ready,
      { tone: "attention", label: "要対応", detail: "このままでは Cowork の本文が記録されません", action: "installCoworkProfile" }],
    ["cowork profile, prompts captured against policy", { profileNeeded: true, policyCapturesPrompts: false, contentCapture: true }, ready,
      { tone: "attention", label: "要対応", detail: "このままでは、方針にない Cowork の本文が記録されます", action: "installCoworkProfile" }],
    ["cowork profile, other difference", { profileNeeded: true, policyCapturesPrompts: true, contentCapture: true }, ready,
      { tone: "attention", label: "要対応", detail: "Cowork で記録するツールの内容が、組織の方針と違います", action: "installCoworkProfile" }],
    ["cowork profile, undetermined policy", { profileNeeded: true }, ready,
      { tone: "attention", label: "要対応", detail: "Cowork で記録するツールの内容が、組織の方針と違います", action: "installCoworkProfile" }],
    ["copilot blocked", { settingsNeeded: true, settings: "mismatch", policyCapturesPrompts: true, settingsBlocked: BLOCKED }, ready,
      { tone: "attention", label: "要対応", detail: COPILOT_MISMATCH, note: BLOCKED }],
    ["copilot with an empty blocked text is installable", { settingsNeeded: true, settings: "missing", policyCapturesPrompts: false, settingsBlocked: "" }, ready,
      { tone: "attention", label: "要対応", detail: COPILOT_USE, action: "installCopilotSettings" }],
    ["copilot missing, prompts in policy", { settingsNeeded: true, settings: "missing", policyCapturesPrompts: true }, ready,
      { tone: "attention", label: "要対応", detail: COPILOT_USE_AND_TEXT, action: "installCopilotSettings" }],
    ["copilot token missing", { tokenMissing: true, contentCapture: true }, ready,
      { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません。端末のトークンがありません" }],
    ["content capture on", { contentCapture: true, report: { state: "writeFailed" } }, ready, { tone: "ok", label: "記録" }],
    ["content capture off wins over the report", { contentCapture: false, report: { state: "configured" } }, ready, { tone: "neutral", label: "本文なし" }],
    ["no report while signed out", { report: null }, { state: "signedOut" },
      { tone: "neutral", label: "\u2014", title: "サインインし直すと確かめます" }],
    ["no report", { report: null }, { state: "preparing" }, { tone: "pending", label: "準備中" }],
    ["no report and no sync", {}, null, { tone: "pending", label: "準備中" }],
    ["user edit with detail", { report: { state: "userEdited", detail: "OTEL_ENDPOINT" } }, ready,
      { tone: "attention", label: "要対応", detail: "記録の設定が書き換えられています。OTEL_ENDPOINT" }],
    ["user edit with empty detail", { report: { state: "userEdited", detail: "" } }, ready,
      { tone: "attention", label: "要対応", detail: "記録の設定が書き換えられています" }],
    ["write failed", { report: { state: "writeFailed" } }, ready, { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません" }],
    ["foreign endpoint", { report: { state: "existingConfigDetected" } }, ready, { tone: "attention", label: "要対応", detail: "ほかの送信先が設定されています" }],
    ["managed settings", { report: { state: "blockedByManagedSettings" } }, ready, { tone: "attention", label: "要対応", detail: "管理設定のため書き込めません" }],
    ["outdated", { report: { state: "toolOutdated", detail: "0.64.0" } }, ready, { tone: "attention", label: "要対応", detail: "ツールの更新が必要です。0.64.0" }],
    ["configured", { report: { state: "configured" } }, ready, { tone: "ok", label: "記録" }],
    ["overwritten", { report: { state: "overwritten" } }, ready, { tone: "ok", label: "記録" }],
    ["reverted", { report: { state: "reverted" } }, ready, { tone: "neutral", label: "元に戻しました" }],
    ["not detected", { report: { state: "notDetected" } }, ready, { tone: "neutral", label: "見つかりません" }],
    ["unknown state", { report: { state: "somethingNew" } }, ready, { tone: "neutral", label: "見つかりません" }],
    ["a state named like an object member", { report: { state: "toString" } }, ready, { tone: "neutral", label: "見つかりません" }],
  ];
  for (const [name, tool, sync, expected] of cases) {
    assert.deepEqual(toolRowStatus(tool, sync), expected, name);
  }
});

test("rows: attention first, each group in the order received", () => {
  const tools = [
    { id: "claude-code", report: { state: "configured" } },
    { id: "cowork", profileNeeded: true },
    { id: "codex", report: null },
    { id: "gemini-cli", report: { state: "userEdited" } },
    { id: "copilot", contentCapture: false },
  ];
  const ids = toolRows({ tools, sync: ready }).map((row) => row.tool.id);
  assert.deepEqual(ids, ["cowork", "gemini-cli", "claude-code", "codex", "copilot"]);
  assert.deepEqual(toolRows(null), []);
});

test("overall status", () => {
  const row = (tone) => ({ status: { tone } });
  const cases = [
    ["revoked without detail wins over rows", [row("attention"), row("attention")], { state: "revoked", detail: null },
      { kind: "attention", label: "要対応", detail: "この端末は管理者が止めています" }],
    ["manager outdated, detail absent", [], { state: "managerOutdated" }, { kind: "attention", label: "要対応", detail: "管理画面の更新が必要です" }],
    ["error with detail", [], { state: "error", detail: "HTTP 500" }, { kind: "attention", label: "要対応", detail: "HTTP 500" }],
    ["signed out", [row("ok")], { state: "signedOut", detail: null }, { kind: "attention", label: "要対応", detail: "サインインし直してください" }],
    ["two attention rows", [row("attention"), row("ok"), row("attention")], ready, { kind: "attention", label: "要対応 2件" }],
    ["preparing", [row("ok")], { state: "preparing" }, { kind: "preparing", label: "準備中" }],
    ["no rows, no status", [], null, { kind: "none", label: "記録するツールなし" }],
    ["no rows, ready", [], ready, { kind: "none", label: "記録するツールなし" }],
    ["a pending row", [row("ok"), row("pending")], ready, { kind: "preparing", label: "準備中" }],
    ["all fine", [row("ok"), row("neutral")], ready, { kind: "ok", label: "正常" }],
  ];
  for (const [name, rows, sync, expected] of cases) {
    assert.deepEqual(overallStatus(rows, sync), expected, name);
  }
});

test("device label texts", () => {
  const cases = [
    [null, "この端末に、記録できる AI ツールが見つかりません", "この 端末 のサインインを解きます。以後、記録は組織に届きません"],
    [{ deviceLabel: "Mac", sync: ready }, "このMacに、記録できる AI ツールが見つかりません", "この Mac のサインインを解きます。以後、記録は組織に届きません"],
    [{ deviceLabel: "Mac", sync: { state: "preparing" } }, "AI ツールを確かめています", "この Mac のサインインを解きます。以後、記録は組織に届きません"],
  ];
  for (const [status, empty, second] of cases) {
    assert.equal(emptyToolsText(status), empty);
    assert.deepEqual(signOutLines(status), ["AI ツールに書き込んだ記録の設定を、元に戻します", second]);
  }
});

test("quit is hidden only when userCanQuit is exactly false", () => {
  for (const [status, expected] of [[null, true], [{}, true], [{ userCanQuit: true }, true], [{ userCanQuit: 0 }, true], [{ userCanQuit: false }, false]]) {
    assert.equal(userCanQuit(status), expected, JSON.stringify(status));
  }
});

test("organisation name, code and account", () => {
  assert.equal(organizationName({ organization: { name: "Acme" } }, { sync: { organizationName: "Other" } }), "Acme");
  assert.equal(organizationName({ organization: {} }, { sync: { organizationName: "Other" } }), "Other");
  assert.equal(organizationName(null, null), "組織");
  const codes = [
    [{ organizationProfile: { organizationSlug: " acme " } }, { organization: { slug: "other" } }, "acme"],
    [{ organizationProfile: { organizationSlug: "   " } }, { organization: { slug: " other" } }, "other"],
    [{ organizationProfile: null }, { organization: {} }, null],
    [null, null, null],
  ];
  for (const [profile, session, expected] of codes) assert.equal(organizationCode(profile, session), expected);

  const accounts = [
    [{ name: "Hanako", email: "h@example.com" }, null, { line: "Hanako", tooltip: "Hanako", secondLine: "h@example.com", avatar: "H" }],
    [{ name: null, email: null }, { user: { name: "Taro", email: "t@example.com" } }, { line: "Taro", tooltip: "Taro", secondLine: "t@example.com", avatar: "T" }],
    [null, { user: { email: "  t@example.com" } }, { line: "  t@example.com", tooltip: "  t@example.com", secondLine: null, avatar: "t" }],
    [{ name: "  山田  " }, null, { line: "  山田  ", tooltip: "  山田  ", secondLine: null, avatar: "山" }],
    [{ name: "\u{1F600}x" }, null, { line: "\u{1F600}x", tooltip: "\u{1F600}x", secondLine: null, avatar: "\u{1F600}" }],
    [null, null, { line: "サインイン中", tooltip: null, secondLine: null, avatar: "?" }],
  ];
  for (const [profile, session, expected] of accounts) {
    const { line, tooltip, secondLine, avatar } = account(profile, session);
    assert.deepEqual({ line, tooltip, secondLine, avatar }, expected);
  }
});

test("target display", () => {
  const cases = [
    [{ managerUrl: "https://manager.example.com/", organizationCode: "acme" }, "manager.example.com/t/acme"],
    [{ managerUrl: "https://manager.example.com/t/acme/", organizationCode: "acme" }, "manager.example.com/t/acme"],
    [{ managerUrl: "https://manager.example.com:8443/base/", organizationCode: "" }, "manager.example.com:8443/base"],
    [{ managerUrl: "https://manager.example.com/base", organizationCode: "acme" }, "manager.example.com/t/acme"],
    [{ managerUrl: "https://manager.example.com", organizationCode: null }, "manager.example.com"],
    [{ managerUrl: "not a url", organizationCode: "acme" }, "not a url"],
  ];
  for (const [remembered, expected] of cases) assert.equal(targetDisplay(remembered), expected, remembered.managerUrl);
});

test("organisation-code results", () => {
  const cases = [
    ["connected", { entry: { phase: "idle" }, clearChanging: true, rereadTarget: true, startSignIn: true }],
    ["cancelled", { entry: { phase: "idle" } }],
    ["notFound", { entry: { phase: "failed", message: "組織が見つかりません。組織コードを管理者に確認してください" }, rereadTarget: false }],
    ["unreachable", { entry: { phase: "failed", message: "接続先を調べられませんでした。ネットワークを確認して、もう一度お試しください" }, rereadTarget: false }],
    ["rateLimited", { entry: { phase: "failed", message: "試行が多すぎます。しばらく待ってからお試しください" }, rereadTarget: false }],
    ["unavailable", { entry: { phase: "failed", message: "この端末の接続先は変えられません" }, rereadTarget: true }],
    ["busy", { entry: { phase: "failed", message: "ほかの接続の確認が開いています。先にそちらを閉じてください" }, rereadTarget: false }],
    ["somethingElse", { entry: { phase: "idle" } }],
    [undefined, { entry: { phase: "idle" } }],
  ];
  for (const [result, expected] of cases) assert.deepEqual(organizationCodeEffect(result), expected, String(result));
});

test("notices", () => {
  assert.deepEqual(copilotOutcomeNotice("installed"), { tone: "ok", text: "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます" });
  assert.equal(copilotOutcomeNotice("notAdmin").tone, "error");
  assert.equal(copilotOutcomeNotice("cancelled"), null);
  assert.equal(copilotOutcomeNotice("other"), null);
  assert.deepEqual(revertFailureNotice({ revertFailures: [{ tool: "codex" }, { tool: "gemini-cli" }] }), {
    tone: "error",
    text: "元に戻せなかった設定があります（codex・gemini-cli）",
  });
  assert.equal(revertFailureNotice({ revertFailures: [] }), null);
  assert.equal(revertFailureNotice(null), null);
});

test("error texts and small values", () => {
  const cases = [
    [new Error("壊れました"), "壊れました"],
    ["そのまま", "そのまま"],
    [{ message: "not an error object" }, "代わり"],
    [42, "代わり"],
    [null, "代わり"],
    ["", "代わり"],
  ];
  for (const [value, expected] of cases) assert.equal(errorText(value, "代わり"), expected);
  for (const [height, expected] of [[233.2, 234], [120, 120], [119.0001, 120]]) assert.equal(reportedHeight(height), expected);
  assert.equal(toolIcon("cowork"), "/logos/ai-clients/claude.svg");
  assert.equal(toolIcon("gemini-cli"), "/logos/ai-clients/gemini-cli.svg");
  assert.equal(toolIcon("other"), null);
  assert.equal(toolIcon("constructor"), null);
});
