#!/usr/bin/env bash
# A stand-in for the sidecar in the protocol tests: reads runtime control
# frames line by line and answers on standard error as FAKE_CHILD_MODE says.
#   apply        applied:<g> for each frame
#   reject       failed:<g> for each frame
#   stale-first  applied and failed for <g>-1, then applied:<g>
#   silent       reads frames, answers nothing
#   stop-reading never reads its standard input
#   exit         ends at once
# FAKE_CHILD_FRAMES, when set, names a file that receives every frame line as read.
set -u
mode="${FAKE_CHILD_MODE:-apply}"
case "$mode" in
  stop-reading) exec sleep 30 ;;
  exit) exit 0 ;;
esac
echo "[INFO] fake child starting" >&2
while IFS= read -r line; do
  if [ -n "${FAKE_CHILD_FRAMES:-}" ]; then printf '%s\n' "$line" >> "$FAKE_CHILD_FRAMES"; fi
  g="${line#\{\"generation\":}"
  g="${g%%,*}"
  case "$mode" in
    apply) echo "@@HALVIX_RUNTIME@@applied:$g" >&2 ;;
    reject) echo "@@HALVIX_RUNTIME@@failed:$g" >&2 ;;
    stale-first)
      echo "@@HALVIX_RUNTIME@@applied:$((g - 1))" >&2
      echo "@@HALVIX_RUNTIME@@failed:$((g - 1))" >&2
      echo "@@HALVIX_RUNTIME@@applied:$g" >&2 ;;
    silent) ;;
  esac
  if [ "$g" = "1" ]; then echo "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420" >&2; fi
done
