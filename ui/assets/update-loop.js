// Silent self-update of the application, driven from the panel page.
//
// The loop asks the window shell's updater for a newer release, downloads it,
// takes the application's install gate (so that no sign-in set-up or connector
// authorisation is cut off), installs the release and restarts the application.
// Each release version is tried at most once; nothing is shown and every failure
// is silent.
//
// Everything the loop touches is injected, so that it can run on a fake clock:
//
//   const loop = createUpdateLoop({
//     now: () => Date.now(),
//     sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
//     setInterval: (fn, ms) => window.setInterval(fn, ms),
//     clearInterval: (handle) => window.clearInterval(handle),
//     storage: window.localStorage,
//     invoke: (command) => bridge.invoke(command),          // application commands
//     check: ({ headers }) => bridge.updaterCheck(headers), // null, or an update with `version`
//     download: (update, onEvent) => bridge.updaterDownload(update, onEvent), // the downloaded-bytes handle
//     install: (update, downloaded) => bridge.updaterInstall(update, downloaded),
//     restart: () => bridge.restart(),
//   });
//   loop.start();   // when the page's root is first drawn
//   loop.stop();    // when it is torn down

export const ATTEMPTED_VERSION_KEY = "halvix.autoUpdate.attemptedVersion";
export const TICK_MS = 600_000;
export const MIN_GAP_MS = 21_600_000;
export const GATE_POLL_MS = 2_000;
export const GATE_TIMEOUT_MS = 360_000;
export const CHECK_HEADERS = Object.freeze({ "X-Halvix-Profile": "organization" });

export function createUpdateLoop(deps) {
  const {
    now,
    sleep,
    setInterval: startInterval,
    clearInterval: stopInterval,
    storage,
    invoke,
    check,
    download,
    install,
    restart,
  } = deps;

  let timer = null;
  let lastAttemptEnd = null;
  let attemptRunning = false;
  let metadata = null;
  let heldUpdate = null;

  async function obtainMetadata() {
    if (metadata === null) {
      metadata = await invoke("get_metadata");
    }
    return metadata;
  }

  async function waitForInstallGate() {
    let waited = 0;
    for (;;) {
      if ((await invoke("update_install_begin")) === true) {
        return true;
      }
      if (waited >= GATE_TIMEOUT_MS) {
        return false;
      }
      await sleep(GATE_POLL_MS);
      waited += GATE_POLL_MS;
    }
  }

  async function runAttempt() {
    const meta = await obtainMetadata();
    if (!meta || meta.autoUpdate !== true || attemptRunning) {
      return;
    }
    attemptRunning = true;
    try {
      heldUpdate = null;
      const update = await check({ headers: { ...CHECK_HEADERS } });
      if (!update) {
        return;
      }
      heldUpdate = { update, downloaded: null };
      const version = update.version;
      if (version === storage.getItem(ATTEMPTED_VERSION_KEY)) {
        return;
      }
      const downloaded = await download(update, () => {});
      heldUpdate = { update, downloaded };
      if (!(await waitForInstallGate())) {
        return;
      }
      storage.setItem(ATTEMPTED_VERSION_KEY, version);
      try {
        await install(update, downloaded);
        await restart();
      } catch (error) {
        try {
          await invoke("update_install_abort");
        } catch {
          // The gate's release is best effort.
        }
        throw error;
      }
    } finally {
      heldUpdate = null;
      attemptRunning = false;
      lastAttemptEnd = now();
    }
  }

  function attemptSilently() {
    return runAttempt().catch(() => {});
  }

  function onTick() {
    if (lastAttemptEnd === null || now() - lastAttemptEnd >= MIN_GAP_MS) {
      attemptSilently();
    }
  }

  function stop() {
    if (timer !== null) {
      stopInterval(timer);
      timer = null;
    }
  }

  function start() {
    stop();
    lastAttemptEnd = null;
    const first = attemptSilently();
    timer = startInterval(onTick, TICK_MS);
    return first;
  }

  return {
    start,
    stop,
    // For tests and diagnostics.
    runAttempt,
    get lastAttemptEnd() {
      return lastAttemptEnd;
    },
    get attemptRunning() {
      return attemptRunning;
    },
    get heldUpdate() {
      return heldUpdate;
    },
  };
}
