#!/usr/bin/env bash
# Photographs the Windows program under Wine on a virtual X display, idle
# and measuring with peak hold against the simulator (as COM3), at 100 %
# and at 150 % scaling (Wine's LogPixels 96 and 144):
#
#   scripts/screenshot-windows.sh [WINDOWS_BUILD] [LINUX_BUILD]
#
# Writes WINDOWS_BUILD/screenshots/screenshot-windows-{idle,measuring,trend}-{100,150}.png
# and copies the measuring and trend ones at 100 % to docs/screenshot-windows-{measuring,trend}.png.
# Builds nothing itself: needs WINDOWS_BUILD/qm5-demo.exe and
# WINDOWS_BUILD/tests/screenshot_scene.exe (make windows) and
# LINUX_BUILD/qm5sim. The setting (prefix, display, simulator, clean-up) is
# the one of the Windows tests (scripts/test-windows.sh).
set -euo pipefail

if [ "${QM5_SCREENSHOT_INNER:-}" != 1 ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  QM5_SCREENSHOT_INNER=1 QM5_WINE_RUN=wine-screenshot QM5_WINE_SCRIPT="$here/screenshot-windows.sh" \
    exec bash "$here/test-windows.sh" "${1:-build-win}" "${2:-build}"
fi

# Inside test-windows.sh: $root, $win, $run, $WINEPREFIX and COM3 are ready.
out="$win/screenshots"
mkdir -p "$out"
scene_exe="$win/tests/screenshot_scene.exe"
for f in "$win/qm5-demo.exe" "$scene_exe"; do
  [ -f "$f" ] || { echo "screenshot-windows: no $f (make windows)" >&2; exit 1; }
done

for scale in 100 150; do
  dpi=$((96 * scale / 100))
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' \
    /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  for scene in idle measuring trend; do
    file="$out/screenshot-windows-$scene-$scale.png"
    title='QM5 Demo'
    args=()
    if [ "$scene" = trend ]; then title='トレンド'; args=(--trend); fi
    wine "$win/qm5-demo.exe" "${args[@]}" >/dev/null 2>&1 &
    pid=$!
    wine "$scene_exe" "$scene" || { echo "screenshot-windows: the $scene scene did not come" >&2; exit 1; }
    window=$(xdotool search --onlyvisible --name "^$title\$" | head -n1)
    # The last reading has been painted once the scene is set; give the
    # screen one more tick of the display's own.
    sleep 0.3
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$file"
    echo "screenshot-windows: $file (${WIDTH}x${HEIGHT})"
    wine "$scene_exe" quit
    wait "$pid" || { echo "screenshot-windows: the program did not end with 0" >&2; exit 1; }
  done
done
cp "$out/screenshot-windows-measuring-100.png" "$root/docs/screenshot-windows-measuring.png"
cp "$out/screenshot-windows-trend-100.png" "$root/docs/screenshot-windows-trend.png"
echo "screenshot-windows: docs/screenshot-windows-measuring.png, docs/screenshot-windows-trend.png"
