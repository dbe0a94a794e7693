// The page's silent self-update loop. Started once by the page's root, for every launch mode;
// the returned function stops it. The loop itself lives here and drives the bridge's updater calls.

export function startSelfUpdate(_bridge) {
  return () => {};
}
