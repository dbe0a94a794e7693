#!/usr/bin/env bash
# Measures the desktop application at idle on a private Xvfb: resident and
# proportional memory (and private pages) of the application's own process,
# its window process, the web processes and the sidecar, with the
# panel hidden (start at log-in) and after a second launch showed it; and the
# time from a first start (and from the second launch) to the shown panel: to
# its window being mapped, and to the page reporting that it has painted its
# first screen that is not a waiting one (the window shell writes the time of
# that report to standard error when HALVIX_REPORT_FIRST_SCREEN is set), which
# is when a user can read the panel.
#
#   bash scripts/measure-memory.sh [APP_EXECUTABLE] [IDLE_SECONDS]
#
# APP_EXECUTABLE defaults to the optimised tree's build/release/Halvix/Contents/MacOS/halvix
# (build it first: bash scripts/run-app.sh builds it; or cmake --build build/release --target halvix_app).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="${1:-$root/build/release/Halvix/Contents/MacOS/halvix}"
idle="${2:-8}"
[ -x "$app" ] || { echo "no application at $app" >&2; exit 2; }

work="$(mktemp -d /tmp/halvix-measure.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number.
display=""
for n in $(seq 120 160); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free display" >&2; exit 2; }
Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

# A home of its own for each run (database, logs, web data, runtime folder).
environment() {
  local home="$1"
  mkdir -p "$home"/{data,config,state,cache,runtime}
  chmod 700 "$home/runtime"
  echo env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u HALVIX_TRAY \
    DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 HOME="$home" HALVIX_REPORT_FIRST_SCREEN=1 \
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
}

now_ms() { date +%s%3N; }

# The id of a viewable top-level window named Halvix, if any.
panel_shown() {
  local id
  for id in $(xwininfo -display "$display" -root -children 2>/dev/null | awk '/"Halvix"/ {print $1}'); do
    if xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q "IsViewable"; then return 0; fi
  done
  return 1
}

wait_for_panel() {
  for _ in $(seq 3000); do panel_shown && return 0; sleep 0.01; done
  return 1
}

# The time (ms since the epoch) of the page's first-screen report in the output
# file, the first one not before the given time; waits up to 60 s for it.
first_screen_report() {  # output_file not_before_ms
  local at
  for _ in $(seq 6000); do
    at="$(awk -v from="$2" '/^first screen painted at [0-9]+$/ && $5 >= from {print $5; exit}' "$1" 2>/dev/null)"
    [ -n "$at" ] && { echo "$at"; return 0; }
    sleep 0.01
  done
  return 1
}

# Prints both times of a start: to the mapped window, to the painted first screen.
report_start() {  # label start_ms output_file
  local mapped painted
  if wait_for_panel; then
    mapped=$(( $(now_ms) - $2 ))
  else
    echo "$1: the panel was not shown" >&2
    return 1
  fi
  echo
  echo "$1 to the panel's window mapped:          $mapped ms"
  if painted="$(first_screen_report "$3" "$2")"; then
    echo "$1 to the page's first screen painted:    $(( painted - $2 )) ms"
  else
    echo "$1: the page reported no first screen within 60 s" >&2
  fi
}

# Every descendant of a process (pid and name), depth first.
descendants() {
  local pid
  for pid in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$pid $(cat /proc/$pid/comm 2>/dev/null)"
    descendants "$pid"
  done
}

row() {  # label pid
  local label="$1" pid="$2"
  awk -v label="$label" -v pid="$pid" '
    /^Rss:/ {rss=$2} /^Pss:/ {pss=$2} /^Private_Clean:/ {pc=$2} /^Private_Dirty:/ {pd=$2}
    END {printf "| %-28s | %7s | %8.1f | %8.1f | %12.1f |\n", label, pid, rss/1024, pss/1024, (pc+pd)/1024}' \
    "/proc/$pid/smaps_rollup"
}

table() {  # title core_pid
  echo
  echo "### $1"
  echo
  echo "| process                      |     pid |  RSS MB |   PSS MB | private MB   |"
  echo "|------------------------------|---------|----------|----------|--------------|"
  row "halvix (application)" "$2"
  while read -r pid name; do
    [ -n "$pid" ] && [ -r "/proc/$pid/smaps_rollup" ] && row "$name" "$pid"
  done < <(descendants "$2")
}

# 1. A start at log-in: the panel stays hidden.
home="$work/hidden"
$(environment "$home") "$app" --hidden-startup >"$work/hidden.out" 2>&1 &
core=$!
pids+=($core)
for _ in $(seq 600); do
  descendants "$core" | grep -q WebKitWebProces && break
  sleep 0.05
done
sleep "$idle"
table "Idle, panel hidden (started with --hidden-startup, ${idle} s after start)" "$core"

# 2. A second launch shows the panel (the running application's window
# process, which writes to hidden.out, paints it: a hidden page paints nothing).
start=$(now_ms)
$(environment "$home") "$app" >"$work/second.out" 2>&1 || true
report_start "Second launch" "$start" "$work/hidden.out" || true
sleep "$idle"
table "Idle, after the panel was shown once (${idle} s after the second launch)" "$core"
kill -TERM "$core" 2>/dev/null || true
wait "$core" 2>/dev/null || true

# 3. A first start (fresh database) shows its first-start panel: start-up time.
home="$work/first"
start=$(now_ms)
$(environment "$home") "$app" >"$work/first.out" 2>&1 &
core=$!
pids+=($core)
report_start "First start" "$start" "$work/first.out" || cat "$work/first.out" >&2
kill -TERM "$core" 2>/dev/null || true
wait "$core" 2>/dev/null || true
