#!/usr/bin/env bash
# Photographs the main window on a virtual X display.
#
#   scripts/screenshot.sh [PROGRAM] [OUTPUT]
#
# PROGRAM is a built binary that shows the main window (default
# build/qm5-demo; build/qm5-window-preview shows it idle without a unit).
# OUTPUT defaults to docs/screenshot-idle.png. Builds nothing itself.
# Needs xvfb, xdotool, imagemagick and dbus (scripts/setup.sh installs them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-$root/build/qm5-demo}
output=${2:-$root/docs/screenshot-idle.png}

if [ "${QM5_SCREENSHOT_INNER:-}" != 1 ]; then
    [ -x "$program" ] || { echo "screenshot: no program at $program (build it first)" >&2; exit 1; }
    mkdir -p "$(dirname "$output")"
    program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
    output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
    # A private display and a private session bus, both gone afterwards.
    exec env QM5_SCREENSHOT_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" \
        dbus-run-session -- bash "${BASH_SOURCE[0]}" "$program" "$output"
fi

# Inside: a display of our own; the program is ours to start and to end.
export QT_QPA_PLATFORM=xcb
"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^QM5 Demo$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; exit 1; }
    sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: no window titled \"QM5 Demo\"" >&2; exit 1; }

# Let it paint, then cut the window out of the whole screen.
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "screenshot: window at ${X},${Y}, ${WIDTH}x${HEIGHT}" >&2
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "screenshot: wrote $output" >&2
