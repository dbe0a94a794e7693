// Pure rules of the panel: how tool rows, the overall status, names and texts are derived
// from the application's replies. Nothing here touches the page or the application.

export const PROBLEM_TEXTS = Object.freeze({
  writeFailed: "記録の設定を書き込めません",
  existingConfigDetected: "ほかの送信先が設定されています",
  blockedByManagedSettings: "管理設定のため書き込めません",
  userEdited: "記録の設定が書き換えられています",
  toolOutdated: "ツールの更新が必要です",
});

const SYNC_STATE_TEXTS = Object.freeze({
  managerOutdated: "管理画面の更新が必要です",
  revoked: "この端末は管理者が止めています",
  error: "管理画面と同期できていません",
  signedOut: "サインインし直してください",
});

export const TOOL_ICONS = Object.freeze({
  "claude-code": "/logos/ai-clients/claude.svg",
  cowork: "/logos/ai-clients/claude.svg",
  codex: "/logos/ai-clients/codex-cli.svg",
  copilot: "/logos/ai-clients/github-copilot.svg",
  "gemini-cli": "/logos/ai-clients/gemini-cli.svg",
});

const own = (object, key) => object != null && Object.prototype.hasOwnProperty.call(object, key);

export function toolIcon(id) {
  return own(TOOL_ICONS, id) ? TOOL_ICONS[id] : null;
}

function coworkText(tool) {
  if (tool.policyCapturesPrompts === true && tool.contentCapture !== true) {
    return "このままでは Cowork の本文が記録されません";
  }
  if (tool.policyCapturesPrompts === false && tool.contentCapture === true) {
    return "このままでは、方針にない Cowork の本文が記録されます";
  }
  return "Cowork で記録するツールの内容が、組織の方針と違います";
}

function copilotText(tool) {
  if (tool.settings === "mismatch") {
    return "GitHub Copilot の記録の設定が、組織の方針と違います。このままでは、方針どおりに記録されません";
  }
  if (tool.policyCapturesPrompts === false) {
    return "このままでは GitHub Copilot の利用が記録されません";
  }
  return "このままでは GitHub Copilot の利用と本文が記録されません";
}

const isNonEmptyText = (value) => typeof value === "string" && value.length > 0;

// The status of one tool row: the first rule that applies wins.
export function toolRowStatus(tool, sync) {
  if (tool.profileNeeded === true) {
    return { tone: "attention", label: "要対応", detail: coworkText(tool), action: "installCoworkProfile" };
  }
  if (tool.settingsNeeded === true && isNonEmptyText(tool.settingsBlocked)) {
    return { tone: "attention", label: "要対応", detail: copilotText(tool), note: tool.settingsBlocked };
  }
  if (tool.settingsNeeded === true) {
    return { tone: "attention", label: "要対応", detail: copilotText(tool), action: "installCopilotSettings" };
  }
  if (tool.tokenMissing === true) {
    return { tone: "attention", label: "要対応", detail: "記録の設定を書き込めません" + "。" + "端末のトークンがありません" };
  }
  if (typeof tool.contentCapture === "boolean") {
    return tool.contentCapture ? { tone: "ok", label: "記録" } : { tone: "neutral", label: "本文なし" };
  }
  const report = tool.report;
  if (report == null) {
    if (sync != null && sync.state === "signedOut") {
      return { tone: "neutral", label: "\u2014", title: "サインインし直すと確かめます" };
    }
    return { tone: "pending", label: "準備中" };
  }
  if (own(PROBLEM_TEXTS, report.state)) {
    const problem = PROBLEM_TEXTS[report.state];
    const detail = isNonEmptyText(report.detail) ? problem + "。" + report.detail : problem;
    return { tone: "attention", label: "要対応", detail };
  }
  if (report.state === "configured" || report.state === "overwritten") return { tone: "ok", label: "記録" };
  if (report.state === "reverted") return { tone: "neutral", label: "元に戻しました" };
  return { tone: "neutral", label: "見つかりません" };
}

// Rows in display order: attention rows first, each group keeping the order of `tools`.
export function toolRows(status) {
  const tools = status != null && Array.isArray(status.tools) ? status.tools : [];
  const sync = status != null ? status.sync : null;
  const rows = tools.map((tool) => ({ tool, status: toolRowStatus(tool, sync) }));
  return [
    ...rows.filter((row) => row.status.tone === "attention"),
    ...rows.filter((row) => row.status.tone !== "attention"),
  ];
}

export function overallStatus(rows, sync) {
  const state = sync != null ? sync.state : undefined;
  if (typeof state === "string" && own(SYNC_STATE_TEXTS, state)) {
    const detail = sync.detail == null ? SYNC_STATE_TEXTS[state] : sync.detail;
    return { kind: "attention", label: "要対応", detail };
  }
  const attention = rows.filter((row) => row.status.tone === "attention").length;
  if (attention > 0) return { kind: "attention", label: `要対応 ${attention}件` };
  if (state === "preparing") return { kind: "preparing", label: "準備中" };
  if (rows.length === 0) return { kind: "none", label: "記録するツールなし" };
  if (rows.some((row) => row.status.tone === "pending")) return { kind: "preparing", label: "準備中" };
  return { kind: "ok", label: "正常" };
}

export function deviceLabel(status) {
  return status != null && isNonEmptyText(status.deviceLabel) ? status.deviceLabel : "端末";
}

export function emptyToolsText(status) {
  if (status != null && status.sync != null && status.sync.state === "preparing") return "AI ツールを確かめています";
  return `この${deviceLabel(status)}に、記録できる AI ツールが見つかりません`;
}

export function signOutLines(status) {
  return [
    "AI ツールに書き込んだ記録の設定を、元に戻します",
    `この ${deviceLabel(status)} のサインインを解きます。以後、記録は組織に届きません`,
  ];
}

export function userCanQuit(status) {
  return !(status != null && status.userCanQuit === false);
}

const text = (value) => (typeof value === "string" && value.length > 0 ? value : null);
const trimmed = (value) => (typeof value === "string" && value.trim().length > 0 ? value.trim() : null);
const firstChar = (value) => Array.from(value)[0];

export function organizationName(session, status) {
  return text(session?.organization?.name) ?? text(status?.sync?.organizationName) ?? "組織";
}

export function organizationCode(profile, session) {
  return trimmed(profile?.organizationProfile?.organizationSlug) ?? trimmed(session?.organization?.slug);
}

export function organizationInitial(name) {
  return firstChar(name) ?? "";
}

export function account(profileRecord, session) {
  const name = text(profileRecord?.name) ?? text(session?.user?.name);
  const email = text(profileRecord?.email) ?? text(session?.user?.email);
  const avatarSource = trimmed(name) ?? trimmed(email);
  return {
    name,
    email,
    line: name ?? email ?? "サインイン中",
    tooltip: name ?? email,
    secondLine: name != null && email != null ? email : null,
    avatar: avatarSource != null ? firstChar(avatarSource) : "?",
  };
}

// The remembered connection target as the sign-in screen shows it.
export function targetDisplay(remembered) {
  const managerUrl = remembered?.managerUrl ?? "";
  let url;
  try {
    url = new URL(managerUrl);
  } catch {
    return managerUrl;
  }
  const path = url.pathname.endsWith("/") ? url.pathname.slice(0, -1) : url.pathname;
  const code = remembered?.organizationCode;
  if (typeof code === "string" && code.length > 0 && !path.startsWith("/t/")) {
    return `${url.host}/t/${code}`;
  }
  return url.host + path;
}

const CODE_FAILURES = Object.freeze({
  notFound: "組織が見つかりません。組織コードを管理者に確認してください",
  unreachable: "接続先を調べられませんでした。ネットワークを確認して、もう一度お試しください",
  rateLimited: "試行が多すぎます。しばらく待ってからお試しください",
  unavailable: "この端末の接続先は変えられません",
  busy: "ほかの接続の確認が開いています。先にそちらを閉じてください",
});

// What the page does with the result of `connect_with_organization_code`.
export function organizationCodeEffect(result) {
  if (result === "connected") return { entry: { phase: "idle" }, clearChanging: true, rereadTarget: true, startSignIn: true };
  if (typeof result === "string" && own(CODE_FAILURES, result)) {
    return { entry: { phase: "failed", message: CODE_FAILURES[result] }, rereadTarget: result === "unavailable" };
  }
  return { entry: { phase: "idle" } };
}

export function copilotOutcomeNotice(outcome) {
  if (outcome === "installed") {
    return { tone: "ok", text: "GitHub Copilot の設定を入れました。開いている Copilot は、開き直すと記録されます" };
  }
  if (outcome === "notAdmin") {
    return {
      tone: "error",
      text: "設定を入れられませんでした。管理者の名前とパスワードが要ります（入力が違う場合も入りません）。IT 管理者に入力してもらってください",
    };
  }
  return null;
}

export function revertFailureNotice(result) {
  const failures = Array.isArray(result?.revertFailures) ? result.revertFailures : [];
  if (failures.length === 0) return null;
  return { tone: "error", text: `元に戻せなかった設定があります（${failures.map((f) => String(f?.tool)).join("・")}）` };
}

// The text shown for a rejected command: an error's message, a text as it is, else the fallback.
export function errorText(error, fallback) {
  if (error instanceof Error) return error.message.length > 0 ? error.message : fallback;
  if (typeof error === "string") return error.length > 0 ? error : fallback;
  return fallback;
}

export function reportedHeight(height) {
  return Math.ceil(height);
}
