// The page's silent self-update loop. Started once by the page's root, for every launch mode;
// the returned function stops it. The loop itself (timing, the install gate, the once-per-version
// rule) lives in update-loop.js; this file hands it the real clock, storage and bridge.

import { createUpdateLoop } from "./update-loop.js";

export function startSelfUpdate(bridge) {
  const loop = createUpdateLoop({
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (handle) => window.clearInterval(handle),
    storage: window.localStorage,
    invoke: (command) => bridge.invoke(command),
    check: ({ headers }) => bridge.checkForUpdate(headers),
    download: (update, onEvent) => bridge.downloadUpdate(update, onEvent),
    install: (update, downloaded) => bridge.installUpdate(update, downloaded),
    restart: () => bridge.restart(),
  });
  loop.start();
  return () => loop.stop();
}
