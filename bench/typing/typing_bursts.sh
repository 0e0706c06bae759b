#!/usr/bin/env bash
# Keys typed at full speed, as tools type them (xdotool with no delay), into
# the real program on a desktop like a user's: Xvfb 1920x1080 with openbox and
# the US layout, software OpenGL. What arrives is read where it lands:
#   bursts    random 200-key bursts (text with capitals, digits, punctuation
#             and doubled characters, BackSpaces, Returns) typed into a VNC
#             session (vantrel vnc://...) with an xterm in raw mode on Xvnc;
#             the bytes the xterm got against the bytes the keys mean
#   password  "Tr3e!pwd" typed the same way
#   editor    the library's "Add Computer" editor: "Office PC", Tab,
#             "10.0.0.99", two BackSpaces, "42", Save; the stored computer
#             (computers.json in the data folder) against "Office PC" and
#             "10.0.0.42"
#   latency   key to picture: an XTest key on the program's display until the
#             window shows its echo (key_to_picture.c beside this script)
#   held      the same editor, with "a" held down for 1.5 s in the Name
#             field, Tab, "10.0.0.1": the name must be "a" repeated (at least
#             10 times: the display repeats a held key after 660 ms, 25 a
#             second)
#   held-vnc  "abc", then "x" held down for 1.5 s in the VNC session: the
#             remote xterm must get "abc" and then only "x", at least 10 of
#             them (the display repeats a held key after 660 ms, 25 a
#             second: about 22); the count of x is reported
#   parens    random 200-character texts with parentheses, typed the way
#             plain Xlib scripts type (each key found by XKeysymToKeycode:
#             "(" and ")" are the keypad's parenthesis keys, no Shift), every
#             key of a text in one XTest flush (testing/gui/xtest_type.py)
#   offlayout texts with characters off the layout, typed by `xdotool type`
#             (which binds a spare key code to each such character for the
#             moment): "café naïve 5€ Ωmega" on a US layout, "hôtel être à
#             côté" on a French one, "canción más señor" on a Spanish one
#             (--xdelay sets xdotool's delay, default its own 12 ms)
#   dead      dead keys on a German layout (´ e, ^ a, ` u: "éâù") and on a
#             French one (^ e, ¨ i, ^ o: "êïô"), the server's layout the same
#   direct    the bursts typed straight into the xterm on Xvnc (no program in
#             between): the typing and the reading alone must be exact
#
# Runs inside scripts/netns-run only (the program may reach nothing but
# loopback). Needs Xvfb, Xvnc (TigerVNC), openbox, xterm, xdotool, python3,
# gcc with libX11 and libXtst headers (apt-get install xterm libxtst-dev).
#   scripts/netns-run bash bench/typing/typing_bursts.sh PROGRAM [options]
#     PROGRAM      the vantrel binary, or scripts/vantrel-wine for the Windows
#                  build (editor only; its data folder is in Wine's prefix),
#                  or "tigervnc" for TigerVNC's viewer in its place (the
#                  modes that type into the VNC session)
#     --mode M     bursts (default), password, editor, held, latency,
#                  held-vnc, parens, offlayout, dead, direct
#     --xdelay MS  offlayout: xdotool type's --delay (default: its own)
#     --runs N     runs (all but latency; default 10)
#     --busy N     N busy loops on the machine while measuring (default 0)
#     --seed S     the first burst's seed (default: from the clock); run i
#                  uses S+i-1, so one burst is typed again with --seed S+i-1
#     --keys N     latency: measured keys (default 30)
#     --out DIR    where the logs and files go (default: a fresh folder)
# Every run has a "run N:" line, the load averages are taken at the start and
# at the end, and a "summary:" line closes (all of it also in DIR/summary.txt,
# each run's files in DIR/run-N).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Nothing started here keeps a file the caller has open (a lock held around a
# series, a pipe the caller waits on): Wine's services outlive the program.
for fd in 3 4 5 6 7 8 9; do eval "exec $fd>&-" 2>/dev/null; done
[[ "${VT_IN_NETNS:-}" == "1" ]] || { echo "typing_bursts: run me inside scripts/netns-run" >&2; exit 2; }
[[ $# -ge 1 ]] || { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
program=$1
shift
mode=bursts runs=10 busy=0 seed=$(( $(date +%s) % 100000 )) keys=30 out="" xdelay=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --mode) mode=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --xdelay) xdelay=$2; shift 2 ;;
    *) echo "typing_bursts: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n $out ]] || out=$(mktemp -d /tmp/typing-bursts-XXXXXX)
mkdir -p "$out"
tigervnc=0
if [[ $program == tigervnc ]]; then tigervnc=1; program=$(command -v xtigervncviewer); fi
program=$(realpath "$program")
wine=0
[[ $(basename "$program") == vantrel-wine ]] && wine=1
export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe

pids=()
busy_pids=()
cleanup() {
  for p in "${busy_pids[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

say() { echo "$*" | tee -a "$out/summary.txt"; }

# An X server started with -displayfd; `display` is its display once it
# listens.
start_x() {  # name, command...
  local name=$1
  shift
  "$@" -displayfd 5 5>"$out/$name.display" >"$out/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    [[ -s $out/$name.display ]] && break
    sleep 0.1
  done
  [[ -s $out/$name.display ]] || { echo "typing_bursts: $name did not start" >&2; exit 1; }
  display=:$(head -1 "$out/$name.display")
}

# The user's desktop: the program's display.
start_x xvfb Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset
A=$display
DISPLAY=$A openbox --sm-disable >"$out/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  DISPLAY=$A xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
DISPLAY=$A setxkbmap -layout us

# The remote computer: Xvnc with an xterm, no window manager, the xterm
# focused. `got` collects what the xterm sends (raw mode, no echo), or the
# xterm echoes (latency).
port=5907
start_x xvnc Xvnc -SecurityTypes None -interface 127.0.0.1 -rfbport $port -geometry 1024x768 -depth 24 -nolisten tcp
B=$display
got=$out/got.bin
: >"$got"
if [[ $mode == latency ]]; then
  xterm_cmd='cat'
else
  xterm_cmd="stty raw -echo; exec cat >> '$got'"
fi
DISPLAY=$B xterm -u8 -geometry 80x24+0+0 -fa Monospace -fs 14 -e sh -c "$xterm_cmd" >"$out/xterm.log" 2>&1 &
pids+=($!)
xterm_win=$(DISPLAY=$B timeout 30 xdotool search --sync --onlyvisible --class xterm | head -1)
[[ -n $xterm_win ]] || { echo "typing_bursts: no xterm" >&2; exit 1; }
DISPLAY=$B xdotool windowfocus --sync "$xterm_win"
sleep 0.5

helper=$out/key_to_picture
gcc -O2 -o "$helper" "$here/key_to_picture.c" -lX11 -lXtst || exit 1

# The program's window, focused.
win="" ww=0 wh=0 wine_work=
start_program() {  # args...
  data=$(mktemp -d "$out/data-XXXX")
  if [[ $wine -eq 1 ]]; then
    # A process group of its own: Wine's processes end with it.
    DISPLAY=$A setsid "$program" "$@" >"$out/program.log" 2>&1 &
  elif [[ $tigervnc -eq 1 ]]; then
    DISPLAY=$A "$program" -SecurityTypes None -FullScreen=0 -geometry 1280x900+0+0 "127.0.0.1::$port" \
      >"$out/program.log" 2>&1 &
  else
    DISPLAY=$A APPDATA=$data "$program" "$@" >"$out/program.log" 2>&1 &
  fi
  prog_pid=$!
  win=""
  for _ in $(seq 240); do
    if [[ $tigervnc -eq 1 ]]; then
      win=$(DISPLAY=$A xdotool search --onlyvisible --name TigerVNC 2>/dev/null | head -1)
    else
      win=$(DISPLAY=$A xdotool search --onlyvisible --name Vantrel 2>/dev/null | head -1)
    fi
    [[ -n $win ]] && break
    sleep 0.5
  done
  [[ -n $win ]] || { echo "typing_bursts: no window" >&2; return 1; }
  if [[ $wine -eq 1 ]]; then
    # The data folder is in the run's fresh Wine prefix.
    local p prefix=""
    for p in $(pgrep -g "$prog_pid"); do
      prefix=$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
      [[ -n $prefix ]] && break
    done
    data=$(echo "$prefix"/drive_c/users/*/AppData/Roaming)
    wine_work=$(dirname "$prefix")
  fi
  eval "$(DISPLAY=$A xdotool getwindowgeometry --shell "$win")"
  ww=$WIDTH wh=$HEIGHT
  DISPLAY=$A xdotool windowactivate --sync "$win" 2>/dev/null || DISPLAY=$A xdotool windowfocus --sync "$win"
}
stop_program() {
  if [[ $wine -eq 1 ]]; then
    # The program, Wine's processes and the run's wineserver; the run's
    # script then removes its prefix.
    kill -- "-$prog_pid" 2>/dev/null
    sleep 1
    pkill -KILL -g "$prog_pid" 2>/dev/null
    wait "$prog_pid" 2>/dev/null
    # Wine's services (services.exe, winedevice.exe, rpcss.exe...) each
    # have a process group of their own: found by the run's prefix.
    if [[ -n $wine_work ]]; then
      local q
      for q in /proc/[0-9]*; do
        tr '\0' '\n' 2>/dev/null <"$q/environ" | grep -qx "WINEPREFIX=$wine_work/prefix" && kill -9 "${q#/proc/}" 2>/dev/null
      done
      [[ -d $wine_work/prefix ]] && rm -rf "$wine_work"
    fi
    return
  fi
  kill "$prog_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$prog_pid" 2>/dev/null
  wait "$prog_pid" 2>/dev/null
}
# A place given in the window's points (1280 wide at 96 DPI) as pixels.
px() { echo $(( $1 * ww / 1280 )); }
click_at() { DISPLAY=$A xdotool mousemove --window "$win" "$(px "$1")" "$(px "$2")" click 1; }
# The colour (RRGGBB) of a window pixel.
pixel() {
  DISPLAY=$A import -window root -crop "1x1+$(( X + $1 ))+$(( Y + $2 ))" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | head -1
}
wait_pixel() {  # x y colour [differs]
  for _ in $(seq 240); do
    local c
    c=$(pixel "$1" "$2")
    if [[ -n $c ]]; then
      if [[ ${4:-} == differs ]]; then [[ ${c^^} != "${3^^}" ]] && return 0
      else [[ ${c^^} == "${3^^}" ]] && return 0; fi
    fi
    sleep 0.5
  done
  return 1
}

# A VNC session showing the xterm: the window has a large white area (the
# xterm) that stays the same for two seconds; then a click in its lower half
# (clear of the line the text goes to) gives the session the keys.
open_session() {
  start_program "vnc://127.0.0.1:$port" --lang en || return 1
  local last="" same=0 box
  for _ in $(seq 240); do
    box=$(DISPLAY=$A "$helper" white "$win")
    read -r bx by bw bh count <<<"$box"
    if [[ $count -gt 20000 && $box == "$last" ]]; then
      same=$(( same + 1 ))
      [[ $same -ge 4 ]] && break
    else
      same=0
    fi
    last=$box
    sleep 0.5
  done
  [[ $same -ge 4 ]] || { echo "typing_bursts: the session never showed the xterm" >&2; return 1; }
  DISPLAY=$A xdotool mousemove --window "$win" $(( bx + bw / 2 )) $(( by + bh * 3 / 4 )) click 1
  sleep 1
}

# Waits until `got` has not grown for 2 s (20 s at most).
wait_quiet() {
  local size last=-1 still=0
  for _ in $(seq 100); do
    size=$(stat -c %s "$got")
    if [[ $size == "$last" ]]; then
      still=$(( still + 1 ))
      [[ $still -ge 10 ]] && return 0
    else
      still=0
    fi
    last=$size
    sleep 0.2
  done
}

# One burst: its xdotool script (one process, no pause between the chunks)
# and the bytes it means in raw mode (Return: CR, BackSpace: DEL).
make_burst() {  # seed, dir
  python3 - "$1" "$2" <<'PY'
import random, sys
seed, d = int(sys.argv[1]), sys.argv[2]
r = random.Random(seed)
lower = "abcdefghijklmnopqrstuvwxyz"
upper = lower.upper()
digits = "0123456789"
punct = "!#%&()*+,-./:;<=>?@[]^_{|}~"  # no quotes, backslash, backtick or $ (xdotool scripts)
def char():
    x = r.random()
    if x < 0.45: return r.choice(lower)
    if x < 0.65: return r.choice(upper)
    if x < 0.77: return r.choice(digits)
    if x < 0.92: return r.choice(punct)
    return " "
left, lines, expected = 200, [], b""
while left > 0:
    kind = r.random()
    if kind < 0.7:
        n, text = min(left, r.randint(1, 12)), ""
        while len(text) < n:
            c = char()
            if r.random() < 0.25 and len(text) + 2 <= n and c != " ":
                text += c + c  # doubled: "ll", "SS", "!!", "00"
            else:
                text += c
        if text[0] == "-":  # would be taken for an option
            text = "a" + text[1:]
        lines.append('type --delay 0 "%s"' % text)
        expected += text.encode()
        left -= n
    elif kind < 0.9:
        n = min(left, r.randint(1, 3))
        lines.append("key --delay 0 " + " ".join(["BackSpace"] * n))
        expected += b"\x7f" * n
        left -= n
    else:
        lines.append("key --delay 0 Return")
        expected += b"\r"
        left -= 1
open(d + "/burst.xdo", "w").write("\n".join(lines) + "\n")
open(d + "/expected.bin", "wb").write(expected)
PY
}

# got against expected: "right" or "wrong", then how many typed keys did
# not arrive (lost), how many arrived with the wrong Shift state ("a" for
# "A", "3" for "#": wrong_case), how many arrived that were not typed
# (extra). The differences, byte by byte, go to the file `diff`.
compare() {  # expected, got, diff
  python3 - "$1" "$2" "$3" <<'PY'
import difflib, sys
e, g = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
shifted, plain = b'~!@#$%^&*()_+{}|:"<>?', b"`1234567890-=[]\\;',./"
def key(s):  # each character as the key that types it on the US layout
    return s.lower().translate(bytes.maketrans(shifted, plain))
m = difflib.SequenceMatcher(None, key(e), key(g), autojunk=False)
matched = wrong_case = 0
for a, b, n in m.get_matching_blocks():
    matched += n
    wrong_case += sum(1 for i in range(n) if e[a + i] != g[b + i])
lost, extra = len(e) - matched, len(g) - matched
print("%s lost=%d wrong_case=%d extra=%d (expected %d bytes, got %d)" % (
    "right" if e == g else "wrong", lost, wrong_case, extra, len(e), len(g)))
with open(sys.argv[3], "w") as out:
    for op, a1, a2, b1, b2 in difflib.SequenceMatcher(None, e, g, autojunk=False).get_opcodes():
        if op != "equal":
            out.write("%s expected[%d:%d]=%r got[%d:%d]=%r\n" % (op, a1, a2, e[a1:a2], b1, b2, g[b1:b2]))
PY
}

busy_start() {
  for _ in $(seq "$busy"); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
}

say "typing_bursts: mode $mode, program $program, runs $runs, busy loops $busy, seed $seed, display $A, Xvnc $B:$port"
say "load at start: $(uptime)"
busy_start

right=0
case $mode in
  bursts | password | direct)
    if [[ $mode != direct ]]; then open_session || exit 1; fi
    target=$A
    [[ $mode == direct ]] && target=$B
    for i in $(seq "$runs"); do
      d=$out/run-$i
      mkdir -p "$d"
      if [[ $mode == password ]]; then
        printf 'Tr3e!pwd' >"$d/expected.bin"
        what="password"
      else
        make_burst $(( seed + i - 1 )) "$d"
        what="seed $(( seed + i - 1 ))"
      fi
      : >"$got"
      if [[ $mode == password ]]; then
        DISPLAY=$target xdotool type --delay 0 'Tr3e!pwd'
      else
        DISPLAY=$target xdotool "$d/burst.xdo"
      fi
      wait_quiet
      cp "$got" "$d/got.bin"
      result=$(compare "$d/expected.bin" "$d/got.bin" "$d/diff.txt")
      [[ $result == right* ]] && right=$(( right + 1 ))
      [[ $mode == password ]] && result="$result got=$(python3 -c 'import sys; print(repr(open(sys.argv[1],"rb").read()))' "$d/got.bin")"
      say "run $i ($what): $result"
    done
    say "load at end: $(uptime)"
    say "summary: $mode $right of $runs right (busy loops $busy)"
    ;;
  held-vnc)
    open_session || exit 1
    counts=()
    for i in $(seq "$runs"); do
      : >"$got"
      DISPLAY=$A xdotool type --delay 50 abc
      DISPLAY=$A xdotool keydown x sleep 1.5 keyup x
      wait_quiet
      n=$(tr -cd x <"$got" | wc -c)
      counts+=("$n")
      result=wrong
      [[ $n -ge 10 && $(head -c 3 "$got") == abc && -z $(tail -c +4 "$got" | tr -d x) ]] && {
        result=right; right=$(( right + 1 )); }
      say "run $i: $result, $n x, got $(python3 -c 'import sys; print(repr(open(sys.argv[1],"rb").read()[:12]))' "$got")..."
    done
    say "load at end: $(uptime)"
    say "summary: held-vnc $right of $runs right, x counts ${counts[*]} (busy loops $busy)"
    ;;
  parens)
    open_session || exit 1
    for i in $(seq "$runs"); do
      d=$out/run-$i
      mkdir -p "$d"
      python3 - $(( seed + i - 1 )) "$d/expected.bin" <<'PY'
import random, sys
r = random.Random(int(sys.argv[1]))
alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789()()()(),.-+ "
text = "".join(r.choice(alphabet) for _ in range(200))
open(sys.argv[2], "wb").write(text.encode())
PY
      : >"$got"
      python3 "$here/../../testing/gui/xtest_type.py" --display "$A" "$(cat "$d/expected.bin")"
      wait_quiet
      cp "$got" "$d/got.bin"
      result=$(compare "$d/expected.bin" "$d/got.bin" "$d/diff.txt")
      [[ $result == right* ]] && right=$(( right + 1 ))
      say "run $i (seed $(( seed + i - 1 )), parentheses $(tr -cd '()' <"$d/expected.bin" | wc -c), got $(tr -cd '()' <"$d/got.bin" | wc -c)): $result"
    done
    say "load at end: $(uptime)"
    say "summary: parens $right of $runs right (busy loops $busy)"
    ;;
  offlayout | dead)
    open_session || exit 1
    if [[ $mode == offlayout ]]; then
      cases=("us|café naïve 5€ Ωmega" "fr|hôtel être à côté" "es|canción más señor")
    else
      cases=("de|dead_acute e dead_circumflex a shift+dead_grave u|éâù"
             "fr|dead_circumflex e shift+dead_diaeresis i dead_circumflex o|êïô")
    fi
    total=0
    for i in $(seq "$runs"); do
      for c in "${cases[@]}"; do
        IFS='|' read -r layout what text <<<"$c"
        [[ $mode == offlayout ]] && text=$what
        DISPLAY=$A setxkbmap -layout "$layout"
        [[ $mode == dead ]] && DISPLAY=$B setxkbmap -layout "$layout"
        sleep 1
        printf '%s' "$text" >"$out/expected.bin"
        : >"$got"
        if [[ $mode == offlayout ]]; then
          DISPLAY=$A xdotool type ${xdelay:+--delay "$xdelay"} "$text"
        else
          DISPLAY=$A xdotool key --delay 0 $what
        fi
        wait_quiet
        total=$(( total + 1 ))
        result=wrong
        cmp -s "$got" "$out/expected.bin" && { result=right; right=$(( right + 1 )); }
        say "run $i $layout: $result, expected \"$text\", got \"$(cat "$got")\""
      done
    done
    DISPLAY=$A setxkbmap -layout us
    say "load at end: $(uptime)"
    say "summary: $mode $right of $total right${xdelay:+ (xdotool --delay $xdelay)} (busy loops $busy)"
    ;;
  editor | held)
    for i in $(seq "$runs"); do
      start_program --lang en || exit 1
      # "Add Computer" at the right of the title row is white once drawn.
      wait_pixel "$(px 1196)" "$(px 33)" FFFFFF || { say "run $i: no library window"; stop_program; continue; }
      click_at 1196 40
      wait_pixel "$(px 820)" "$(px 267)" 000000 differs || { say "run $i: no editor"; stop_program; continue; }
      click_at 820 267  # the Name field
      sleep 0.5
      if [[ $mode == held ]]; then
        DISPLAY=$A xdotool keydown a sleep 1.5 keyup a; DISPLAY=$A xdotool key --delay 0 Tab
        DISPLAY=$A xdotool type --delay 0 10.0.0.1
      else
        DISPLAY=$A xdotool type --delay 0 'Office PC'; DISPLAY=$A xdotool key --delay 0 Tab
        DISPLAY=$A xdotool type --delay 0 10.0.0.99; DISPLAY=$A xdotool key --delay 0 BackSpace BackSpace
        DISPLAY=$A xdotool type --delay 0 42
      fi
      sleep 0.5
      DISPLAY=$A import -window "$win" "$out/editor-$i.png" 2>/dev/null
      click_at 557 578  # "Save"
      file=""
      for _ in $(seq 100); do
        file=$data/Vantrel/computers.json
        [[ -n $file && -s $file ]] && break
        sleep 0.2
      done
      sleep 0.5
      if [[ -n $file && -s $file ]]; then
        cp "$file" "$out/computers-$i.json"
        result=$(python3 - "$file" "$mode" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))["computers"]
name, host = (c[0].get("name"), c[0].get("host")) if c else (None, None)
if sys.argv[2] == "held":
    ok = bool(name) and len(name) >= 10 and set(name) == {"a"} and host == "10.0.0.1"
    print("%s name=%r (%d characters) address=%r" % ("right" if ok else "wrong", name, len(name or ""), host))
else:
    ok = name == "Office PC" and host == "10.0.0.42"
    print("%s name=%r address=%r" % ("right" if ok else "wrong", name, host))
PY
)
      else
        result="wrong: nothing stored"
      fi
      [[ $result == right* ]] && right=$(( right + 1 ))
      say "run $i: $result"
      stop_program
    done
    say "load at end: $(uptime)"
    say "summary: $mode $right of $runs right (busy loops $busy)"
    ;;
  latency)
    open_session || exit 1
    DISPLAY=$A KEY_TO_PICTURE_DUMP=$out "$helper" latency "$win" "$keys" 300 6 | tee "$out/latency.txt"
    say "load at end: $(uptime)"
    say "summary: latency $(grep -E '^(shown|median|p90|max)' "$out/latency.txt" | tr '\n' ' ') ms (busy loops $busy)"
    ;;
  *)
    echo "typing_bursts: unknown mode $mode" >&2
    exit 2
    ;;
esac
say "files: $out"
