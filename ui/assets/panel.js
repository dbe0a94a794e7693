// The panel logic: what the page holds, when it asks the application again, and how each action
// changes what it shows. It talks to the application only through the bridge it is given and to
// the page only through `onChange`; it draws nothing itself.

import { copilotOutcomeNotice, errorText, organizationCodeEffect, revertFailureNotice } from "./rules.js";

export const EVENTS = Object.freeze(["auth-callback-success", "auth-callback-error", "auth-session-expired", "tray-state-changed"]);

const NO_TARGET = Object.freeze({ canChangeTarget: false, rememberedTarget: null });

function freshStatusPanel() {
  return {
    confirmOpen: false,
    signOutRunning: false,
    signOutError: null,
    notice: null,
    coworkRunning: false,
    copilotRunning: false,
  };
}

export function initialState() {
  return {
    data: { phase: "loading" },
    status: null,
    appVersion: null,
    signIn: { phase: "idle" },
    target: { ...NO_TARGET },
    changingTarget: false,
    codeEntry: { phase: "idle" },
    codeText: "",
    mounted: false,
    statusPanel: freshStatusPanel(),
    // A sign-out whose reverts partly failed leaves its notice on the sign-in screen until the
    // next sign-in starts, so that the user learns which tools still carry our settings.
    signedOutNotice: null,
  };
}

function readTarget(value) {
  if (value == null || typeof value !== "object") return { ...NO_TARGET };
  const remembered = value.rememberedTarget;
  return {
    canChangeTarget: value.canChangeTarget === true,
    rememberedTarget: remembered != null && typeof remembered === "object" ? remembered : null,
  };
}

// bridge: { invoke, listen, appVersion }; focus: (callback) => stop; onChange: (state) => void.
export function createPanel({ bridge, focus = () => () => {}, onChange = () => {} }) {
  const state = initialState();
  let subscriptions = [];
  let stopFocus = null;

  const ignore = () => {};
  const call = (command, args) => bridge.invoke(command, args);

  // Every write goes through here; once the panel logic has ended nothing changes any more.
  function update(change) {
    if (!state.mounted) return;
    const wasSignedIn = state.data.phase === "signedIn";
    change(state);
    if (wasSignedIn && state.data.phase !== "signedIn") state.statusPanel = freshStatusPanel();
    onChange(state);
  }

  async function rereadTarget() {
    if (!state.mounted) return;
    let target;
    try {
      target = readTarget(await call("connection_target_status"));
    } catch {
      target = { ...NO_TARGET };
    }
    update((s) => {
      s.target = target;
    });
  }

  async function goSignedOut() {
    await rereadTarget();
    if (!state.mounted) return;
    update((s) => {
      s.data = { phase: "signedOut" };
    });
  }

  async function fullRefresh() {
    let profile;
    let signedIn;
    try {
      profile = await call("get_profile_state");
      signedIn = profile != null && profile.activeProfile === "organization" && (await call("auth_is_authenticated")) === true;
    } catch {
      update((s) => {
        s.data = { phase: "signedOut" };
      });
      return;
    }
    if (!state.mounted) return;
    if (!signedIn) {
      await goSignedOut();
      return;
    }
    const [account, session] = await Promise.all([
      call("auth_get_profile").catch(() => null),
      call("desktop_session_get").catch(() => null),
    ]);
    if (!state.mounted) return;
    statusRefresh();
    update((s) => {
      s.data = { phase: "signedIn", profile, account, session };
    });
  }

  async function statusRefresh() {
    let status;
    try {
      status = await call("tray_get_status");
    } catch {
      return;
    }
    if (!state.mounted) return;
    update((s) => {
      s.status = status;
    });
    if (status != null && status.sync != null && status.sync.state === "signedOut") await authCheck();
  }

  async function authCheck() {
    let authenticated;
    try {
      authenticated = await call("auth_is_authenticated");
    } catch {
      authenticated = true;
    }
    if (authenticated === false && state.mounted) await goSignedOut();
  }

  function onFocus() {
    statusRefresh();
    authCheck();
  }

  // Sign-in.
  async function startSignIn() {
    if (state.signIn.phase === "waiting") return;
    update((s) => {
      s.signIn = { phase: "waiting" };
      s.signedOutNotice = null;
    });
    try {
      const url = await call("auth_login");
      await call("open_external", { url });
    } catch (error) {
      update((s) => {
        s.signIn = { phase: "failed", message: errorText(error, "サインインを始められませんでした") };
      });
    }
  }

  function cancelSignIn() {
    if (state.signIn.phase !== "waiting") return;
    call("auth_cancel_login").catch(ignore);
    update((s) => {
      s.signIn = { phase: "idle" };
    });
  }

  const handlers = {
    "auth-callback-success": () => {
      update((s) => {
        s.signIn = { phase: "idle" };
      });
      fullRefresh();
    },
    "auth-callback-error": (payload) => {
      update((s) => {
        s.signIn = { phase: "failed", message: typeof payload === "string" ? payload : "" };
      });
    },
    "auth-session-expired": () => {
      fullRefresh();
    },
    "tray-state-changed": () => {
      statusRefresh();
    },
  };

  // Organisation code.
  function setCodeText(text) {
    state.codeText = text;
  }

  function changeTarget() {
    update((s) => {
      s.changingTarget = true;
      s.codeEntry = { phase: "idle" };
      s.codeText = "";
    });
  }

  function stopChangingTarget() {
    if (state.codeEntry.phase === "checking") return;
    update((s) => {
      s.changingTarget = false;
      s.codeEntry = { phase: "idle" };
    });
  }

  async function submitCode() {
    if (state.codeEntry.phase === "checking") return;
    const code = state.codeText;
    update((s) => {
      s.codeEntry = { phase: "checking" };
    });
    let outcome;
    try {
      outcome = await call("connect_with_organization_code", { code });
    } catch (error) {
      update((s) => {
        s.codeEntry = { phase: "failed", message: errorText(error, "接続先を調べられませんでした") };
      });
      return;
    }
    if (!state.mounted) return;
    const effect = organizationCodeEffect(outcome?.result);
    update((s) => {
      s.codeEntry = effect.entry;
      if (effect.clearChanging) s.changingTarget = false;
    });
    if (effect.rereadTarget) await rereadTarget();
    if (effect.startSignIn && state.mounted) await startSignIn();
  }

  // Status panel.
  function panelUpdate(change) {
    update((s) => change(s.statusPanel));
  }

  function openSignOut() {
    panelUpdate((p) => {
      p.confirmOpen = true;
    });
  }

  function closeSignOut() {
    if (state.statusPanel.signOutRunning) return;
    panelUpdate((p) => {
      p.confirmOpen = false;
    });
  }

  async function confirmSignOut() {
    if (state.statusPanel.signOutRunning) return;
    panelUpdate((p) => {
      p.signOutRunning = true;
      p.signOutError = null;
    });
    try {
      const result = await call("tray_sign_out");
      const notice = revertFailureNotice(result);
      panelUpdate((p) => {
        p.confirmOpen = false;
        if (notice != null) p.notice = notice;
      });
      update((s) => {
        s.signedOutNotice = notice;
      });
      await fullRefresh();
    } catch (error) {
      panelUpdate((p) => {
        p.signOutError = errorText(error, "サインアウトできませんでした");
      });
    } finally {
      panelUpdate((p) => {
        p.signOutRunning = false;
      });
    }
  }

  async function installCowork() {
    if (state.statusPanel.coworkRunning) return;
    panelUpdate((p) => {
      p.notice = null;
      p.coworkRunning = true;
    });
    try {
      await call("tray_install_cowork_profile");
    } catch (error) {
      panelUpdate((p) => {
        p.notice = { tone: "error", text: errorText(error, "構成プロファイルを開けませんでした") };
      });
    } finally {
      panelUpdate((p) => {
        p.coworkRunning = false;
      });
    }
  }

  async function installCopilot() {
    if (state.statusPanel.copilotRunning) return;
    panelUpdate((p) => {
      p.copilotRunning = true;
      p.notice = null;
    });
    try {
      const outcome = await call("tray_install_copilot_settings");
      const notice = copilotOutcomeNotice(outcome);
      panelUpdate((p) => {
        p.notice = notice;
      });
    } catch (error) {
      panelUpdate((p) => {
        p.notice = { tone: "error", text: errorText(error, "GitHub Copilot の設定を入れられませんでした") };
      });
    } finally {
      panelUpdate((p) => {
        p.copilotRunning = false;
      });
    }
  }

  function subscribe(event) {
    let stopped = false;
    const entry = { stop: () => (stopped = true) };
    subscriptions.push(entry);
    bridge
      .listen(event, (payload) => {
        if (state.mounted) handlers[event](payload);
      })
      .then(
        (unlisten) => {
          if (stopped || !state.mounted) {
            unlisten();
            return;
          }
          entry.stop = unlisten;
        },
        ignore,
      );
  }

  function start() {
    if (state.mounted) return;
    state.mounted = true;
    onChange(state);
    Promise.resolve()
      .then(() => bridge.appVersion())
      .then((version) => {
        update((s) => {
          s.appVersion = typeof version === "string" ? version : null;
        });
      }, ignore);
    fullRefresh();
    for (const event of EVENTS) subscribe(event);
    stopFocus = focus(onFocus);
  }

  function stop() {
    if (!state.mounted) return;
    state.mounted = false;
    for (const entry of subscriptions) {
      try {
        entry.stop();
      } catch {
        // A subscription that cannot be dropped any more is already gone.
      }
    }
    subscriptions = [];
    if (stopFocus != null) stopFocus();
    stopFocus = null;
  }

  return {
    state,
    start,
    stop,
    refresh: fullRefresh,
    actions: {
      startSignIn,
      cancelSignIn,
      setCodeText,
      changeTarget,
      stopChangingTarget,
      submitCode,
      openSignOut,
      closeSignOut,
      confirmSignOut,
      installCowork,
      installCopilot,
      openManager: () => call("tray_open_manager").catch(ignore),
      quit: () => call("tray_quit").catch(ignore),
    },
  };
}
