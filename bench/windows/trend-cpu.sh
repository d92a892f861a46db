# Under Wine (sourced by scripts/test-windows.sh through QM5_WINE_SCRIPT):
# the CPU of qm5-demo.exe measuring with peak hold against the simulator
# with the trend window open (--trend) and without it, in turns of
# QM5_TREND_SECONDS (default 30) each, QM5_TREND_RUNS (default 3) pairs.
# Its names must not be those of the script that sources it ($run, $win).
# The program's controls are clicked by screenshot_scene.exe; the figure is
# the user and system time of the program's process, read from /proc.

trend_seconds=${QM5_TREND_SECONDS:-30}
trend_runs=${QM5_TREND_RUNS:-3}
scene_exe="$win/tests/screenshot_scene.exe"
hz=$(getconf CLK_TCK)

# CPU seconds of process $1 so far.
cpu_of() { awk -v hz="$hz" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

# One measured stretch: starts the program with "$@", sets measuring going,
# and prints its CPU share in % of a core over $trend_seconds.
measure() {
  wine "$win/qm5-demo.exe" "$@" >/dev/null 2>&1 &
  local pid=$!
  wine "$scene_exe" measuring >/dev/null 2>&1 || { echo "trend-cpu: measuring did not start" >&2; return 1; }
  sleep 2
  local start end
  start=$(cpu_of "$pid")
  sleep "$trend_seconds"
  end=$(cpu_of "$pid")
  wine "$scene_exe" quit >/dev/null 2>&1
  wait "$pid"
  awk -v a="$start" -v b="$end" -v s="$trend_seconds" 'BEGIN { printf "%.3f", 100 * (b - a) / s }'
}

echo "qm5-demo.exe under Wine measuring with peak hold, with the trend window open and without, $trend_runs x $trend_seconds s"
ratios=()
for pair in $(seq "$trend_runs"); do
  without=$(measure) || exit 1
  with=$(measure --trend) || exit 1
  ratio=$(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio")
  echo "  run $pair: trend window open $with % of a core, without $without % ($ratio x)"
done
printf '  trend window open: %s x without\n' "$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n '1p;$p' | paste -sd- -)"
