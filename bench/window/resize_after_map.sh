#!/usr/bin/env bash
# A window resized the moment it appears, as a quick maximise, a window
# manager or a script that sizes windows after they map does it, on a desktop
# like a user's (Xvfb 1920x1080, openbox, software OpenGL): the program starts
# (the library with --demo, or a session), and as soon as its window is visible, after DELAY
# seconds, `xdotool windowsize` makes it 1900x1000; then no input at all.
# After SETTLE seconds the window's picture is read from the screen (the root
# window, what the user sees) and compared with the picture the window draws
# anew when it is exposed (xrefresh): a run is right when the window has the
# new size and both pictures are the same, wrong when the screen still shows
# something else (e.g. a frame of the new layout cut to the old size with the
# rest unpainted). The pointer rests off the window throughout.
#
# Runs inside scripts/netns-run only (the program may reach nothing but
# loopback). Needs Xvfb, openbox, xdotool, xrefresh (x11-xserver-utils) and
# python3.
#   scripts/netns-run bash bench/window/resize_after_map.sh PROGRAM [options]
#     PROGRAM      the vantrel binary, or scripts/vantrel-wine for the Windows
#                  build (its window takes longer: give --settle 6)
#     --runs N     runs at each delay (default 6)
#     --delays L   the delays in seconds, e.g. "0 0.05 0.1" (the default)
#     --busy N     N busy loops on the machine while measuring (default 0)
#     --settle S   seconds from the resize to the picture (default 3)
#     --out DIR    where the logs and pictures go (default: a fresh folder)
#     --with CMD   a shell command started once before the runs, on the
#                  program's display unless it sets DISPLAY (a peer for a
#                  session: a VNC server, the Selka test host)
#     -- ARGS      the program's arguments (default: --demo --lang en), e.g.
#                  -- vnc://127.0.0.1:5905 --lang en
# Every run has a "run N:" line, the load averages are taken at the start and
# at the end, and a "summary:" line per delay closes (all of it also in
# DIR/summary.txt; a wrong run's pictures are kept as DIR/<delay>-<run>-*.ppm).
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
for fd in 3 4 5 6 7 8 9; do eval "exec $fd>&-" 2>/dev/null; done
[[ "${VT_IN_NETNS:-}" == "1" ]] || { echo "resize_after_map: run me inside scripts/netns-run" >&2; exit 2; }
[[ $# -ge 1 ]] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
program=$(realpath "$1")
shift
runs=6 delays="0 0.05 0.1" busy=0 settle=3 out="" with=()
args=(--demo --lang en)
while [[ $# -gt 0 ]]; do
  case $1 in
    --with) with+=("$2"); shift 2 ;;
    --) shift; args=("$@"); break ;;
    --runs) runs=$2; shift 2 ;;
    --delays) delays=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "resize_after_map: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n $out ]] || out=$(mktemp -d /tmp/resize-after-map-XXXXXX)
mkdir -p "$out"
wine=0
[[ $(basename "$program") == vantrel-wine ]] && wine=1
export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe

pids=() busy_pids=() with_pids=() prog_pid=""
stop_program() {
  [[ -n $prog_pid ]] || return 0
  if [[ $wine -eq 1 ]]; then
    # The program, Wine's processes and the run's wineserver (a process
    # group of their own); the run's script then removes its prefix.
    kill -- "-$prog_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$prog_pid" 2>/dev/null
  else
    kill "$prog_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$prog_pid" 2>/dev/null
  fi
  wait "$prog_pid" 2>/dev/null
  prog_pid=""
}
cleanup() {
  stop_program
  for p in "${with_pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null; done
  for p in "${busy_pids[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

say() { echo "$*" | tee -a "$out/summary.txt"; }

Xvfb -displayfd 5 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp -noreset 5>"$out/xvfb.display" >"$out/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [[ -s $out/xvfb.display ]] && break; sleep 0.1; done
[[ -s $out/xvfb.display ]] || { echo "resize_after_map: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$out/xvfb.display")
openbox --sm-disable >"$out/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xdotool mousemove 1919 1079  # off the window, whatever its place
for w in "${with[@]}"; do
  setsid bash -c "$w" >>"$out/with.log" 2>&1 &
  with_pids+=($!)
done
[[ ${#with[@]} -gt 0 ]] && sleep 2

# The window's rectangle on the screen as a PPM, and two such pictures
# compared: "<pixels that differ> <pure white pixels in the first>".
grab() {  # x y w h file
  python3 - "$@" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.environ["VT_ROOT"], "testing", "fixtures", "rfb"))
import vtx11
x, y, w, h = map(int, sys.argv[1:5])
c = vtx11.XConnection(os.environ["DISPLAY"])
# The part of the window on the screen (a window made larger at its place may
# reach past the screen's edges).
x0, y0 = max(x, 0), max(y, 0)
w, h = min(x + w, 1920) - x0, min(y + h, 1080) - y0
rgb = c.get_image(x0, y0, w, h)
c.close()
open(sys.argv[5], "wb").write(b"P6 %d %d 255\n" % (w, h) + rgb)
PY
}
compare() {  # a.ppm b.ppm
  python3 - "$@" <<'PY'
import sys
def load(p):
    d = open(p, "rb").read()
    return d[d.index(b"\n") + 1:]
a, b = load(sys.argv[1]), load(sys.argv[2])
differ = sum(1 for i in range(0, min(len(a), len(b)), 3) if a[i:i + 3] != b[i:i + 3]) if len(a) == len(b) else -1
white = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] == b"\xff\xff\xff")
print(differ, white)
PY
}
export VT_ROOT=$here

say "resize_after_map: program $program ${args[*]}, runs $runs at each of the delays $delays s," \
  "busy loops $busy, settle $settle s, display $DISPLAY"
say "load at start: $(uptime)"
for _ in $(seq "$busy"); do
  (while :; do :; done) &
  busy_pids+=($!)
done

totals=""
for delay in $delays; do
  right=0
  for i in $(seq "$runs"); do
    data=$(mktemp -d "$out/data-XXXX")
    if [[ $wine -eq 1 ]]; then
      setsid "$program" "${args[@]}" >"$out/program-$delay-$i.log" 2>&1 &
    else
      APPDATA=$data HOME=$data XDG_CONFIG_HOME=$data "$program" "${args[@]}" >"$out/program-$delay-$i.log" 2>&1 &
    fi
    prog_pid=$!
    win=""
    # As soon as it is visible: searched for without a pause.
    end=$(( SECONDS + (wine ? 240 : 60) ))
    while [[ -z $win && $SECONDS -lt $end ]]; do
      win=$(xdotool search --onlyvisible --name '^Vantrel$' 2>/dev/null | head -1)
    done
    if [[ -z $win ]]; then
      say "run $i (delay $delay s): no window"
      stop_program
      continue
    fi
    [[ $delay != 0 ]] && sleep "$delay"
    xdotool windowsize "$win" 1900 1000
    sleep "$settle"
    eval "$(xdotool getwindowgeometry --shell "$win")"
    a=$out/$delay-$i-screen.ppm b=$out/$delay-$i-exposed.ppm
    grab "$X" "$Y" "$WIDTH" "$HEIGHT" "$a"
    xrefresh
    sleep $(( wine ? 3 : 1 ))
    grab "$X" "$Y" "$WIDTH" "$HEIGHT" "$b"
    read -r differ white <<<"$(compare "$a" "$b")"
    result=wrong
    if [[ $WIDTH == 1900 && $HEIGHT == 1000 && $differ == 0 ]]; then
      result=right
      right=$(( right + 1 ))
      rm -f "$a" "$b"
    fi
    say "run $i (delay $delay s): $result, window ${WIDTH}x${HEIGHT}," \
      "$differ pixels differ from the exposed picture, $white pure white"
    stop_program
    rm -rf "$data"
  done
  say "summary: delay $delay s: $right of $runs right (busy loops $busy)"
  totals="$totals $delay:$right/$runs"
done
say "load at end: $(uptime)"
say "summary: right at each delay:$totals (busy loops $busy)"
say "files: $out"
