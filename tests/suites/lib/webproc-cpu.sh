# Sourced by desktop suites and benches: CPU time of the program's WebKit web process, sampled
# from outside while a run goes on (its main thread is the page's main thread).
#   cpu_sampler_start FILE    samples every 0.25 s into FILE: "epoch_ms main_ticks all_ticks"
#                             for the web process whose environment holds this run's $work
#   cpu_sampler_stop
#   cpu_share FILE FROM TO    the main thread's and the whole process's CPU share (percent)
#                             between epoch_ms FROM and TO, from the samples inside the window
cpu_sampler_start() {
  local out="$1"
  : >"$out"
  (
    hz=$(getconf CLK_TCK)
    while :; do
      for p in $(pgrep -f WebKitWebProcess 2>/dev/null); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "ORVELO_SMOKE_DIR=$work" || continue
        main=$(awk '{ print $14 + $15 }' "/proc/$p/task/$p/stat" 2>/dev/null) || continue
        all=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null) || continue
        echo "$(date +%s%3N) $main $all $hz" >>"$out"
      done
      sleep 0.25
    done
  ) &
  cpu_sampler_pid=$!
}

cpu_sampler_stop() {
  kill "$cpu_sampler_pid" 2>/dev/null
  wait "$cpu_sampler_pid" 2>/dev/null || true
}

cpu_share() {
  awk -v from="$2" -v to="$3" '
    $1 >= from && $1 <= to { if (!n++) { t0 = $1; m0 = $2; a0 = $3 } t1 = $1; m1 = $2; a1 = $3; hz = $4 }
    END {
      if (n < 2 || t1 <= t0) { print "none"; exit }
      s = (t1 - t0) / 1000
      printf "%.1f %.1f\n", 100 * (m1 - m0) / hz / s, 100 * (a1 - a0) / hz / s
    }' "$1"
}
