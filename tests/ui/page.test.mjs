// The real page in headless Chromium under the real content security policy, with a scripted
// application behind the bridge. Every screen is drawn in light and dark, and a screenshot of
// each is kept under build/ui-screenshots/ (looked at, not compared).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { deferred, HANG_MS, reject, startBrowser } from "./harness.mjs";

const SCHEMES = ["light", "dark"];
const MARKUP_NAME = '<img src=x onerror="window.__owned=1"><b>Acme</b> & 株式会社';
const LOGO = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 42 42"><rect width="42" height="42" fill="#2a6f97"/><circle cx="21" cy="21" r="11" fill="#f4d35e"/></svg>');

const TOOLS = [
  { id: "claude-code", label: "Claude Code", report: { state: "configured", observedAt: "2026-12-13T10:00:00Z" } },
  { id: "cowork", label: "Claude Cowork", report: null, contentCapture: false, profileNeeded: true, policyCapturesPrompts: true },
  { id: "codex", label: "Codex", report: { state: "userEdited", detail: "otel.exporter" } },
  { id: "gemini-cli", label: "Gemini CLI", report: null },
  { id: "copilot", label: "GitHub Copilot", report: null, contentCapture: true, settingsNeeded: true, settings: "mismatch", policyCapturesPrompts: true,
    settingsBlocked: "Halvix を「アプリケーション」フォルダに移してから開き直し、もう一度お試しください（いまの場所からは設定に書けません）" },
];

function base(overrides = {}) {
  return {
    tray_get_launch_mode: { mode: "tray" },
    "service:app.version": "0.4.21",
    tray_set_panel_height: null,
    tray_hide_panel: null,
    tray_quit: null,
    open_external: null,
    get_profile_state: { activeProfile: null, organizationProfile: null },
    auth_is_authenticated: false,
    connection_target_status: { canChangeTarget: true, rememberedTarget: { managerUrl: "https://manager.example.com/", organizationCode: "acme" } },
    ...overrides,
  };
}

function signedIn(overrides = {}) {
  return base({
    get_profile_state: { activeProfile: "organization", organizationProfile: { organizationSlug: "acme" } },
    auth_is_authenticated: true,
    auth_get_profile: { name: "山田 花子", email: "hanako@example.com", preferredUsername: null, subject: "u1" },
    desktop_session_get: { user: { id: "u1", sub: "u1", role: "member" }, organization: { name: "Acme 株式会社", slug: "acme", logoUrl: LOGO } },
    tray_get_status: { tools: TOOLS, userCanQuit: true, deviceLabel: "Mac", sync: { state: "ready", detail: null, organizationName: "Acme" } },
    ...overrides,
  });
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page, waits for `ready`, checks the frame's reported height and the policy, keeps a screenshot.
async function show(name, script, scheme, ready, steps = async () => {}) {
  const view = await browser.open(script, { colorScheme: scheme });
  await view.page.waitForSelector(ready);
  await steps(view);
  await view.page.waitForTimeout(50);
  await expectHeightReported(view);
  await view.screenshot(name);
  assert.equal(await view.page.evaluate(() => document.documentElement.classList.contains("dark")), scheme === "dark");
  assert.deepEqual(await view.violations(), [], `${name}: no policy violation or page error`);
  return view;
}

async function expectHeightReported(view) {
  const expected = await view.page.evaluate(() => Math.ceil(document.querySelector(".frame").getBoundingClientRect().height));
  await view.page.waitForFunction(() => true);
  const deadline = Date.now() + HANG_MS;
  while (view.heights().at(-1) !== expected && Date.now() < deadline) await view.page.waitForTimeout(20);
  assert.equal(view.heights().at(-1), expected, "the frame's height is reported");
}

const texts = (view, selector) => view.page.locator(selector).allTextContents();

for (const scheme of SCHEMES) {
  describe(`screens (${scheme})`, () => {
    test("placeholder before the launch mode is known", async () => {
      const view = await show("placeholder", base({ tray_get_launch_mode: deferred() }), scheme, ".frame .box-120");
      assert.equal(view.heights().at(-1), 132);
      assert.equal(await view.page.locator(".frame [role]").count(), 0);
      await view.close();
    });

    test("loading", async () => {
      const view = await show("loading", base({ get_profile_state: deferred() }), scheme, '[role="status"][aria-label="読み込み中"] .spinner');
      await view.close();
    });

    test("personal-edition notice: download, quit, Escape, and no panel logic", async () => {
      const script = base({ tray_get_launch_mode: { mode: "personalUnsupported", downloadUrl: "https://example.com/previous" } });
      delete script.tray_hide_panel;
      const view = await show("personal", script, scheme, '[role="alertdialog"]');
      const dialog = view.page.getByRole("alertdialog", { name: "この版は個人向けには対応していません" });
      assert.equal(await dialog.getAttribute("aria-describedby"), "personal-body");
      assert.equal(await view.page.locator("#personal-body").textContent(), "この版は組織向けです。個人で使うときは、前の版を入れ直してください。これまでの記録はそのまま残っています");
      await view.page.getByRole("button", { name: "前の版を入手する ↗" }).click();
      await view.page.getByRole("button", { name: "終了" }).click();
      await view.page.keyboard.press("Escape");
      await view.page.waitForTimeout(100);
      assert.deepEqual(view.calls.find((c) => c.name === "open_external").args, { url: "https://example.com/previous" });
      assert.ok(view.names().includes("tray_quit"));
      assert.ok(view.names().includes("tray_hide_panel"), "Escape is sent even though this mode refuses it");
      for (const name of ["get_profile_state", "tray_get_status", "service:app.version"]) assert.ok(!view.names().includes(name), name);
      assert.deepEqual(await view.violations(), []);
      assert.equal(await view.page.locator(".frame").count(), 1, "the refusal is ignored");
      await view.close();
    });

    test("sign-in with a remembered target", async () => {
      const view = await show("sign-in", base(), scheme, '[role="dialog"][aria-label="Halvix"]');
      assert.equal(await view.page.locator(".target").textContent(), "接続先: manager.example.com/t/acme");
      assert.equal(await view.page.locator(".target").getAttribute("title"), "接続先: manager.example.com/t/acme");
      assert.deepEqual(await texts(view, "button"), ["ブラウザでサインイン", "組織コードを変える", "終了"]);
      assert.equal(await view.page.locator(".lead").textContent(), "サインインすると、AI ツールの記録の設定をこの端末に書き込みます");
      await view.close();
    });

    test("sign-in waiting, then cancelled", async () => {
      const script = base({ auth_login: "https://manager.example.com/desktop/start?state=s", auth_cancel_login: null });
      const view = await show("sign-in-waiting", script, scheme, ".sign-in", async (v) => {
        await v.page.getByRole("button", { name: "ブラウザでサインイン" }).click();
        await v.page.getByRole("status").filter({ hasText: "ブラウザでサインインを続けてください" }).waitFor();
        await v.called("open_external");
      });
      assert.deepEqual(view.calls.find((c) => c.name === "open_external").args, { url: "https://manager.example.com/desktop/start?state=s" });
      assert.deepEqual(await texts(view, "button"), ["取り消す", "終了"], "no target line and no code change while waiting");
      await view.page.getByRole("button", { name: "取り消す" }).click();
      await view.page.getByRole("button", { name: "ブラウザでサインイン" }).waitFor();
      assert.ok(view.names().includes("auth_cancel_login"));
      await view.close();
    });

    test("sign-in failed, with markup in the message", async () => {
      const message = "<b>認証がタイムアウトしました</b>";
      const view = await show("sign-in-failed", base(), scheme, ".sign-in", async (v) => {
        await v.emit("auth-callback-error", message);
        await v.page.getByRole("alert").waitFor();
      });
      assert.equal(await view.page.getByRole("alert").textContent(), message);
      assert.equal(await view.page.locator(".frame b").count(), 0);
      await view.close();
    });

    test("organisation-code form on its own, without a remembered target", async () => {
      const script = base({ connection_target_status: { canChangeTarget: true, rememberedTarget: null } });
      const view = await show("code-form", script, scheme, "form.code-form");
      const field = view.page.getByRole("textbox", { name: "組織コード" });
      assert.equal(await field.getAttribute("placeholder"), "acme");
      assert.equal(await field.getAttribute("maxlength"), "64");
      assert.equal(await field.getAttribute("spellcheck"), "false");
      assert.equal(await field.getAttribute("autocomplete"), "off");
      assert.deepEqual(await texts(view, "button"), ["次へ", "終了"], "no やめる without a remembered target");
      await view.close();
    });

    test("organisation code checking, then failed", async () => {
      const reply = deferred();
      const script = base({ connect_with_organization_code: reply });
      const view = await show("code-checking", script, scheme, ".sign-in", async (v) => {
        await v.page.getByRole("button", { name: "組織コードを変える" }).click();
        const field = v.page.getByRole("textbox", { name: "組織コード" });
        assert.equal(await field.inputValue(), "");
        await field.fill("  Acme ");
        await field.press("Enter");
        await v.page.getByRole("status").filter({ hasText: "確認しています" }).waitFor();
      });
      assert.ok(await view.page.getByRole("textbox", { name: "組織コード" }).isDisabled());
      assert.ok(await view.page.getByRole("button", { name: "次へ" }).isDisabled());
      assert.ok(await view.page.getByRole("button", { name: "やめる" }).isDisabled());
      reply.resolve({ result: "notFound" });
      await view.page.getByRole("alert").waitFor();
      assert.deepEqual(view.calls.filter((c) => c.name === "connect_with_organization_code").map((c) => c.args), [{ code: "  Acme " }]);
      const field = view.page.getByRole("textbox", { name: "組織コード" });
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      assert.equal(await field.getAttribute("aria-describedby"), "org-code-help org-code-error");
      assert.equal(await field.inputValue(), "  Acme ", "typed text survives redrawing");
      await expectHeightReported(view);
      await view.screenshot("code-failed");
      assert.deepEqual(await view.violations(), []);
      await view.close();
    });

    test("status panel with every kind of row; markup in the organisation name shows as text", async () => {
      const script = signedIn({
        desktop_session_get: { user: { id: "u", sub: "u", role: "member", name: "<i>Taro</i>" }, organization: { name: MARKUP_NAME, slug: " acme ", logoUrl: LOGO } },
      });
      const view = await show("status", script, scheme, ".status-panel .tools");
      assert.equal(await view.page.locator(".org-name").textContent(), MARKUP_NAME);
      assert.equal(await view.page.locator(".org-name").getAttribute("title"), MARKUP_NAME);
      assert.equal(await view.page.locator(".frame b, .frame i, .frame img[src='x']").count(), 0);
      assert.equal(await view.page.evaluate(() => window.__owned), undefined);
      assert.equal(await view.page.getByRole("img", { name: `${MARKUP_NAME}のロゴ` }).count(), 1);
      assert.equal(await view.page.locator(".org-code").getAttribute("title"), "組織コード: acme");
      assert.equal(await view.page.locator(".org-text").getAttribute("role"), "alert");
      assert.equal(await view.page.locator(".overall").textContent(), "要対応 3件");
      const list = view.page.getByRole("list", { name: "AI ツールごとの状態" });
      assert.deepEqual(await list.locator(".tool-label").allTextContents(), ["Claude Cowork", "Codex", "GitHub Copilot", "Claude Code", "Gemini CLI"]);
      assert.deepEqual(await list.locator(".tool-status-label").allTextContents(), ["要対応", "要対応", "要対応", "記録", "準備中"]);
      assert.equal(await view.page.getByRole("button", { name: "Claude Coworkの設定を入れる" }).count(), 1);
      assert.equal(await view.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).count(), 0, "a blocked install has no button");
      assert.equal(await view.page.locator(".tool-note").textContent(), TOOLS[4].settingsBlocked);
      assert.equal(await view.page.locator(".account-name").textContent(), "山田 花子");
      assert.equal(await view.page.locator(".avatar").textContent(), "山");
      assert.equal(await view.page.getByRole("button", { name: "管理画面を開く（ブラウザ）" }).textContent(), "管理画面 ↗");
      assert.equal(await view.page.locator(".version").textContent(), "v0.4.21");
      assert.equal(await view.page.locator(".footer button").last().textContent(), "終了⌘Q");
      const icons = await list.locator(".tool-icon").evaluateAll((images) => images.map((image) => [image.getAttribute("src"), image.alt, image.naturalWidth > 0]));
      assert.deepEqual(icons, [
        ["/logos/ai-clients/claude.svg", "", true],
        ["/logos/ai-clients/codex-cli.svg", "", true],
        ["/logos/ai-clients/github-copilot.svg", "", true],
        ["/logos/ai-clients/claude.svg", "", true],
        ["/logos/ai-clients/gemini-cli.svg", "", true],
      ]);
      await view.close();
    });

    test("status panel before the first status, without names", async () => {
      const script = signedIn({
        auth_get_profile: reject("AUTH_REQUIRED"),
        desktop_session_get: reject("管理サーバーへのリクエストに失敗しました（401）"),
        tray_get_status: deferred(),
      });
      const view = await show("status-empty", script, scheme, ".status-panel");
      assert.equal(await view.page.locator(".overall").textContent(), "記録するツールなし");
      assert.equal(await view.page.locator(".overall .dot-none").count(), 1);
      assert.equal(await view.page.locator(".empty").textContent(), "この端末に、記録できる AI ツールが見つかりません");
      assert.equal(await view.page.locator(".org-name").textContent(), "組織");
      assert.equal(await view.page.locator(".org-code").textContent(), "acme");
      assert.equal(await view.page.locator(".account-name").textContent(), "サインイン中");
      assert.equal(await view.page.locator(".avatar").textContent(), "?");
      assert.equal(await view.page.locator(".logo-initial").textContent(), "組");
      assert.equal(await view.page.locator(".org-text").getAttribute("role"), "status");
      await view.close();
    });

    test("status panel revoked, quitting not allowed, an install notice", async () => {
      const script = signedIn({
        tray_get_status: {
          tools: [{ id: "copilot", label: "GitHub Copilot", report: null, contentCapture: true, settingsNeeded: true, settings: "missing", policyCapturesPrompts: false }],
          userCanQuit: false,
          deviceLabel: "Mac",
          sync: { state: "revoked", detail: null, organizationName: "Acme" },
        },
        tray_install_copilot_settings: "notAdmin",
      });
      const view = await show("status-revoked", script, scheme, ".status-panel .tools", async (v) => {
        await v.page.getByRole("button", { name: "GitHub Copilotの設定を入れる" }).click();
        await v.page.locator(".notice").waitFor();
      });
      assert.equal(await view.page.locator(".overall-detail").textContent(), "この端末は管理者が止めています");
      assert.equal(await view.page.locator(".notice").getAttribute("role"), "alert");
      assert.match(await view.page.locator(".notice").textContent(), /^設定を入れられませんでした。/);
      assert.equal(await view.page.getByRole("button", { name: /^終了/ }).count(), 0);
      await view.close();
    });

    test("status panel all well, and while preparing", async () => {
      const ok = signedIn({
        tray_get_status: {
          tools: [
            { id: "claude-code", label: "Claude Code", report: { state: "configured" } },
            { id: "codex", label: "Codex", report: { state: "reverted" } },
            { id: "copilot", label: "GitHub Copilot", report: null, contentCapture: false },
          ],
          userCanQuit: true,
          deviceLabel: "Mac",
          sync: { state: "ready", detail: null, organizationName: "Acme" },
        },
        tray_install_copilot_settings: "installed",
      });
      const view = await show("status-ok", ok, scheme, ".status-panel .tools");
      assert.equal(await view.page.locator(".overall").textContent(), "正常");
      assert.equal(await view.page.locator(".overall-ok").count(), 1);
      await view.close();

      const preparing = signedIn({
        tray_get_status: { tools: [{ id: "claude-code", label: "Claude Code", report: null }], userCanQuit: true, deviceLabel: "Mac", sync: { state: "preparing", detail: null, organizationName: null } },
      });
      const second = await show("status-preparing", preparing, scheme, ".status-panel .tools");
      assert.equal(await second.page.locator(".overall").textContent(), "準備中");
      assert.equal(await second.page.locator(".overall .spinner").count(), 1);
      assert.equal(await second.page.locator(".hint").textContent(), "開いている AI ツールは、開き直すと反映されます");
      await second.close();
    });

    test("sign-out confirmation, failing, then running", async () => {
      const first = deferred();
      const script = signedIn({ tray_sign_out: () => first });
      const view = await show("sign-out", script, scheme, ".status-panel", async (v) => {
        await v.page.getByRole("button", { name: "サインアウト" }).click();
        await v.page.getByRole("alertdialog", { name: "サインアウトしますか" }).waitFor();
      });
      assert.deepEqual(await texts(view, "#sign-out-list li"), [
        "AI ツールに書き込んだ記録の設定を、元に戻します",
        "この Mac のサインインを解きます。以後、記録は組織に届きません",
      ]);
      assert.equal(await view.page.getByRole("button", { name: "戻る" }).count(), 1);
      await view.page.locator(".sign-out-button").click();
      await view.page.getByRole("button", { name: "サインアウト中…" }).waitFor();
      assert.ok(await view.page.getByRole("button", { name: "取り消す" }).isDisabled());
      assert.ok(await view.page.getByRole("button", { name: "戻る" }).isDisabled());
      const width = await view.page.locator(".sign-out-button").evaluate((button) => button.getBoundingClientRect().width);
      assert.ok(width >= 104, `width ${width}`);
      await view.screenshot("sign-out-running");
      first.resolve({ reject: "database lock poisoned" });
      await view.page.getByRole("alert").filter({ hasText: "database lock poisoned" }).waitFor();
      await expectHeightReported(view);
      await view.screenshot("sign-out-failed");
      await view.page.getByRole("button", { name: "戻る" }).click();
      await view.page.locator(".status-panel").waitFor();
      assert.deepEqual(await view.violations(), []);
      await view.close();
    });

    test("an uncaught error replaces the page with its text", async () => {
      const view = await browser.open(base(), { colorScheme: scheme });
      await view.page.waitForSelector(".sign-in");
      await view.page.evaluate(() => {
        setTimeout(() => {
          throw new Error("<b>壊れました</b>\n  二行目");
        });
      });
      await view.page.locator(".failure").waitFor();
      assert.equal(await view.page.locator(".failure").textContent(), "Error: <b>壊れました</b>\n  二行目");
      const height = await view.page.locator(".failure").evaluate((el) => Math.ceil(el.getBoundingClientRect().height));
      assert.equal(view.heights().at(-1), height);
      await view.screenshot("failure");
      assert.deepEqual(await view.violations(), ["page error: <b>壊れました</b>\n  二行目"]);
      await view.close();
    });
  });
}

describe("behaviour", () => {
  test("the failure block shows the error as text and nothing restores the screens", async () => {
    const view = await browser.open(base());
    await view.page.waitForSelector(".sign-in");
    await view.page.evaluate(() => {
      Promise.reject("拒否<b>された</b>");
    });
    await view.page.locator(".failure").waitFor();
    assert.equal(await view.page.locator(".failure").textContent(), "拒否<b>された</b>");
    assert.equal(await view.page.locator("#root > *").count(), 1);
    await view.emit("auth-callback-error", "x");
    await view.page.waitForTimeout(50);
    assert.equal(await view.page.locator(".frame").count(), 0);
    const style = await view.page.locator(".failure").evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.color, s.fontSize, s.padding, s.whiteSpace];
    });
    assert.deepEqual(style, ["rgb(196, 48, 43)", "12px", "16px", "pre-wrap"]);
    await view.close();
  });

  test("the panel height is reported again when the content changes size, rounded up", async () => {
    const script = signedIn({ tray_get_status: { tools: [], userCanQuit: true, deviceLabel: "Mac", sync: { state: "ready", detail: null } } });
    const view = await browser.open(script);
    await view.page.waitForSelector(".status-panel .empty");
    await expectHeightReported(view);
    const small = view.heights().at(-1);
    script.tray_get_status = { tools: TOOLS, userCanQuit: true, deviceLabel: "Mac", sync: { state: "ready", detail: null } };
    await view.emit("tray-state-changed");
    await view.page.waitForSelector(".status-panel .tools");
    await expectHeightReported(view);
    assert.ok(view.heights().at(-1) > small);
    await view.page.evaluate(() => {
      document.querySelector(".frame").style.height = "233.2px";
    });
    await view.page.waitForTimeout(100);
    assert.equal(view.heights().at(-1), 234);
    assert.ok(view.heights().every(Number.isInteger));
    await view.close();
  });

  test("the first screen that is not a waiting one is reported once, after it was painted", async () => {
    const mode = deferred();
    const profile = deferred();
    const script = base({ tray_get_launch_mode: mode, get_profile_state: profile, "kind:firstScreen": null });
    const view = await browser.open(script);
    const reports = () => view.names().filter((name) => name === "kind:firstScreen").length;
    // Two painted frames after each waiting screen (the placeholder, then the spinner), and no report.
    const afterTwoFrames = () =>
      view.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
    await view.page.waitForSelector(".frame .box-120");
    await afterTwoFrames();
    assert.equal(reports(), 0, "not for the placeholder");
    mode.resolve({ mode: "tray" });
    await view.page.waitForSelector('[role="status"][aria-label="読み込み中"]');
    await afterTwoFrames();
    assert.equal(reports(), 0, "not for the spinner");
    profile.resolve({ activeProfile: null, organizationProfile: null });
    await view.page.waitForSelector(".sign-in");
    await view.page.waitForFunction(() => true);
    const deadline = Date.now() + HANG_MS;
    while (reports() === 0 && Date.now() < deadline) await view.page.waitForTimeout(20);
    assert.equal(reports(), 1, "the sign-in screen is reported");
    // Later screens are not.
    await view.page.getByRole("button", { name: "組織コードを変える" }).click();
    await view.page.getByRole("textbox", { name: "組織コード" }).waitFor();
    await afterTwoFrames();
    assert.equal(reports(), 1, "once only");
    await view.close();
  });

  test("Escape anywhere hides the panel, also from the text field", async () => {
    const view = await browser.open(base({ connection_target_status: { canChangeTarget: true, rememberedTarget: null } }));
    await view.page.waitForSelector("form.code-form");
    await view.page.keyboard.press("Escape");
    await view.page.getByRole("textbox", { name: "組織コード" }).press("Escape");
    await view.page.waitForTimeout(50);
    assert.equal(view.names().filter((name) => name === "tray_hide_panel").length, 2);
    await view.close();
  });

  test("the dark class follows the system at once", async () => {
    const view = await browser.open(base());
    await view.page.waitForSelector(".sign-in");
    const dark = () => view.page.evaluate(() => document.documentElement.classList.contains("dark"));
    // "At once": within a few times what a round trip to the page takes now
    // (at least 1 s), as a busy machine slows both.
    const sent = performance.now();
    assert.equal(await dark(), false);
    const timeout = Math.max(1000, 20 * (performance.now() - sent));
    await view.page.emulateMedia({ colorScheme: "dark" });
    await view.page.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout });
    await view.page.emulateMedia({ colorScheme: "light" });
    await view.page.waitForFunction(() => !document.documentElement.classList.contains("dark"), null, { timeout });
    await view.close();
  });

  test("focus and events refresh; a lost session leads to the sign-in screen", async () => {
    const script = signedIn();
    const view = await browser.open(script);
    await view.page.waitForSelector(".status-panel .tools");
    script.tray_get_status = { tools: [{ id: "codex", label: "Codex", report: null }], userCanQuit: true, deviceLabel: "Mac", sync: { state: "signedOut", detail: null } };
    script.auth_is_authenticated = false;
    await view.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await view.page.waitForSelector(".sign-in");
    assert.ok(view.names().includes("connection_target_status"));
    await view.close();
  });

  test("an organisation code that connects starts the sign-in at once", async () => {
    const script = base({
      connection_target_status: { canChangeTarget: true, rememberedTarget: null },
      connect_with_organization_code: { result: "connected" },
      auth_login: "https://manager.example.com/t/acme/desktop/start",
    });
    const view = await browser.open(script);
    await view.page.waitForSelector("form.code-form");
    script.connection_target_status = { canChangeTarget: true, rememberedTarget: { managerUrl: "https://manager.example.com/t/acme", organizationCode: "acme" } };
    await view.page.getByRole("textbox", { name: "組織コード" }).fill("acme");
    await view.page.getByRole("button", { name: "次へ" }).click();
    await view.page.getByRole("status").filter({ hasText: "ブラウザでサインインを続けてください" }).waitFor();
    await view.called("open_external");
    const order = view.names().filter((name) => ["connect_with_organization_code", "connection_target_status", "auth_login", "open_external"].includes(name));
    assert.deepEqual(order.slice(-4), ["connect_with_organization_code", "connection_target_status", "auth_login", "open_external"]);
    await view.close();
  });

  test("revert failures after a sign-out stay visible on the sign-in screen until the next sign-in", async () => {
    const script = signedIn({ tray_sign_out: { revertFailures: [{ tool: "codex", message: "書き込めません" }] } });
    const view = await browser.open(script);
    await view.page.waitForSelector(".status-panel");
    script.get_profile_state = { activeProfile: null, organizationProfile: null };
    script.auth_is_authenticated = false;
    await view.page.getByRole("button", { name: "サインアウト" }).click();
    await view.page.locator(".sign-out-button").click();
    await view.page.waitForSelector(".sign-in");
    assert.equal(await view.page.getByRole("alert").textContent(), "元に戻せなかった設定があります（codex）");
    await view.screenshot("sign-in-after-revert-failure");
    await view.close();
  });

  test("the policy is in force: an injected inline script is refused and reported", async () => {
    const view = await browser.open(base());
    await view.page.waitForSelector(".sign-in");
    await view.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inline = 1";
      document.body.append(script);
    });
    await view.page.waitForTimeout(100);
    assert.equal(await view.page.evaluate(() => window.__inline), undefined);
    const violations = await view.violations();
    assert.ok(violations.some((entry) => entry.includes("script-src")), violations.join("\n"));
    await view.close();
  });
});
