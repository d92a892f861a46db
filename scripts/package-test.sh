#!/usr/bin/env bash
# Installs the Debian package on this machine and checks the installed
# program: it starts, shows its window and exits 0 when its quit button is
# clicked. Needs root (or sudo) for apt-get.
set -euo pipefail
deb=$(realpath "$1")
sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$deb" >/dev/null
for f in /usr/bin/qm5-demo /usr/bin/qm5sim /usr/bin/qm5ctl /usr/share/applications/qm5-demo.desktop \
         /usr/share/icons/hicolor/scalable/apps/qm5-demo.svg; do
  [ -e "$f" ] || { echo "package-test: $f is missing" >&2; exit 1; }
done
dpkg-query -W -f='${Depends}\n' qm5-demo | grep -q fonts-ipafont-gothic \
  || { echo "package-test: the package does not depend on the fonts" >&2; exit 1; }
/usr/bin/qm5sim --help >/dev/null
/usr/bin/qm5ctl --help >/dev/null
# Looked for in the package, not on the disk: minimal images exclude man pages from installs.
for page in qm5ctl qm5-demo; do
  dpkg-deb -c "$deb" | grep "/usr/share/man/man1/$page\\.1\\.gz\$" >/dev/null \
    || { echo "package-test: the package lacks the $page man page" >&2; exit 1; }
done

if [ "${QM5_PACKAGE_TEST_INNER:-}" != 1 ]; then
  exec env QM5_PACKAGE_TEST_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" \
    dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi

export QT_QPA_PLATFORM=xcb
runtime=$(mktemp -d); chmod 700 "$runtime"; export XDG_RUNTIME_DIR=$runtime
/usr/bin/qm5-demo &
pid=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^QM5 Demo$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { kill "$pid"; echo "package-test: no window" >&2; exit 1; }
sleep 0.5
xdotool mousemove --window "$window" 569 276 click 1   # 終了
status=0
wait "$pid" || status=$?
rm -rf "$runtime"
[ "$status" -eq 0 ] || { echo "package-test: exit code $status after quit" >&2; exit 1; }
echo "package-test: installed, started, quit with exit code 0"
