# Developer entry points. `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps node-deps configure build test demo bench bench-report fuzz tsan clean

all: build

deps:
	./scripts/install-deps.sh

# The loopback test peers' npm packages, pinned by tests/package-lock.json;
# reinstalled only when the lock file changes.
node-deps: deps
	@for d in tests tools/devplane; do \
	  if [ -f $$d/package-lock.json ]; then \
	    if [ ! -f $$d/node_modules/.package-lock.json ] || [ $$d/package-lock.json -nt $$d/node_modules/.package-lock.json ]; then \
	      (cd $$d && npm ci --no-audit --no-fund --loglevel=error) || exit 1; \
	    fi; \
	  fi; \
	done

# One tree for `make demo` and `make test`, configured alike: whichever runs
# second compiles only what the first did not. It leaves the benchmarks out
# (`make bench` builds them in a Release tree of their own); debug
# information is -g1 (CMakeLists.txt: stacks still resolve to file, line and
# function) and compiles go through ccache when it is on PATH.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUORB_BUILD_BENCH=OFF $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build node-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The library's main job end to end on loopback: stand-in control plane,
# storage, cloud storage and subgraph, the stand-in gateway driving
# libquorb.so; prints a summary (log in $(BUILD)/demo/demo.log). Builds only
# the library, the stand-in gateway and the reference S2 reader, in the
# tree `make test` uses.
demo: configure node-deps
	BUILD=$(abspath $(BUILD)) JOBS=$(JOBS) ./scripts/demo.sh

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORB_BUILD_TESTS=OFF -DQUORB_BUILD_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)

# The main benchmarks beside their graphql-js and DuckDB peers, each run only
# on the benchmarks it compares: $(BUILD)-bench/report.html (a bar chart per
# comparison), the same figures in report.md, and report.png (the page in
# headless Chromium) when Debian's chromium is installed.
bench-report: bench node-deps
	python3 scripts/bench_report.py run $(BUILD)-bench

# libFuzzer targets, built with clang, ASan and UBSan.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORB_FUZZ=ON -DQUORB_SANITIZE=ON -DQUORB_BUILD_TESTS=OFF -DQUORB_BUILD_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)

# The concurrency tests under ThreadSanitizer (clang, a tree of its own;
# not part of `make test`): any report fails its test. Then the library
# through dlopen: 64 host threads x 2,000 requests against the stand-ins,
# with every report on, thread leaks at exit included.
TSAN_TARGETS := quorb_gattrel_subscription_test quorb_agent_service_client_test engine_stress_test \
  manager_stress_test quorb_sidecar_pipeline_test quorb_sidecar_ratelimit_test quorb_libs_workerspool_test \
  quorb_libs_ratelimiter_test quorb_libs_syncg_test quorb_libs_threads_test quorb_libs_log_test quorb_e2e_test \
  quorb_sidecar_cache_test engine_cache_diff_test quorb_main_test quorb_sidecar_test quorb_pkg_pool_test \
  quorb_querydata_test
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
TSAN_TESTS := ^(LogTest|LogDeathTest|WriteAllTest|ThreadsTest|SubscriptionClientTest|SubscriptionTypedTest|SubscriptionPeerTest|AgentSubscriptionTest|EngineStress|Stress|ChanTest|DispatcherTest|MapTest|MapStressTest|SnapshotTest|PipelineTest|FlushTest|RateLimitTest|ConcurrencyLimiterTest|Store|QueryCacheDiff|StripedSharedMutexTest|HandlesTest|FinishedRecordsTest|RecordRunsTest|PostProcessTest|ObjectPoolHandTest|SpareRecords)\.

tsan: node-deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORB_TSAN=ON -DQUORB_BUILD_TESTS=ON -DQUORB_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(BUILD)-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'
	cd $(BUILD)-tsan && $(TSAN_ENV) \
	  LOG_LEVEL=error QUORB_LOAD_THREADS=64 QUORB_LOAD_REQUESTS=2000 \
	  ./tests/e2e/quorb_e2e_test --gtest_filter=E2eTest.ManyHostThreadsAccountForEveryRequest

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan
