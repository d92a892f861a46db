#!/usr/bin/env bash
# Starts the unit simulator as COM3 (the window's default port) and the
# program; stops the simulator when the window closes.
set -uo pipefail
build=${1:-build}
"$build/qm5sim" --com 3 --quiet &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null' EXIT INT TERM
# Wait for the simulator's COM3 link before the program looks for it.
link="${XDG_CONFIG_HOME:-$HOME/.config}/qm5-demo/ports/com3"
for _ in $(seq 50); do
  [ -e "$link" ] && break
  kill -0 "$sim" 2>/dev/null || { echo "demo: the simulator did not start" >&2; exit 1; }
  sleep 0.1
done
"$build/qm5-demo"
