#!/usr/bin/env bash
# vantrel_exe_test.sh CASE VANTREL.EXE LINUX_TEST_BUILD WINE_RUN
#   vnc     headless VNC against Xvnc: the saved picture is the server's screen, pixel for pixel
#   host    headless host session against the Linux selka-host: pairs, decodes the same picture
#           as the Linux program, receives the host's file bit-exact, sends one; the decoder
#           list is D3D11VA, NVDEC, software, and without those devices (Wine) the picture is
#           decoded in software
#   window  the library window opens on the display with its title
set -euo pipefail
case=$1 exe=$2 linux=$3 wine_run=$4
work=$(mktemp -d /tmp/vt-exe-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Pixels that differ between two pictures (ImageMagick).
differing() { compare -metric AE "$1" "$2" null: 2>&1 || true; }

run_exe() {
  local log=$1; shift
  local rc=0
  timeout 600 "$wine_run" "$exe" "$@" >"$log" 2>&1 || rc=$?
  tr -d '\r' <"$log" >"$log.txt"
  cat "$log.txt"
  return $rc
}

case $case in
vnc)
  command -v Xvnc >/dev/null || { echo "SKIP: no Xvnc"; exit 77; }
  n=$(( 500 + RANDOM % 300 ))
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$(( n + 1 )); done
  port=$(( 5900 + n ))
  Xvnc ":$n" -rfbport "$port" -interface 127.0.0.1 -SecurityTypes None -geometry 640x400 -depth 24 \
    >"$work/xvnc.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  # A screen with edges and colours: a root colour and a window with text.
  DISPLAY=:$n xsetroot -solid '#3060a0'
  DISPLAY=:$n xmessage -geometry +40+30 "Vantrel über Wine: 0123456789 ÄÖÜ" &
  pids+=($!)
  # The reference is taken once the window is on the screen (a loaded machine
  # may take long to map it); the screen then stays as it is.
  DISPLAY=:$n timeout 120 xdotool search --sync --onlyvisible --class xmessage >/dev/null ||
    fail "xmessage did not appear"
  sleep 1
  import -display ":$n" -window root "$work/server.png"
  run_exe "$work/exe.log" --headless --vnc "127.0.0.1:$port" --seconds 4 --save "$(winpath "$work/saved.png")" ||
    fail "vantrel.exe --headless --vnc failed"
  grep -q "^Connected: " "$work/exe.log.txt" || fail "no connection line"
  [[ -f $work/saved.png ]] || fail "no picture saved"
  d=$(differing "$work/server.png" "$work/saved.png")
  echo "differing pixels: $d"
  [[ $d == 0 ]] || fail "the saved picture differs from the server's screen in $d pixels"
  ;;
host)
  host=$linux/testing/selka-host/selka-host
  ref=$linux/apps/vantrel-desktop/vantrel
  [[ -x $host && -x $ref ]] || { echo "SKIP: no Linux test build at $linux (make test builds it)"; exit 77; }
  head -c 300000 /dev/urandom >"$work/from-host.bin"
  head -c 70000 /dev/urandom >"$work/to-host.bin"
  mkdir -p "$work/received"
  key=0707070707070707070707070707070707070707070707070707070707070707
  "$host" --bind 127.0.0.1 --key "$key" --video still --size 320x240 --unpaired --send-file "$work/from-host.bin" \
    >"$work/host.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do grep -q '^listening ' "$work/host.log" && break; sleep 0.1; done
  endpoint=$(sed -n 's/^listening //p' "$work/host.log" | head -1)
  [[ -n $endpoint ]] || { cat "$work/host.log"; fail "selka-host did not start"; }
  # The Linux program's picture of the same host is the reference.
  "$ref" --headless --connect "$endpoint" --seconds 20 --420 --expect-frames 1 --save "$work/linux.png" \
    >"$work/linux.log" 2>&1 || { cat "$work/linux.log"; fail "the Linux program did not get a picture"; }
  run_exe "$work/exe.log" --headless --connect "$endpoint" --seconds 40 --420 --expect-frames 3 \
    --save "$(winpath "$work/windows.png")" --files "$(winpath "$work/received")" --expect-file-received \
    --send-file "$(winpath "$work/to-host.bin")" --expect-file-sent --clipboard "über" --expect-echo ||
    fail "vantrel.exe --headless --connect failed"
  grep -qE '^Decoders: D3D11VA .+ NVDEC .+ software \(4:4:4 not asked\)$' "$work/exe.log.txt" ||
    fail "the decoder list is not D3D11VA, NVDEC, software"
  grep -qE '^Frame [0-9]+ \(.*, decoded by software\) saved to ' "$work/exe.log.txt" ||
    fail "the picture was not decoded in software"
  got=$(find "$work/received" -type f | head -1)
  [[ -n $got ]] || fail "no file received"
  cmp "$work/from-host.bin" "$got" || fail "the received file differs from the host's"
  d=$(differing "$work/linux.png" "$work/windows.png")
  echo "differing pixels from the Linux program's picture: $d"
  [[ $d == 0 ]] || fail "the Windows program decoded another picture ($d pixels differ)"
  ;;
window)
  command -v xdotool >/dev/null || { echo "SKIP: no xdotool"; exit 77; }
  timeout 600 "$wine_run" "$exe" --demo >"$work/exe.log" 2>&1 &
  pids+=($!)
  wid=""
  for _ in $(seq 1200); do
    wid=$(xdotool search --onlyvisible --name '^Vantrel$' 2>/dev/null | head -n1 || true)
    [[ -n $wid ]] && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/exe.log"; fail "vantrel.exe ended"; }
    sleep 0.1
  done
  [[ -n $wid ]] || fail "no window titled Vantrel appeared"
  sleep 3
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  import -window "$wid" "$work/window.png"
  # Drawn, not blank: the library has many colours on it.
  colours=$(convert "$work/window.png" -format '%k' info:)
  echo "window ${WIDTH}x${HEIGHT}, $colours colours"
  (( colours > 8 )) || fail "the window looks blank ($colours colours)"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $case"
