#!/usr/bin/env bash
# Tests the Windows installer under Wine, headless, in a fresh prefix:
#
#   scripts/package-windows-test.sh [WINDOWS_BUILD] [LINUX_BUILD]
#
# The setting (prefix, display, the simulator as COM3, clean-up) is the one
# of the Windows tests (scripts/test-windows.sh), in its own run folder
# WINDOWS_BUILD/wine-package. The steps, each with the exit code it must give:
#   1. silent install (0); installed_test.exe checks the entry, files and
#      shortcut, runs the installed qm5ctl.exe and program through a
#      connection check,
#      sees the uninstaller refuse while it runs (2), and quits it (0);
#      over that installation the setup is refused while signs of a running
#      QM5 Demo are up (its window, its mutex, one this user may not open)
#      and not for another program's window of the same title, and refused
#      with nothing changed when the entry of all users may not be written;
#      the uninstaller removes nothing while any of its files is in use
#   2. an install into a folder that cannot be made or written is refused (2)
#   3. an install while the Start-menu folder cannot be used completes
#      without the shortcut (0)
#   4. an upgrade with the Start-menu folder missing makes it again and
#      keeps one uninstall entry (0)
#   5. the entry's silent uninstall leaves no file, shortcut or key (0)
set -euo pipefail

if [ "${QM5_PACKAGE_TEST_INNER:-}" != 1 ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  QM5_PACKAGE_TEST_INNER=1 QM5_WINE_RUN=wine-package QM5_WINE_SCRIPT="$here/package-windows-test.sh" \
    exec bash "$here/test-windows.sh" "${1:-build-win}" "${2:-build}"
fi

# Inside test-windows.sh: $win, $run, $WINEPREFIX and COM3 are ready.
version=$(sed -n 's/^project(qm5demo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
setup="$win/qm5-demo-$version-setup.exe"
driver="$win/tests/installed_test.exe"
drive_c="$WINEPREFIX/drive_c"
folder="$drive_c/Program Files/QM5 Demo"
programs="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QM5 Demo'
log="$run/steps.log"
[ -f "$setup" ] || { echo "package-windows-test: no $setup (make package-windows)" >&2; exit 1; }

# Runs a Windows program and checks its exit code; shows the log if it differs.
expect() {
  local want=$1 what=$2 got=0
  shift 2
  echo "== $what: $*" >>"$log"
  "$@" >>"$log" 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    cat "$log"
    echo "package-windows-test: $what: exit code $got, expected $want" >&2
    exit 1
  fi
  echo "package-windows-test: $what"
}
check() {
  local what=$1
  shift
  "$@" || { cat "$log"; echo "package-windows-test: $what: failed" >&2; exit 1; }
}

expect 0 "silent install" wine "$setup" /S
expect 0 "installed program, entry and refused uninstall" wine "$driver" --gtest_filter='Installed.*'
QM5_SETUP=$(winepath -w "$setup" 2>/dev/null)
export QM5_SETUP
expect 0 "refused while QM5 Demo runs or without rights, nothing removed while a file is in use" \
  wine "$driver" --gtest_filter='Setup.*:Uninstall.*'

# Folders that cannot be used (no space in them: wine would quote the
# argument, and the installer takes /D= only unquoted): one with a file on
# its way, and one on a drive where nobody may write (R: is /proc; root may
# write anywhere else).
touch "$drive_c/not-a-folder"
expect 2 "install into a folder behind a file is refused" \
  wine "$setup" /S '/D=C:\not-a-folder\QM5Demo'
ln -sfn /proc "$WINEPREFIX/dosdevices/r:"
expect 2 "install into a folder without write rights is refused" wine "$setup" /S '/D=R:\QM5Demo'
rm "$WINEPREFIX/dosdevices/r:"

rm -rf "$programs"
touch "$programs"
expect 0 "install with an unusable Start-menu folder completes" wine "$setup" /S
check "program in place" test -f "$folder/qm5-demo.exe"
check "entry in place" wine reg query "$key" /v DisplayVersion >>"$log" 2>&1

rm -f "$programs"
expect 0 "upgrade with the Start-menu folder missing" wine "$setup" /S
expect 0 "one entry, files and shortcut after the upgrade" \
  wine "$driver" --gtest_filter='Installed.EntryFilesAndShortcutAreInPlaceOnce'

expect 0 "silent uninstall" wine "$driver" --gtest_filter='Removed.*'
check "no folder left" test ! -e "$folder"
check "no shortcut left" test ! -e "$programs/QM5 Demo.lnk"
echo "package-windows-test: passed"
