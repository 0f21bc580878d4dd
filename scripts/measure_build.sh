#!/usr/bin/env bash
# The first build as a new user meets it: a clean clone of this checkout's
# HEAD, compiled without ccache, `make demo` and then `make test`, once for
# each job count given (default: 8, then 2). For each command it prints the
# wall time, the CPU time (user + system of everything the command ran) and
# the load of the machine when it started; for `make test` also the time
# its tests took, and the objects that it compiled again although the demo
# had compiled them (there should be none).
#
#   scripts/measure_build.sh [JOBS...]          e.g. scripts/measure_build.sh 8 2
#
# Each clone is made in a new folder under ${TMPDIR:-/tmp} and removed after
# its run (QUORB_MEASURE_KEEP=1 keeps them). The clone's npm packages come
# from npm's cache or the registry, as for a new user; the commands' output
# goes to <clone>.log beside the summary. Needs what `make test` needs
# (scripts/install-deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$#" -eq 0 ]; then set -- 8 2; fi
commit="$(git -C "$root" rev-parse HEAD)"
base="${TMPDIR:-/tmp}"
keep="${QUORB_MEASURE_KEEP:-0}"

# Runs `make <target> JOBS=<jobs>` in <dir>, its output appended to <log>;
# prints "wall cpu" in seconds.
timed_make() {
  local dir="$1" target="$2" jobs="$3" log="$4"
  local start end times
  start="$(date +%s.%N)"
  # `times` in the subshell: the user and system time of the commands it
  # waited for (its second line), i.e. of the whole command tree.
  times="$( (make -C "$dir" "$target" JOBS="$jobs" >>"$log" 2>&1 && times) | tail -1)"
  end="$(date +%s.%N)"
  if [ -z "$times" ]; then
    echo "measure_build: make $target failed; see $log" >&2
    return 1
  fi
  echo "$times" | awk -v s="$start" -v e="$end" '
    function sec(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    { printf "%.0f %.0f\n", e - s, sec($1) + sec($2) }'
}

# The objects (compiled outputs) that the ninja log lists both among its
# first <n> entries and after them.
recompiled() {
  local ninja_log="$1" n="$2"
  awk -v n="$n" '
    /^#/ { next }
    { i++; out = $4; if (out !~ /\.(o|gch)$/) next
      if (i <= n) first[out] = 1; else if (out in first) again[out] = 1 }
    END { c = 0; for (o in again) { print "  " o; c++ } ; print c }' "$ninja_log"
}

echo "commit ${commit:0:12}, $(nproc) cores, ccache off"
for jobs in "$@"; do
  dir="$(mktemp -d "$base/quorb-measure-XXXXXX")"
  log="$dir.log"
  : >"$log"
  git clone -q --no-local "$root" "$dir/src"
  git -C "$dir/src" checkout -q "$commit"
  export CCACHE_DISABLE=1

  load_demo="$(cut -d' ' -f1-3 /proc/loadavg)"
  figures="$(timed_make "$dir/src" demo "$jobs" "$log")"
  read -r demo_wall demo_cpu <<<"$figures"
  ninja_log="$dir/src/build/.ninja_log"
  demo_steps="$(grep -vc '^#' "$ninja_log" || true)"

  load_test="$(cut -d' ' -f1-3 /proc/loadavg)"
  figures="$(timed_make "$dir/src" test "$jobs" "$log")"
  read -r test_wall test_cpu <<<"$figures"
  tests_s="$(grep -o 'Total Test time (real) = *[0-9.]*' "$log" | tail -1 | awk '{ print $NF }')"
  again="$(recompiled "$ninja_log" "$demo_steps")"
  again_count="$(echo "$again" | tail -1)"

  echo "JOBS=$jobs"
  echo "  make demo: ${demo_wall} s wall, ${demo_cpu} CPU-s (load at start: $load_demo)"
  echo "  make test: ${test_wall} s wall, ${test_cpu} CPU-s, of which the tests ran ${tests_s:-?} s (load at start: $load_test)"
  echo "  objects compiled again by make test: $again_count"
  if [ "$again_count" != "0" ]; then echo "$again" | sed '$d'; fi
  echo "  output: $log"
  if [ "$keep" != "1" ]; then rm -rf "$dir"; fi
done
