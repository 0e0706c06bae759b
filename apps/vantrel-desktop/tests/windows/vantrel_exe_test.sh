#!/usr/bin/env bash
# vantrel_exe_test.sh CASE VANTREL.EXE LINUX_TEST_BUILD WINE_RUN
#   vnc     headless VNC against Xvnc: the saved picture is the server's screen, pixel for pixel
#   host    headless host session against the Linux selka-host: pairs, decodes the same picture
#           as the Linux program, receives the host's file bit-exact, sends one; the decoder
#           list is D3D11VA, NVDEC, software, and without those devices (Wine) the picture is
#           decoded in software
#   window  the library window opens on the display with its title
#   dpi     at 150 % the window is sized for the display's real DPI (the manifest's DPI awareness)
#   drop    a file dragged over a host session window by an X11 (XDND) drag source, which Wine
#           hands to the window's OLE drop target: the overlay darkens the window while the
#           drag hovers, is gone when it leaves, and the dropped file arrives at the host
#           (VT_DROP_SHOTS=DIR keeps the pictures)
#   vnc-drop a file dragged the same way over a VNC session window (vt-fake-vnc): the window
#           takes the drop, which VNC can't send, and says so in its banner until that times out
#   discover  --discover on a LAN of the test's own (two network namespaces joined by a veth pair
#           on a private /28): without DnsServiceBrowse (Wine) the DNS-SD browser falls back
#           and says so, and the subnet scan finds the RFB servers on the other side, one named
#           by its reverse lookup, one a Mac by its banner; no Vantrel host, so the verdict is
#           FAILED with exit code 1
#   tailnet (VANTREL.EXE is the discovery tests' program) its Tailscale client over libcurl and
#           Schannel against the Linux tailnet-peer, whose test authority Wine's crypt32 takes
#           from the system's CA bundle, bound over it in a mount namespace of the peer's own;
#           the servers of an untrusted authority and of another host name receive no byte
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
# The mean brightness of a window's picture, 0 to 1000.
brightness() {
  import -window "$1" "$2" 2>/dev/null || { echo -1; return; }
  convert "$2" -colorspace Gray -format '%[fx:int(mean*1000)]' info:
}
# Sets wid to the first visible window that `xdotool search ARGS` finds,
# waiting up to 120 s while vantrel.exe (the last process started) runs.
wait_window() {
  wid=""
  for _ in $(seq 1200); do
    wid=$(xdotool search --onlyvisible "$@" 2>/dev/null | head -n1 || true)
    [[ -n $wid ]] && return
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/exe.log"; fail "vantrel.exe ended"; }
    sleep 0.1
  done
}
# Starts the Linux selka-host (logging to $work/host.log) with ARGS and sets
# endpoint to where it listens, waiting up to 120 s (empty when it did not start).
start_host() {
  "$linux/testing/selka-host/selka-host" --bind 127.0.0.1 --key 0707070707070707070707070707070707070707070707070707070707070707 \
    "$@" >"$work/host.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1200); do grep -q '^listening ' "$work/host.log" && break; sleep 0.1; done
  endpoint=$(sed -n 's/^listening //p' "$work/host.log" | head -1)
}

# Copies the run's Wine prefix to DIR for a Wine of the test's own. The
# temporary folders stay behind: the tests running beside this one make and
# delete files there all the time (a plain cp -a fails on one that goes).
copy_prefix() {
  mkdir "$1"
  local status
  status=$(tar -C "$WINEPREFIX" --exclude='./drive_c/users/*/Temp/*' \
             --exclude='./drive_c/users/*/AppData/Local/Temp/*' --ignore-failed-read \
             --warning=no-file-changed --warning=no-file-removed -cf - . |
           { tar -C "$1" -xf - && echo ok; }) || true
  [[ $status == ok && -f $1/system.reg ]] || fail "the run's Wine prefix could not be copied"
}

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
  start_host --video still --size 320x240 --unpaired --send-file "$work/from-host.bin"
  [[ -n $endpoint ]] || { cat "$work/host.log"; fail "selka-host did not start"; }
  # The Linux program's picture of the same host is the reference.
  "$ref" --headless --connect "$endpoint" --seconds 20 --420 --expect-frames 1 --save "$work/linux.png" \
    >"$work/linux.log" 2>&1 || { cat "$work/linux.log"; fail "the Linux program did not get a picture"; }
  run_exe "$work/exe.log" --headless --connect "$endpoint" --seconds 40 --420 --expect-frames 3 \
    --save "$(winpath "$work/windows.png")" --files "$(winpath "$work/received")" --expect-file-received \
    --send-file "$(winpath "$work/to-host.bin")" --expect-file-sent --clipboard "über" --expect-echo ||
    { tail -n 40 "$work/host.log"; fail "vantrel.exe --headless --connect failed"; }
  grep -qE '^Decoders: D3D11VA → NVDEC → software \(4:4:4 not asked\)$' "$work/exe.log.txt" ||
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
  wait_window --name '^Vantrel$'
  [[ -n $wid ]] || fail "no window titled Vantrel appeared"
  # Drawn, not blank: the library has many colours on it (its first frame
  # may take a while on a busy machine).
  colours=0
  for _ in $(seq 240); do
    import -window "$wid" "$work/window.png" 2>/dev/null &&
      colours=$(convert "$work/window.png" -format '%k' info:)
    (( colours > 8 )) && break
    sleep 0.5
  done
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  echo "window ${WIDTH}x${HEIGHT}, $colours colours"
  (( colours > 8 )) || fail "the window looks blank ($colours colours)"
  ;;
dpi)
  # A display set to 150 % (LogPixels 144) in a copy of the run's prefix: the
  # program declares itself DPI-aware, so Windows hands it the real DPI and
  # the window is sized for it (an unaware program is told 96 and stretched).
  # On the 1920 x 1080 work area: 1152 x 608 logical pixels, 1728 x 912 real.
  command -v xdotool >/dev/null || { echo "SKIP: no xdotool"; exit 77; }
  copy_prefix "$work/prefix"
  export WINEPREFIX=$work/prefix
  cleanup_prefix() { "${VT_WINESERVER:-/usr/lib/wine/wineserver64}" -k 2>/dev/null || true; cleanup; }
  trap cleanup_prefix EXIT
  # A server for the copy that outlives each program (as the run's does):
  # one that a program starts ends with it, and the next program could meet
  # it ending.
  "${VT_WINESERVER:-/usr/lib/wine/wineserver64}" -p || fail "no wineserver for the copied prefix"
  "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
    fail "cannot set the display's DPI"
  timeout 600 "$wine_run" "$exe" --demo >"$work/exe.log" 2>&1 &
  pids+=($!)
  wait_window --name '^Vantrel$'
  [[ -n $wid ]] || fail "no window titled Vantrel appeared"
  # The size it settles at (the window may be sized again after it shows).
  for _ in $(seq 240); do
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    (( WIDTH >= 1727 && WIDTH <= 1729 && HEIGHT >= 911 && HEIGHT <= 913 )) && break
    sleep 0.5
  done
  echo "window at 144 DPI: ${WIDTH}x${HEIGHT}"
  (( WIDTH >= 1727 && WIDTH <= 1729 && HEIGHT >= 911 && HEIGHT <= 913 )) ||
    fail "the window is ${WIDTH}x${HEIGHT}, not 1728x912: the program did not get the display's DPI"
  ;;
drop)
  command -v xdotool >/dev/null || { echo "SKIP: no xdotool"; exit 77; }
  [[ -x $linux/testing/selka-host/selka-host ]] || { echo "SKIP: no Linux test build at $linux (make test builds it)"; exit 77; }
  here=$(cd "$(dirname "$0")/../../../.." && pwd)
  head -c 90000 /dev/urandom >"$work/dropped file.bin"
  start_host --video still --size 640x400 --unpaired
  [[ -n $endpoint ]] || { cat "$work/host.log"; fail "selka-host did not start"; }
  timeout 600 "$wine_run" "$exe" --lang "${VT_DROP_LANG:-en}" --connect "$endpoint" >"$work/exe.log" 2>&1 &
  pids+=($!)
  wait_window --class 'vantrel'
  [[ -n $wid ]] || fail "no window of vantrel.exe appeared"
  # A new computer pairs first: "Codes Match", below the middle of the window.
  for _ in $(seq 600); do grep -q '^pairing \|^established ' "$work/host.log" && break; sleep 0.2; done
  sleep 2
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  cx=$(( X + WIDTH / 2 )) cy=$(( Y + HEIGHT / 2 ))
  grep -q '^pairing ' "$work/host.log" && xdotool mousemove --window "$wid" $(( WIDTH / 2 + 12 )) $(( HEIGHT / 2 + 83 )) click 1
  for _ in $(seq 600); do grep -q '^established ' "$work/host.log" && break; sleep 0.2; done
  grep -q '^established ' "$work/host.log" || { cat "$work/host.log" "$work/exe.log"; fail "no session"; }
  # The first picture (a while on a busy machine).
  for _ in $(seq 240); do
    before=$(brightness "$wid" "$work/before.png")
    (( before > 100 )) && break
    sleep 0.5
  done
  echo "window ${WIDTH}x${HEIGHT}, brightness $before"
  (( before > 100 )) || fail "the session shows no picture (brightness $before)"
  # Hovering: the overlay's black veil darkens the window.
  python3 "$here/testing/gui/xdnd_drop.py" "$DISPLAY" "$wid" "$cx" "$cy" "$work/dropped file.bin" \
    --hover-until "$work/leave" --timeout 120 >"$work/hover.log" 2>&1 &
  hover_pid=$!
  pids+=($hover_pid)
  now=$before
  for _ in $(seq 120); do
    now=$(brightness "$wid" "$work/hover.png")
    (( now >= 0 && now * 2 < before )) && break
    sleep 0.5
  done
  echo "while hovering: brightness $now"
  (( now >= 0 && now * 2 < before )) || { cat "$work/hover.log"; fail "no overlay while the files hover"; }
  touch "$work/leave"
  wait "$hover_pid" || { cat "$work/hover.log"; fail "the window did not accept the drag"; }
  for _ in $(seq 120); do
    now=$(brightness "$wid" "$work/after.png")
    (( now * 10 > before * 9 )) && break
    sleep 0.5
  done
  echo "after the drag left: brightness $now"
  (( now * 10 > before * 9 )) || fail "the overlay stayed after the drag left"
  if [[ -n ${VT_DROP_SHOTS:-} ]]; then mkdir -p "$VT_DROP_SHOTS" && cp "$work"/{before,hover,after}.png "$VT_DROP_SHOTS/"; fi
  # The drop: the host receives the file whole.
  python3 "$here/testing/gui/xdnd_drop.py" "$DISPLAY" "$wid" "$cx" "$cy" "$work/dropped file.bin" --timeout 120 ||
    fail "the window did not take the drop"
  sum=$(sha256sum "$work/dropped file.bin" | cut -d' ' -f1)
  for _ in $(seq 600); do grep -q "^file-sha256 .* dropped file.bin $sum" "$work/host.log" && break; sleep 0.2; done
  grep "^file-sha256 " "$work/host.log" || true
  grep -q "^file-sha256 .* dropped file.bin $sum" "$work/host.log" || fail "the dropped file did not arrive whole"
  ;;
vnc-drop)
  command -v xdotool >/dev/null || { echo "SKIP: no xdotool"; exit 77; }
  server=$linux/testing/vt-fake-vnc/vt-fake-vnc
  [[ -x $server ]] || { echo "SKIP: no Linux test build at $linux (make test builds it)"; exit 77; }
  here=$(cd "$(dirname "$0")/../../../.." && pwd)
  printf 'not for VNC' >"$work/holiday.jpg"
  # The server reads commands from its standard input and ends with it: a
  # pipe that this script holds open.
  mkfifo "$work/server.in"
  "$server" --port 0 --size 640x400 --test-pattern <"$work/server.in" >"$work/server.log" 2>&1 &
  pids+=($!)
  exec 3>"$work/server.in"
  for _ in $(seq 1200); do grep -q '^port ' "$work/server.log" && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$work/server.log" | head -1)
  [[ -n $port ]] || { cat "$work/server.log"; fail "vt-fake-vnc did not start"; }
  timeout 600 "$wine_run" "$exe" --lang en --vnc "127.0.0.1:$port" >"$work/exe.log" 2>&1 &
  pids+=($!)
  wait_window --class 'vantrel'
  [[ -n $wid ]] || fail "no window of vantrel.exe appeared"
  # The picture, once two shots a second apart agree (the toolbar's status
  # settles after the first frames).
  import -window "$wid" "$work/before.png" 2>/dev/null || true
  steady=no
  for _ in $(seq 120); do
    sleep 1
    import -window "$wid" "$work/now.png" 2>/dev/null || continue
    colours=$(convert "$work/now.png" -format '%k' info:)
    if (( colours > 8 )) && [[ $(differing "$work/before.png" "$work/now.png") == 0 ]]; then steady=yes; break; fi
    cp "$work/now.png" "$work/before.png"
  done
  [[ $steady == yes ]] || fail "the session's picture never settled"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  # The drop is taken (a refused drag fails here), and the banner shows.
  python3 "$here/testing/gui/xdnd_drop.py" "$DISPLAY" "$wid" $(( X + WIDTH / 2 )) $(( Y + HEIGHT / 2 )) \
    "$work/holiday.jpg" --timeout 120 || fail "the window refused the drop"
  d=0
  for _ in $(seq 60); do
    import -window "$wid" "$work/banner.png" 2>/dev/null && d=$(differing "$work/before.png" "$work/banner.png")
    (( d > 500 )) && break
    sleep 0.25
  done
  echo "after the drop: $d pixels differ"
  (( d > 500 )) || fail "no banner after the drop"
  # Only the bottom half changed: the banner, under the picture's middle.
  for f in before banner; do convert "$work/$f.png" -crop "${WIDTH}x$(( HEIGHT / 2 ))+0+0" +repage "$work/$f-top.png"; done
  top=$(differing "$work/before-top.png" "$work/banner-top.png")
  echo "in the top half: $top"
  [[ $top == 0 ]] || fail "the drop changed the top half of the window ($top pixels)"
  # The banner times out and the window is as before.
  for _ in $(seq 120); do
    import -window "$wid" "$work/after.png" 2>/dev/null && d=$(differing "$work/before.png" "$work/after.png")
    (( d == 0 )) && break
    sleep 0.5
  done
  echo "after the banner's time: $d pixels differ"
  (( d == 0 )) || fail "the banner stayed"
  if [[ -n ${VT_DROP_SHOTS:-} ]]; then mkdir -p "$VT_DROP_SHOTS" && cp "$work"/{before,banner,after}.png "$VT_DROP_SHOTS/"; fi
  exec 3>&-
  ;;
discover)
  fake=$linux/testing/vt-fake-vnc/vt-fake-vnc
  [[ -x $fake ]] || { echo "SKIP: no Linux test build at $linux (make test builds it)"; exit 77; }
  [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null || { echo "SKIP: needs root and ip for network namespaces"; exit 77; }
  # The LAN: 10.213.57.0/28 between the namespaces "host" (.1 and .3) and
  # "view" (.2). Wine creates its sockets in the wineserver and reads the
  # interfaces in its device service, so the viewer's Wine runs whole in the
  # view namespace: a copy of the run's prefix, whose own wineserver starts there.
  id=$(printf '%05d' $(( $$ % 100000 )))$RANDOM
  host_ns=vtwd${id}h view_ns=vtwd${id}v
  ip netns add "$host_ns" || { echo "SKIP: cannot make network namespaces here"; exit 77; }
  ip netns add "$view_ns"
  cleanup_lan() {
    WINEPREFIX=$work/prefix "${VT_WINESERVER:-/usr/lib/wine/wineserver64}" -k 2>/dev/null || true
    for ns in "$host_ns" "$view_ns"; do
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    done
    cleanup
    ip netns del "$host_ns" 2>/dev/null || true
    ip netns del "$view_ns" 2>/dev/null || true
  }
  trap cleanup_lan EXIT
  ip link add "vwh$id" netns "$host_ns" type veth peer name "vwv$id" netns "$view_ns"
  ip -n "$host_ns" link set "vwh$id" name eth0
  ip -n "$view_ns" link set "vwv$id" name eth0
  for ns in "$host_ns" "$view_ns"; do ip -n "$ns" link set lo up; ip -n "$ns" link set eth0 up; done
  ip -n "$host_ns" addr add 10.213.57.1/28 dev eth0
  ip -n "$host_ns" addr add 10.213.57.3/28 dev eth0
  ip -n "$view_ns" addr add 10.213.57.2/28 dev eth0
  # Two RFB servers: a plain one at .1 and a Mac's Screen Sharing at .3 (its
  # banner ends in 889). Their input stays open: they end at its end.
  mkfifo "$work/servers.in"
  exec 7<>"$work/servers.in"
  ip netns exec "$host_ns" "$fake" --listen 10.213.57.1 --port 5900 <"$work/servers.in" >"$work/vnc1.log" 2>&1 &
  pids+=($!)
  ip netns exec "$host_ns" "$fake" --listen 10.213.57.3 --port 5900 --banner $'RFB 003.889\n' \
    <"$work/servers.in" >"$work/vnc3.log" 2>&1 &
  pids+=($!)
  for log in vnc1 vnc3; do
    for _ in $(seq 600); do grep -q '^port ' "$work/$log.log" && break; sleep 0.1; done
    grep -q '^port 5900' "$work/$log.log" || { cat "$work/$log.log"; fail "the RFB server of $log did not start"; }
  done
  # The viewer's names: .1 has a reverse name in its hosts file; its DNS
  # server is on its own loopback, where nothing answers.
  printf '127.0.0.1 localhost\n10.213.57.1 lab-nas.home.lan lab-nas\n' >"$work/hosts"
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  copy_prefix "$work/prefix"
  in_view() {
    ip netns exec "$view_ns" unshare -m bash -c 'mount --make-rprivate / && mount --bind "$1" /etc/hosts &&
      mount --bind "$2" /etc/resolv.conf && shift 2 && WINEPREFIX=$0 exec "$@"' \
      "$work/prefix" "$work/hosts" "$work/resolv.conf" "$@"
  }
  # Its wineserver, in the view namespace, outlives each program (see dpi).
  in_view "${VT_WINESERVER:-/usr/lib/wine/wineserver64}" -p || fail "no wineserver in the view namespace"
  # Nothing that DNS-SD could find answers, so the search lasts its whole time.
  rc=0
  in_view timeout 600 "$wine_run" "$exe" --discover --seconds 40 >"$work/exe.log" 2>"$work/exe.err" || rc=$?
  tr -d '\r' <"$work/exe.log" >"$work/exe.log.txt"
  tr -d '\r' <"$work/exe.err" >"$work/exe.err.txt"
  cat "$work/exe.log.txt" "$work/exe.err.txt"
  dash=$'\xe2\x80\x94'
  printf '%s\n' \
    "Searching _selka._udp.local. and _rfb._tcp.local. for 40 s (subnet 10.213.57.2/255.255.255.240, Tailscale off)" \
    "found: \"lab-nas\" $dash VNC server; stream $dash; VNC 5900; platform not said; Tailscale $dash" \
    "found: \"Mac\" $dash Mac (Screen Sharing); stream $dash; VNC 5900; platform not said; Tailscale $dash" \
    "FAILED: no Vantrel host found" >"$work/expected.txt"
  diff "$work/expected.txt" "$work/exe.log.txt" || fail "vantrel.exe --discover printed other lines"
  [[ $rc == 1 ]] || fail "vantrel.exe --discover ended with $rc, not 1"
  grep -q 'DnsServiceBrowse' "$work/exe.err.txt" || fail "no word on standard error that DNS-SD is missing"
  # An expected name, quoted in the verdict; no time at all: the scan has
  # just started, so nothing is listed yet.
  rc=0
  in_view timeout 600 "$wine_run" "$exe" --discover --seconds 0 --expect-name 'Lab "NAS"' >"$work/exe.log" 2>/dev/null ||
    rc=$?
  tr -d '\r' <"$work/exe.log" >"$work/exe.log.txt"
  cat "$work/exe.log.txt"
  [[ $(tail -n1 "$work/exe.log.txt") == 'FAILED: no Vantrel host named "Lab \"NAS\"" found' ]] ||
    fail "the verdict does not name the expected host"
  [[ $rc == 1 ]] || fail "vantrel.exe --discover --seconds 0 ended with $rc, not 1"
  ;;
tailnet)
  peer=$linux/testing/https-peer/tailnet-peer
  [[ -x $peer ]] || { echo "SKIP: no Linux test build at $linux (make test builds it)"; exit 77; }
  rc=0
  "$peer" "$wine_run" "$exe" --gtest_filter='TailnetPeer.*' >"$work/tests.raw" 2>&1 || rc=$?
  tr -d '\r' <"$work/tests.raw" >"$work/tests.log"
  cat "$work/tests.log"
  [[ $rc == 77 ]] && exit 77
  grep -q '^tailnet-peer: FAILED' "$work/tests.log" &&
    fail "a server whose certificate the client must refuse received a request"
  [[ $rc == 0 ]] || fail "the Tailscale client's tests failed ($rc)"
  grep -q '^\[  SKIPPED \]' "$work/tests.log" && fail "tests were skipped under tailnet-peer"
  grep -q '^\[       OK \] TailnetPeer\.' "$work/tests.log" || fail "no test ran"
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $case"
