#!/usr/bin/env bash
# Runs the Windows tests under Wine, headless, and prints "N passed, M failed".
#
#   scripts/test-windows.sh [WINDOWS_BUILD] [LINUX_BUILD]
#   QM5_WINE_COMMAND="build-win/bench/measure_bench.exe --seconds 60" scripts/test-windows.sh
#     runs that instead of the tests, in the same setting
#   QM5_SIM_ARGS="--delay 35" ... the simulator started with these arguments
#     (a unit that answers late)
#   QM5_WINE_SCRIPT=scripts/package-windows-test-steps.sh QM5_WINE_RUN=wine-package scripts/test-windows.sh
#     runs the steps of that bash file instead, in the same setting, in its
#     own run folder WINDOWS_BUILD/QM5_WINE_RUN
#
# Everything of a run lives in WINDOWS_BUILD/wine-run: a fresh Wine prefix
# (copied from a template made once per build folder with `wineboot -i`),
# its own Xvfb display, and the unit simulator from the Linux build
# (qm5sim) on a pseudo-terminal that the prefix maps as COM3. Nothing is
# left running afterwards: the simulator and Xvfb are stopped and the
# prefix's wineserver is killed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-build-win}" && pwd)
linux=$(cd "${2:-build}" && pwd)

run="$win/${QM5_WINE_RUN:-wine-run}"
template="$win/wine-template"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

# The prefix's settings: metric-compatible IPA fonts for the Japanese faces
# the window asks for, and no window manager integration (without a window
# manager Wine would stall about 2 s whenever it hides a window).
write_settings() {
  cat <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"ＭＳ Ｐゴシック"="IPAPGothic"
"ＭＳ ゴシック"="IPAGothic"
"MS PGothic"="IPAPGothic"
"MS Gothic"="IPAGothic"
"MS UI Gothic"="IPAPGothic"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
}

if [ ! -f "$template/.ready" ]; then
  rm -rf "$template"
  WINEPREFIX="$template" wineboot -i >/dev/null 2>&1
  write_settings | iconv -f UTF-8 -t UTF-16 > "$win/wine-settings.reg"
  WINEPREFIX="$template" wine regedit "$win/wine-settings.reg" >/dev/null 2>&1
  WINEPREFIX="$template" wineserver -w
  touch "$template/.ready"
fi

rm -rf "$run"
mkdir -p "$run"
cp -a "$template" "$run/prefix"
export WINEPREFIX="$run/prefix"

sim_pid=""
xvfb_pid=""
ser2net_pid=""
cleanup() {
  WINEPREFIX="$run/prefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$ser2net_pid" ] && kill "$ser2net_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and tells it.
exec 3> "$run/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$run/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$run/display")"

# The Wine session maps the machine's serial ports when it starts and may
# replace a link made before: start it first, link COM3 after.
wineserver -p >"$run/wineserver.log" 2>&1
wine cmd /c exit >/dev/null 2>&1

# The simulator on a pseudo-terminal (its port map link tells which one),
# linked as COM3 of the prefix. Its log, with every command it answered, is
# there for the tests that count what the unit saw (QM5_SIM_LOG). Arguments
# go to the simulator.
export XDG_CONFIG_HOME="$run/config"
start_simulator() {
  local link="$XDG_CONFIG_HOME/qm5-demo/ports/com3"
  rm -f "$link"
  "$linux/qm5sim" --com 3 --verbose "$@" 2>>"$run/qm5sim.log" &
  sim_pid=$!
  for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.1; done
  local pty
  pty=$(readlink "$link")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com3"
  [ "$(readlink "$WINEPREFIX/dosdevices/com3")" = "$pty" ] || { echo "test-windows: COM3 link lost" >&2; exit 1; }
}
# shellcheck disable=SC2086
start_simulator ${QM5_SIM_ARGS:-}
QM5_SIM_LOG="$(winepath -w "$run/qm5sim.log" 2>/dev/null)"
export QM5_SIM_LOG

# ser2net (when installed) in front of the same pseudo-terminal, on the
# loopback address and a free port, for qm5ctl.exe on an rfc2217:// address
# (QM5_RFC2217_ADDRESS). It opens the device only while a client is there.
start_ser2net() {
  local ser2net port
  ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
  [ -x "$ser2net" ] || return 0
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$run/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &qm5
    accepter: telnet(rfc2217),tcp,127.0.0.1,$port
    connector: serialdev,$(readlink "$XDG_CONFIG_HOME/qm5-demo/ports/com3"),115200n81,local
YAML
  "$ser2net" -n -u -c "$run/ser2net.yaml" -P "$run/ser2net.pid" >"$run/ser2net.log" 2>&1 &
  ser2net_pid=$!
  # Listening once a connection is accepted.
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { export QM5_RFC2217_ADDRESS="rfc2217://127.0.0.1:$port"; return 0; }
    kill -0 "$ser2net_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "test-windows: ser2net did not start; the rfc2217:// test is skipped" >&2
}
start_ser2net

# Something else to run in this setting instead of the tests (a benchmark,
# the installer's test).
if [ -n "${QM5_WINE_SCRIPT:-}" ]; then
  # shellcheck disable=SC1090
  source "$QM5_WINE_SCRIPT"
  exit $?
fi
if [ -n "${QM5_WINE_COMMAND:-}" ]; then
  # shellcheck disable=SC2086
  wine $QM5_WINE_COMMAND
  exit $?
fi

passed=0
failed=0
# qm5ctl_test checks local times in a known zone: Wine takes it from TZ.
run_test() {
  local test=$1 log="$run/$1.log" status p f
  if TZ=Europe/Berlin wine "$win/tests/$test.exe" >"$log" 2>&1; then
    status=passed
  else
    status=FAILED
  fi
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$status" = FAILED ]; then
    [ -z "$f" ] && failed=$((failed + 1))
    cat "$log"
  fi
  echo "test-windows: $test $status"
}
for test in exchange_fuzz_test timer_test window_fuzz_test wait_states_test driver_com_test program_test \
            window_test device_control_test chart_test qm5ctl_test qm5ctl_com_test network_port_test; do
  run_test "$test"
done
# The tests below run in the background and tell by a signal file when the
# script should stop (or start) something they use. Waits for that file up
# to 3 minutes (the test may first check, set and measure, slowly on a busy
# machine); false at once when the test (process $2) has ended instead.
wait_for_file() {
  for _ in $(seq 3600); do
    [ -e "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Counts the background test $1 (process $2, output in $3), which runs one test.
tally_background_test() {
  if wait "$2" && grep -q '^\[  PASSED  \] 1 test' "$3"; then
    passed=$((passed + 1))
    echo "test-windows: $1 passed"
  else
    failed=$((failed + 1))
    cat "$3"
    echo "test-windows: $1 FAILED"
  fi
}
stop_simulator() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

# COM7 of the window led by the port map to ser2net: the test creates the
# signal file while measuring, then ser2net is stopped (nothing after this
# uses it).
if [ -n "${QM5_RFC2217_ADDRESS:-}" ]; then
  signal="$run/stop-server"
  log="$run/port_map_program_test.log"
  QM5_SERVER_STOP_SIGNAL="$(winepath -w "$signal" 2>/dev/null)" WINEDEBUG=-all \
    wine "$win/tests/port_map_program_test.exe" >"$log" 2>&1 &
  port_map_test=$!
  wait_for_file "$signal" "$port_map_test" || true
  kill "$ser2net_pid" 2>/dev/null || true
  wait "$ser2net_pid" 2>/dev/null || true
  ser2net_pid=""
  tally_background_test port_map_program_test "$port_map_test" "$log"
fi

# The unit goes away while the driver waits: the test creates the signal
# file once its read waits, then the simulator is stopped.
signal="$run/hangup-waits"
log="$run/hangup_test.log"
QM5_HANGUP_SIGNAL="$(winepath -w "$signal" 2>/dev/null)" WINEDEBUG=-all \
  wine "$win/tests/driver_com_test.exe" --gtest_filter='DriverComHangUp.*' >"$log" 2>&1 &
hangup_test=$!
wait_for_file "$signal" "$hangup_test" || true
stop_simulator
tally_background_test hangup_test "$hangup_test" "$log"

# The unit goes away during a log and comes back as COM3: the test creates
# the -stop file once the log runs, then the -start file once the file shows
# the gap; the simulator is stopped and started (and linked anew) on cue.
start_simulator
restart="$run/restart"
log="$run/reconnect_test.log"
QM5_RESTART_SIGNAL="$(winepath -w "$restart" 2>/dev/null)" WINEDEBUG=-all \
  wine "$win/tests/qm5ctl_com_test.exe" --gtest_filter='Qm5ctlComReconnect.*' >"$log" 2>&1 &
reconnect_test=$!
if wait_for_file "$restart-stop" "$reconnect_test"; then
  stop_simulator
  wait_for_file "$restart-start" "$reconnect_test" && start_simulator
fi
tally_background_test reconnect_test "$reconnect_test" "$log"

# The system's own loops while a tick waits for a unit that answers 30 ms
# late, as one behind a USB adapter or a network port may.
stop_simulator
start_simulator --delay 30
run_test modal_loop_test

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
