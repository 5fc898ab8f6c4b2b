#!/usr/bin/env bash
# The full test run: installs dependencies, then builds and tests every flavour
#   release  - what users get; all unit tests, benchmarks smoke-run
#   asan     - Debug with AddressSanitizer + UndefinedBehaviorSanitizer; all unit tests
#   tsan     - ThreadSanitizer; the concurrency tests (names containing "Concurrent")
#   fuzz     - clang libFuzzer targets, each run for a short time
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== release build"
configure build/release -DCMAKE_BUILD_TYPE=Release -DTAMBER_BUILD_PLUGIN=ON -DTAMBER_BUILD_TESTS=ON -DTAMBER_BUILD_BENCH=ON
cmake --build build/release -j "$JOBS"
echo "== release tests"
ctest --test-dir build/release --output-on-failure -j "$JOBS"
if [ -x build/release/bench/tamber_bench ]; then
  echo "== benchmarks (smoke run)"
  build/release/bench/tamber_bench --benchmark_min_time=0.001 >/dev/null
fi

echo "== asan+ubsan build"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTAMBER_SANITIZE=address,undefined \
  -DTAMBER_BUILD_BENCH=OFF -DTAMBER_BUILD_PLUGIN=OFF
cmake --build build/asan -j "$JOBS"
echo "== asan+ubsan tests"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== tsan build"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_SANITIZE=thread \
  -DTAMBER_BUILD_BENCH=OFF -DTAMBER_BUILD_PLUGIN=OFF
cmake --build build/tsan -j "$JOBS" --target tamber_tests
echo "== tsan tests"
ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -R Concurrent

echo "== fuzz build"
CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_BUILD_FUZZERS=ON \
  -DTAMBER_BUILD_TESTS=ON -DTAMBER_BUILD_BENCH=OFF -DTAMBER_BUILD_PLUGIN=OFF
fuzzers=$(cd build/fuzz && ninja -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -n "$fuzzers" ]; then
  cmake --build build/fuzz -j "$JOBS" --target $fuzzers
  for f in $fuzzers; do
    echo "== fuzzing $f for ${FUZZ_SECONDS}s"
    corpus="tests/fuzz/corpus/${f#fuzz_}"
    mkdir -p "build/fuzz/corpus/$f"
    [ -d "$corpus" ] && cp -r "$corpus/." "build/fuzz/corpus/$f/"
    # A fixed seed keeps CI repeatable; a finding prints its whole report.
    if ! (cd build/fuzz && "./tests/$f" -seed=1 -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
          "corpus/$f" >"$f.log" 2>&1); then
      tail -60 "build/fuzz/$f.log"
      exit 1
    fi
    tail -1 "build/fuzz/$f.log"
  done
fi
echo "== all flavours passed"
