#!/usr/bin/env bash
# Installs the Debian packages that building and testing libquorb need.
# Idempotent: when everything is present it only checks and exits; the
# package index is refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git
  # the linker of test programs (QUORB_TEST_LINKER)
  lld
  # libraries
  libsimdjson-dev libexpected-dev libfmt-dev libcurl4-openssl-dev
  libboost-dev libssl-dev libxxhash-dev libre2-dev uuid-dev zlib1g-dev
  libsnappy-dev
  # stacks of logged errors: libunwind walks them (linked shared)
  libunwind-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # loopback test peers
  nodejs npm
  # test-only judges: ClickHouse Native columns are decoded by Debian's
  # clickhouse-driver; S2 streams by the reference reader, built from Debian's
  # Go sources at test time (GOPATH mode, no network)
  python3-clickhouse-driver golang-go golang-github-klauspost-compress-dev
  # fuzz targets and sanitizer builds
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from outside Debian (a machine image with its own node):
# accept any node >= 18 and npm on PATH in place of the Debian packages.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  if [ "${major:-0}" -ge 18 ]; then
    filtered=()
    for p in "${missing[@]+"${missing[@]}"}"; do
      case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
    done
    missing=("${filtered[@]+"${filtered[@]}"}")
  fi
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
