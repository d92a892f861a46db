#!/usr/bin/env bash
# Photographs the main window on a virtual X display.
#
#   scripts/screenshot.sh [PROGRAM] [OUTPUT] [measuring]
#
# PROGRAM is a built binary that shows the main window (default
# build/qm5-demo; build/qm5-window-preview shows it idle without a unit).
# OUTPUT defaults to docs/screenshot-idle.png. Builds nothing itself.
# With "measuring", the simulator (qm5sim beside PROGRAM) plays the unit as
# COM3, and the script clicks the connection check, peak hold and start.
# With "trend", it does the same, lets the readings come for a while, opens
# the trend window with Ctrl+T and photographs that window.
# Needs xvfb, xdotool, imagemagick and dbus (scripts/setup.sh installs them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-$root/build/qm5-demo}
output=${2:-$root/docs/screenshot-idle.png}
scene=${3:-idle}

if [ "${QM5_SCREENSHOT_INNER:-}" != 1 ]; then
    [ -x "$program" ] || { echo "screenshot: no program at $program (build it first)" >&2; exit 1; }
    mkdir -p "$(dirname "$output")"
    program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
    output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
    # A private display and a private session bus, both gone afterwards.
    exec env QM5_SCREENSHOT_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" \
        dbus-run-session -- bash "${BASH_SOURCE[0]}" "$program" "$output" "$scene"
fi

# Inside: a display of our own; the program is ours to start and to end.
export QT_QPA_PLATFORM=xcb
sim=
if [ "$scene" != idle ]; then
    # A port map of this run only, with the simulator as COM3.
    export XDG_CONFIG_HOME=$(mktemp -d)
    "$(dirname "$program")/qm5sim" --com 3 --quiet &
    sim=$!
    for _ in $(seq 50); do [ -e "$XDG_CONFIG_HOME/qm5-demo/ports/com3" ] && break; sleep 0.1; done
fi
"$program" &
pid=$!
trap 'kill "$pid" $sim 2>/dev/null || true; wait 2>/dev/null || true; [ -z "$sim" ] || rm -rf "$XDG_CONFIG_HOME"' EXIT

window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^QM5 Demo$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; exit 1; }
    sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: no window titled \"QM5 Demo\"" >&2; exit 1; }

# Clicks at the controls' designed centres, relative to the window.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep "${3:-0.5}"; }
if [ "$scene" != idle ]; then
    click 569 100 1   # 接続確認
    click 297 252     # ピークホールド 開始
    click 569 132 3   # 計測開始
fi

if [ "$scene" = trend ]; then
    # A stretch of readings, with a mark of zero shift in it.
    sleep 12
    click 85 156 8    # シフトON
    xdotool windowactivate --sync "$window" key --window "$window" ctrl+t 2>/dev/null ||
        xdotool key --window "$window" ctrl+t
    trend=
    for _ in $(seq 100); do
        trend=$(xdotool search --onlyvisible --name '^トレンド$' 2>/dev/null | head -n1 || true)
        [ -n "$trend" ] && break
        sleep 0.1
    done
    [ -n "$trend" ] || { echo "screenshot: no window titled \"トレンド\" after Ctrl+T" >&2; exit 1; }
    window=$trend
fi

# Let it paint, then cut the window out of the whole screen.
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "screenshot: window at ${X},${Y}, ${WIDTH}x${HEIGHT}" >&2
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "screenshot: wrote $output" >&2
