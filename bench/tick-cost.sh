#!/usr/bin/env bash
# What a measuring tick costs, with peak hold, against the simulator.
#
#   bench/tick-cost.sh instructions [BUILD] [offscreen|xcb]
#                                             instructions per tick (callgrind),
#                                             the window's and the anchor's
#                                             (bench/AnchorQt.cpp); xcb runs on
#                                             Xvfb
#   bench/tick-cost.sh cpu [BUILD] [SECONDS]  CPU share over SECONDS (default
#                                             300) offscreen, on Xvfb, and on
#                                             Xvfb with the accessibility bus on
#
# Instructions: two runs under callgrind, 10 s and 30 s; their difference
# divided by the difference in ticks leaves out start-up and shutdown. The
# program's clock runs 4 times slower there, so that its 50 ms reply limits
# hold under valgrind. Instruction counts repeat whatever else the machine
# does; CPU shares do not, so run those on a quiet machine (or take them as
# ratios beside the anchor: build/bench/window_bench).
set -euo pipefail
mode=${1:?usage: bench/tick-cost.sh instructions|cpu [BUILD] [SECONDS|PLATFORM]}
build=$(cd "${2:-build}" && pwd)
seconds=${3:-300}
bench=$build/bench/measure_bench
sim=$build/qm5sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
instructions)
    platform=${3:-offscreen}
    display=()
    [ "$platform" = xcb ] && display=(xvfb-run -a)
    # What a tick costs, in instructions: the difference between a 10 s and a
    # 30 s run over the difference in ticks.
    per_tick() {
        local name=$1
        shift
        for run in 10 30; do
            "${display[@]}" env QT_QPA_PLATFORM="$platform" valgrind --tool=callgrind \
                --callgrind-out-file="$work/$name$run.out" "$@" --seconds $run >"$work/$name$run.log" 2>&1
        done
        ticks() { sed -n 's/^ticks: \([0-9]*\).*/\1/p' "$work/$name$1.log"; }
        # The program's own count: a child it forks (the session bus
        # launcher) reports one of its own.
        total() {
            local pid
            pid=$(sed -n 's/^==\([0-9]*\)==.*/\1/p' "$work/$name$1.log" | head -1)
            sed -n "s/^==$pid== Collected : \([0-9]*\).*/\1/p" "$work/$name$1.log"
        }
        dt=$(($(ticks 30) - $(ticks 10)))
        di=$(($(total 30) - $(total 10)))
        echo $((di / dt)) $dt
    }
    read -r ours ours_ticks < <(per_tick window "$bench" --sim "$sim" --slow-clock 4)
    grep -q "failed ticks: 0" "$work/window30.log" || { cat "$work/window30.log" >&2; exit 1; }
    read -r bare bare_ticks < <(per_tick anchor "$build/bench/anchor")
    echo "instructions per tick ($platform): $ours ($ours_ticks ticks); the anchor's $bare ($bare_ticks ticks)," \
        "$(awk "BEGIN { printf \"%.2f\", $ours / $bare }") x"
    echo "top costs (30 s run, inclusive, whole run):"
    callgrind_annotate --inclusive=yes "$work/window30.out" 2>/dev/null |
        grep -E 'paintEvent|drawPrimitive|setText|syncBackingStore|ReadData\(|ProcessMessages|WaitFor|QueryQueues|SendData' |
        head -12 | cut -c1-150
    ;;
cpu)
    run() {
        local label=$1
        shift
        printf '%-34s ' "$label:"
        "$@" "$bench" --seconds "$seconds" --sim "$sim" 2>/dev/null | sed -n 's/^cpu (whole program): //p'
    }
    run "offscreen" env QT_QPA_PLATFORM=offscreen
    run "xcb on Xvfb" xvfb-run -a env QT_QPA_PLATFORM=xcb
    run "xcb on Xvfb, accessibility bus on" xvfb-run -a dbus-run-session -- \
        env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
    ;;
*)
    echo "usage: bench/tick-cost.sh instructions|cpu [BUILD] [SECONDS]" >&2
    exit 2
    ;;
esac
