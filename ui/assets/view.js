// The screens of the panel, drawn from the panel state. Every outside text goes in as text.

import { h } from "./dom.js";
import {
  account,
  emptyToolsText,
  organizationCode,
  organizationInitial,
  organizationName,
  overallStatus,
  signOutLines,
  targetDisplay,
  toolIcon,
  toolRows,
  userCanQuit,
} from "./rules.js";

// The product mark: a rounded emblem, 184 by 193 units.
export function productMark(size, className) {
  return h(
    "svg",
    {
      class: className ? `mark ${className}` : "mark",
      viewBox: "0 0 184 193",
      width: size,
      height: Math.round((size * 193) / 184),
      "aria-hidden": "true",
      focusable: "false",
    },
    h("rect", { class: "mark-body", x: 0, y: 0, width: 184, height: 193, rx: 44 }),
    h("path", { class: "mark-glyph", d: "M48 44h22v42h44V44h22v105h-22v-42H70v42H48z" }),
    h("circle", { class: "mark-spark", cx: 150, cy: 158, r: 13 }),
  );
}

const spinner = () => h("span", { class: "spinner", "aria-hidden": "true" });
const dot = (tone) => h("span", { class: `dot dot-${tone}`, "aria-hidden": "true" });

function smallButton(tone, label, onclick, extra = {}) {
  return h("button", { type: "button", class: `small small-${tone}`, onclick, ...extra }, label);
}

function fullButton(kind, label, onclick, extra = {}) {
  return h("button", { type: "button", class: `full full-${kind}`, onclick, ...extra }, label);
}

export function placeholder() {
  return h("div", { class: "box-120", key: "placeholder" });
}

export function loading() {
  return h("div", { class: "box-120 centred", role: "status", "aria-label": "読み込み中", key: "loading" }, spinner());
}

export function personalNotice(launchMode, actions) {
  return h(
    "section",
    { class: "screen notice-screen", role: "alertdialog", "aria-labelledby": "personal-title", "aria-describedby": "personal-body", key: "personal" },
    h("div", { class: "hero" }, productMark(36)),
    h("h1", { id: "personal-title", class: "title" }, "この版は個人向けには対応していません"),
    h("p", { id: "personal-body", class: "body-text" }, "この版は組織向けです。個人で使うときは、前の版を入れ直してください。これまでの記録はそのまま残っています"),
    h("div", { class: "actions" }, fullButton("primary", "前の版を入手する ↗", () => actions.openDownload(launchMode.downloadUrl))),
    h("footer", { class: "footer" }, h("span", { class: "grow" }), smallButton("grey", "終了", actions.quit)),
  );
}

function codeForm(state, actions, remembered) {
  const checking = state.codeEntry.phase === "checking";
  const failed = state.codeEntry.phase === "failed";
  return h(
    "form",
    {
      class: "code-form",
      key: "code-form",
      novalidate: true,
      onsubmit: (event) => {
        event.preventDefault();
        actions.submitCode();
      },
    },
    h("label", { for: "org-code", class: "field-label" }, "組織コード"),
    h("input", {
      id: "org-code",
      key: "org-code",
      class: "field",
      type: "text",
      maxlength: 64,
      placeholder: "acme",
      autocomplete: "off",
      autocapitalize: "off",
      autocorrect: "off",
      spellcheck: "false",
      disabled: checking,
      "aria-invalid": failed ? "true" : null,
      "aria-describedby": failed ? "org-code-help org-code-error" : "org-code-help",
      value: state.codeText,
      oninput: (event) => actions.setCodeText(event.target.value),
    }),
    h("p", { id: "org-code-help", class: "help" }, "管理者から届いた組織コードを入れてください（例: acme）"),
    failed ? h("p", { id: "org-code-error", class: "error-text", role: "alert" }, state.codeEntry.message) : null,
    h(
      "div",
      { class: "button-row" },
      checking ? h("span", { class: "checking", role: "status" }, spinner(), "確認しています") : null,
      h("span", { class: "grow" }),
      remembered ? smallButton("grey", "やめる", actions.stopChangingTarget, { disabled: checking }) : null,
      h("button", { type: "submit", class: "full full-primary", disabled: checking }, "次へ"),
    ),
  );
}

export function signInScreen(state, actions, ui) {
  const waiting = state.signIn.phase === "waiting";
  const changeable = state.target.canChangeTarget === true && !waiting;
  const remembered = state.target.rememberedTarget;
  const showForm = changeable && (remembered == null || state.changingTarget);
  let body;
  if (showForm) {
    body = codeForm(state, actions, remembered != null);
  } else {
    const target = remembered != null ? targetDisplay(remembered) : null;
    body = h(
      "div",
      { class: "sign-in-actions", key: "sign-in-actions" },
      remembered != null && !waiting ? h("p", { class: "target", title: `接続先: ${target}` }, "接続先: ", h("span", { class: "target-value" }, target)) : null,
      waiting
        ? fullButton("plain", "取り消す", actions.cancelSignIn, { key: "cancel" })
        : fullButton("primary", "ブラウザでサインイン", actions.startSignIn, { key: "start" }),
      changeable ? smallButton("grey", "組織コードを変える", actions.changeTarget) : null,
    );
  }
  ui.codeFormShown = showForm;
  const failedMessage = state.signIn.phase === "failed" ? state.signIn.message || "サインインを完了できませんでした。もう一度サインインしてください" : null;
  return h(
    "section",
    { class: "screen sign-in", role: "dialog", "aria-label": "Halvix", key: "sign-in" },
    h("div", { class: "hero" }, productMark(36, "faded")),
    h("h1", { class: "title" }, "組織のアカウントでサインイン"),
    waiting
      ? h("p", { class: "lead waiting", role: "status" }, spinner(), "ブラウザでサインインを続けてください")
      : h("p", { class: "lead" }, "サインインすると、AI ツールの記録の設定をこの端末に書き込みます"),
    failedMessage != null ? h("p", { class: "error-text", role: "alert" }, failedMessage) : null,
    state.signedOutNotice != null ? h("p", { class: "error-text", role: "alert" }, state.signedOutNotice.text) : null,
    body,
    h("footer", { class: "footer" }, h("span", { class: "grow" }), smallButton("grey", "終了", actions.quit)),
  );
}

function logo(session, name, ui, actions) {
  const logoUrl = session?.organization?.logoUrl;
  const usable = typeof logoUrl === "string" && logoUrl.length > 0 && !ui.failedLogos.has(logoUrl);
  return h(
    "div",
    { class: "logo" },
    usable
      ? h("img", { key: `logo:${logoUrl}`, class: "logo-image", src: logoUrl, alt: `${name}のロゴ`, onerror: () => actions.logoFailed(logoUrl) })
      : h("span", { class: "logo-initial", "aria-hidden": "true" }, organizationInitial(name)),
    h("span", { class: "badge" }, productMark(12)),
  );
}

function toolRow({ tool, status }, panel, actions) {
  const icon = toolIcon(tool.id);
  const label = typeof tool.label === "string" ? tool.label : "";
  const actionButton =
    status.action === "installCoworkProfile"
      ? [
          smallButton("blue", "設定を入れる", actions.installCowork, { disabled: panel.coworkRunning, "aria-label": `${label}の設定を入れる` }),
          h(
            "p",
            { class: "help" },
            "押すとシステム設定が開きます。「一般 › デバイス管理」（macOS 14 以前は「プライバシーとセキュリティ › プロファイル」）の「Halvix: Claude Cowork の記録設定」を選び、「インストール」を押してください。承認すると、この行が方針どおりの表示に変わります",
          ),
        ]
      : status.action === "installCopilotSettings"
        ? [
            smallButton("blue", "設定を入れる", actions.installCopilot, { disabled: panel.copilotRunning, "aria-label": `${label}の設定を入れる` }),
            h("p", { class: "help" }, "押すとパネルは隠れ、管理者の名前とパスワードを求められます。入力できないときは、IT 管理者に入力してもらってください"),
          ]
        : null;
  return h(
    "li",
    { class: `tool tone-${status.tone}`, title: status.title ?? null },
    h("img", { class: "tool-icon", src: icon, alt: "", width: 20, height: 20 }),
    h(
      "div",
      { class: "tool-main" },
      h(
        "div",
        { class: "tool-line" },
        h("span", { class: "tool-label", title: label }, label),
        h("span", { class: "tool-status" }, status.tone === "pending" ? spinner() : dot(status.tone), h("span", { class: "tool-status-label" }, status.label)),
      ),
      status.detail != null ? h("p", { class: "tool-detail" }, status.detail) : null,
      actionButton != null ? h("div", { class: "tool-action" }, actionButton) : null,
      status.note != null ? h("p", { class: "tool-note" }, status.note) : null,
    ),
  );
}

function statusPanel(state, actions, ui) {
  const { profile, account: accountRecord, session } = state.data;
  const status = state.status;
  const panel = state.statusPanel;
  const rows = toolRows(status);
  const overall = overallStatus(rows, status?.sync ?? null);
  const name = organizationName(session, status);
  const code = organizationCode(profile, session);
  const who = account(accountRecord, session);
  const dotTone = overall.kind === "ok" ? "ok" : overall.kind === "none" ? "none" : "attention";
  return h(
    "section",
    { class: "screen status-panel", role: "dialog", "aria-label": "Halvix", key: "status" },
    h(
      "header",
      { class: "org-header" },
      logo(session, name, ui, actions),
      h(
        "div",
        { class: "org-text", role: overall.kind === "attention" ? "alert" : "status" },
        h("div", { class: "org-name", title: name }, name),
        code != null ? h("div", { class: "org-code", title: `組織コード: ${code}` }, code) : null,
        h("div", { class: `overall overall-${overall.kind}` }, overall.kind === "preparing" ? spinner() : dot(dotTone), h("span", {}, overall.label)),
        overall.kind === "attention" && overall.detail != null ? h("div", { class: "overall-detail" }, overall.detail) : null,
      ),
    ),
    h("h2", { class: "section-heading" }, "AI ツール"),
    h(
      "div",
      { class: "card" },
      rows.length === 0
        ? h("p", { class: "empty" }, emptyToolsText(status))
        : h("ul", { class: "tools", "aria-label": "AI ツールごとの状態" }, rows.map((row) => toolRow(row, panel, actions))),
    ),
    overall.kind === "preparing" && rows.length > 0 ? h("p", { class: "hint" }, "開いている AI ツールは、開き直すと反映されます") : null,
    h("h2", { class: "section-heading" }, "アカウント"),
    h(
      "div",
      { class: "card account" },
      h("span", { class: "avatar", "aria-hidden": "true" }, who.avatar),
      h(
        "div",
        { class: "account-text" },
        h("div", { class: "account-name", title: who.tooltip }, who.line),
        who.secondLine != null ? h("div", { class: "account-email" }, who.secondLine) : null,
      ),
      smallButton("red", "サインアウト", actions.openSignOut),
    ),
    panel.notice != null
      ? h("p", { class: `notice notice-${panel.notice.tone}`, role: panel.notice.tone === "error" ? "alert" : "status" }, panel.notice.text)
      : null,
    h(
      "footer",
      { class: "footer" },
      smallButton("blue", "管理画面 ↗", actions.openManager, { "aria-label": "管理画面を開く（ブラウザ）" }),
      h("span", { class: "grow" }),
      state.appVersion != null ? h("span", { class: "version" }, `v${state.appVersion}`) : null,
      userCanQuit(status) ? h("button", { type: "button", class: "small small-grey", onclick: actions.quit }, "終了", h("span", { class: "key-hint" }, "⌘Q")) : null,
    ),
  );
}

function signOutConfirmation(state, actions) {
  const panel = state.statusPanel;
  const running = panel.signOutRunning;
  return h(
    "section",
    { class: "screen sign-out", role: "alertdialog", "aria-labelledby": "sign-out-title", "aria-describedby": "sign-out-list", key: "sign-out" },
    h(
      "button",
      { type: "button", class: "back small small-grey", "aria-label": "戻る", onclick: actions.closeSignOut, disabled: running },
      h("svg", { class: "chevron", viewBox: "0 0 8 14", width: 7, height: 12, "aria-hidden": "true" }, h("path", { d: "M7 1 1 7l6 6" })),
      "戻る",
    ),
    h(
      "div",
      { class: "card confirm" },
      h("h2", { id: "sign-out-title", class: "confirm-title" }, "サインアウトしますか"),
      h("ul", { id: "sign-out-list", class: "confirm-list" }, signOutLines(state.status).map((line) => h("li", {}, line))),
    ),
    panel.signOutError != null ? h("p", { class: "error-text", role: "alert" }, panel.signOutError) : null,
    h(
      "div",
      { class: "button-row end" },
      fullButton("plain", "取り消す", actions.closeSignOut, { disabled: running }),
      fullButton("red", running ? "サインアウト中…" : "サインアウト", actions.confirmSignOut, { disabled: running, class: "full full-red sign-out-button" }),
    ),
  );
}

export function panelScreen(state, actions, ui) {
  switch (state.data.phase) {
    case "signedOut":
      return signInScreen(state, actions, ui);
    case "signedIn":
      return state.statusPanel.confirmOpen ? signOutConfirmation(state, actions) : statusPanel(state, actions, ui);
    default:
      return loading();
  }
}

export function frame(content) {
  return h("div", { class: "frame", key: "frame" }, content);
}
