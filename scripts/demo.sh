#!/usr/bin/env bash
# Runs the demo (see README.md): builds libquorb.so, the stand-in gateway
# and the reference S2 reader, then runs scripts/demo.js, which starts the
# loopback stand-ins, drives the library and stops everything it started.
# Loopback only; bounded in time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
jobs="${JOBS:-$(nproc)}"

# `make demo` configures the tree as `make test` does; run on its own, the
# script configures a missing tree the same way.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DQUORB_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target quorb quorb_host

# The reference S2 reader that the tests use, built offline from Debian's Go
# sources (best effort: without it the rows are not decoded). Same output,
# Go build cache and environment as the tests' build of it
# (tests/querydata_peers), so `make test` after the demo reuses what was
# compiled here.
peers="$build/tests/querydata_peers"
s2dec="$peers/s2dec"
mkdir -p "$build/demo" "$peers"
if [ ! -x "$s2dec" ]; then
  env GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH=/usr/share/gocode GOCACHE="$peers/gocache" HOME="$peers" \
    go build -o "$s2dec" "$root/tests/querydata_peers/s2dec/main.go" >/dev/null 2>&1 || true
fi

exec timeout --kill-after=5 60 node "$root/scripts/demo.js" --host "$build/tools/host/quorb_host" \
  --log "$build/demo/demo.log" --s2dec "$s2dec"
