#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (`make demo`
# and `make test` run it first): the compilers and build tools, the
# libraries, and the test peers' runtimes. Idempotent: when everything is
# present it only checks; the package index is refreshed only when something
# is missing, and it says what it installs. Stops with a message naming the
# version needed when the machine's Node.js is older than the pinned npm
# packages of the test peers accept.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git
  # the linker of test programs (QUORB_TEST_LINKER)
  lld
  # libraries
  libsimdjson-dev libexpected-dev libfmt-dev libcurl4-openssl-dev
  libboost-dev libssl-dev libxxhash-dev libre2-dev uuid-dev zlib1g-dev
  libsnappy-dev
  # gzip of uploaded Parquet objects
  libdeflate-dev
  # stacks of logged errors: libunwind walks them (linked shared)
  libunwind-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # loopback test peers (npm reaches its registry over TLS)
  nodejs npm ca-certificates
  # test-only judges: ClickHouse Native columns are decoded by Debian's
  # clickhouse-driver under Debian's python3; S2 streams by the reference
  # reader, built from Debian's Go sources at test time (GOPATH mode, no
  # network)
  python3 python3-clickhouse-driver golang-go golang-github-klauspost-compress-dev
  # fuzz targets and sanitizer builds
  clang libclang-rt-14-dev
)

say() { echo "install-deps: $*"; }

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  say "this script installs Debian packages (Debian 12) with apt-get, which this machine does not have."
  say "Install by other means: ${PACKAGES[*]}"
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The oldest Node.js that every pinned npm package of the test peers accepts
# ("engines" of tests/package-lock.json and tools/devplane/package-lock.json;
# 18 when this was written): the highest lower bound among the packages.
# Prints "<version> <package>@<its version> <its range>".
node_minimum() {
  /usr/bin/python3 - "$root" <<'EOF'
import json, os, re, sys
root = sys.argv[1]
best = ((0, 0, 0), "", "")
for lock in ("tests/package-lock.json", "tools/devplane/package-lock.json"):
    path = os.path.join(root, lock)
    if not os.path.exists(path):
        continue
    for name, pkg in json.load(open(path)).get("packages", {}).items():
        rng = (pkg.get("engines") or {}).get("node") if isinstance(pkg.get("engines"), dict) else None
        if not rng:
            continue
        lows = []
        for alt in rng.split("||"):
            m = re.search(r"(\d+)(?:\.(\d+|x))?(?:\.(\d+|x))?", alt)
            if m:
                lows.append(tuple(int(g) if g and g.isdigit() else 0 for g in m.groups()))
        if lows and min(lows) > best[0]:
            best = (min(lows), name.split("node_modules/")[-1] + "@" + pkg.get("version", "?"), rng.strip())
print("%d.%d.%d %s %s" % (best[0] + (best[1] or "-", best[2] or "-")))
EOF
}

# Node.js may come from outside Debian (a machine image with its own node):
# a node and npm on PATH stand in for Debian's packages; whether it is new
# enough is checked below.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]+"${missing[@]}"}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      say "run as root (or install sudo) to install them"
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Node.js on PATH (Debian's or another) must be new enough for the peers.
read -r need who range <<<"$(node_minimum)"
have="$(node -p 'process.versions.node' 2>/dev/null || echo none)"
if [ "$have" = "none" ] || [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -1)" != "$need" ]; then
  say "Node.js $have on PATH ($(command -v node || echo 'no node')) is too old for the pinned test peers:"
  say "they need Node.js $need or newer ($who asks for node $range)."
  say "Install Node.js ${need%%.*} or newer (Debian 12's nodejs package is 18.x), put it first on PATH and run again."
  exit 1
fi
