#!/usr/bin/env bash
# The full test run: installs dependencies, then builds and tests every flavour.
#   scripts/test.sh                  all flavours, in this order
#   scripts/test.sh release tsan     only the flavours named
#
#   release  what users get: all unit tests, the plug-in in every format with its
#            wrapper and end-to-end tests, benchmarks built and smoke-run
#   asan     clang Debug with AddressSanitizer + UndefinedBehaviorSanitizer: all
#            unit tests; the fuzz targets, the JUCE editor tests
#            (brindle_editor_tests, with LeakSanitizer) and the plug-in in every
#            format are built in the same tree, and the plug-in's end-to-end,
#            lifetime and editor tests run on the built binaries
#   fuzz     the libFuzzer targets of the asan tree, sharing one time budget
#            (FUZZ_BUDGET seconds, 120 by default), each from its seed corpus
#   tsan     ThreadSanitizer: only the test files with concurrency tests, and
#            only those tests (names containing "Concurrent"), the plug-in's among
#            them (the built binaries' lifetime cases with threads); the framework
#            layers built without unity batches, so every framework source file
#            compiles alone (the test programs' own files in batches)
#
# Every stage's wall time and CPU time (user+sys of all its processes) is printed
# at the end, also when a stage fails. CPU time is what to watch on a shared or
# busy machine: a build's wall time on N free cores is about its CPU time / N.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
# The release tests and the sanitized editor and plug-in tests run two per core: many of their cases spend
# much of their time waiting (a virtual display starting, a window's frames, a host's timers, a folder
# monitor's events), and one per core left a third of the cores idle in the release stage (on two cores:
# 222 s at 2 jobs, 173 s at 4, for the same CPU time). The sanitized unit tests keep the cores busy at one
# per core (416 s at 4 jobs on two cores, as at 2), and ThreadSanitizer's cases are timed by their threads.
TEST_SLOTS=${TEST_SLOTS:-$((2 * JOBS))}
FUZZ_BUDGET=${FUZZ_BUDGET:-120}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(release asan fuzz tsan)
for f in "${flavours[@]}"; do
  case "$f" in release|asan|fuzz|tsan) ;; *) echo "unknown flavour: $f (release, asan, fuzz, tsan)" >&2; exit 2 ;; esac
done

# --- stage timing -----------------------------------------------------------
stage_names=()
stage_seconds=()
stage_cpu=()
current_stage=""
current_start=0
current_cpu=0
run_start=$SECONDS
cpu_file=$(mktemp)

# Sets cpu_total to the CPU seconds (user+sys) of every finished child of this
# shell so far. Called as a plain command, never inside $(...): a subshell's
# `times` sees the subshell's own, empty account.
cpu_total=0
cpu_now() {
  times >"$cpu_file"
  cpu_total=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] }
                             printf "%.0f", n }' "$cpu_file")
}

stage() { # name, command...
  current_stage=$1; shift
  current_start=$SECONDS
  cpu_now; current_cpu=$cpu_total
  echo "== $current_stage"
  "$@"
  stage_names+=("$current_stage")
  stage_seconds+=($((SECONDS - current_start)))
  cpu_now; stage_cpu+=($((cpu_total - current_cpu)))
  current_stage=""
}

print_stage_times() {
  local status=$?
  echo
  echo "== stage times ($JOBS build jobs; wall and CPU seconds)"
  printf '%-28s %7s %7s\n' "stage" "wall" "cpu"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%-28s %6ss %6ss\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_cpu[$i]}"
  done
  cpu_now
  if [ -n "$current_stage" ]; then
    printf '%-28s %6ss %6ss  FAILED\n' "$current_stage" "$((SECONDS - current_start))" \
      "$((cpu_total - current_cpu))"
  fi
  printf '%-28s %6ss %6ss\n' "total" "$((SECONDS - run_start))" "$cpu_total"
  rm -f "$cpu_file"
  return $status
}
trap print_stage_times EXIT

# --- building ---------------------------------------------------------------
# The sanitizer trees are built with clang: one configured with another compiler is started afresh
# rather than half-reused.
clang_tree() { # dir
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}
configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTAMBER_UNITY_BUILD=ON "$@" >/dev/null
}

# The asan tree is built with clang (the fuzz targets need it). The framework layers compile at -O1
# (the rest at -O0): a third more of their compile time, a third less of the sanitized tests' and more
# fuzzing runs in the budget.
# Both sanitizer trees link with lld, a third of the default linker's CPU there. Debug information is
# line tables and function names (-g1): all a sanitizer's report and a fuzz finding print, for 7 % less
# of the tree's compile time than full -g.
configure_asan() {
  clang_tree build/asan
  CC=clang CXX=clang++ configure build/asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
    -DTAMBER_SANITIZE=address,undefined \
    -DTAMBER_LINKER=lld -DTAMBER_LAYER_OPTIMIZATION=-O1 -DTAMBER_BUILD_FUZZERS=ON -DTAMBER_BUILD_TESTS=ON -DTAMBER_BUILD_BENCH=OFF -DTAMBER_BUILD_PLUGIN=ON \
    -DTAMBER_BUILD_EDITOR_TESTS=ON -DTAMBER_TEST_FILTER= -DTAMBER_TEST_SHARDS=16
}

# The cases a tree's shards leave out (they measure their whole process), as a CTest name pattern.
run_alone() { # dir
  echo "^($(sed 's/\./\\./g; s/:/|/g' "$1/tests-run-alone.txt"))\$"
}

# The release tree is the README's "Building by hand", command for command: its options live in the
# "release" preset (CMakePresets.json). The test programs' own files and the tests' hosting library
# compile at -O0: the unit-test program compiles in a third less than at -O1 and its cases take about a
# tenth longer (the work is in the framework's code); the framework, the product and the plug-in at the
# release level.
release_build() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$JOBS"
}
# The unit-test program's cases run in its shard processes (TAMBER_TEST_SHARDS in the preset), but for
# those that measure their whole process, which run alone: one process per case spends more on its start
# (loading and linking the program, registering every case) than most cases on their work, about half
# the program's CPU time. The preset's `ctest --preset release` still runs every case alone.
# The Ardour cases run in a pass of their own, two at a time: each keeps less than half a core busy (its
# tools wait on Ardour's engine), and beside other tests on a loaded machine Ardour's engine now and then
# stalls or an export comes out silent (tests/e2e/CMakeLists.txt); three or four at a time on two cores
# stalled now and then too.
release_tests() {
  ctest --test-dir build/release --output-on-failure -j "$TEST_SLOTS" -LE 'ardour|sharded'
  ctest --test-dir build/release --output-on-failure -j "$JOBS" -L sharded -R "$(run_alone build/release)"
  ctest --test-dir build/release --output-on-failure -j 2 -L ardour
}
# The smoke run shows that every benchmark runs; the twenty-minute drift render (a measurement of its
# own, a minute and a half each) stays out: the unit tests cover its road over a shorter render.
release_bench() {
  build/release/bench/tamber_bench --benchmark_min_time=0.001 --benchmark_filter=-TwentyMinute >/dev/null
  build/release/bench/tamber_gl_bench --benchmark_min_time=0.001 >/dev/null
}

# The editor test program's cases (brindle_editor_tests) run apart from the unit tests (beside them,
# asan_tests below); its web-view cases stay out of the sanitized run. The editor window's cases run
# there once, all in one process (JuceWrapEditorTestPrograms.AllCasesInOneProcess); the release stage
# runs each alone as well. The program's suites by name: the wrapper tests' suites of the editor's
# parts (JuceWrapEditorMappingTest, ...InputTest, ...FramePacerTest) are unit tests of the first stage.
asan_editor_cases='^(JuceWrapEditorTestPrograms|PopupTextEditorTest)\.'
asan_editor_program='^(JuceWrapEditor(Component|Window|ScriptedWindow|Brindle)Test|JuceWrapEditorTestPrograms|PopupTextEditorTest|JuceWebBrowserTest)\.'
asan_build() {
  configure_asan
  cmake --build build/asan -j "$JOBS"
}
# The unit test program's cases run in shards (TAMBER_TEST_SHARDS processes), but for those that
# measure their whole process, which run alone.
asan_unit_tests() {
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" -LE 'sharded|e2e' -E "$asan_editor_program" &&
    ctest --test-dir build/asan --output-on-failure -j "$JOBS" -L sharded -R "$(run_alone build/asan)"
}
# The built plug-in in every format, loaded by the project's hosting code under the sanitizers: the lifetime cases
# (every order a host opens and closes editors and instances in), the end-to-end cases and the built editors on a
# virtual display. Two cases hold for the release build only: it writes nothing to the host's terminal (this Debug
# build traces), and the installer copies the release build's bundles. The editor cases that replay the user's clicks
# and drags and compare pictures at twice the density stay in the release stage: they open and close editors as the
# other editor cases do, and they would lengthen this stage on two cores.
asan_plugin_skipped='WritesNothingOfItsOwnToTheHostsStandardError|BrindleInstalledVst2Test|BrindleEditorClickTest|BrindleEditorDragTest|BrindleEditorDoubleDensityTest'
asan_plugin_tests() {
  ctest --test-dir build/asan/tests/e2e --output-on-failure -j "$TEST_SLOTS" -L e2e -E "$asan_plugin_skipped"
}
# Every case needs a display (Xvfb): one that skipped ran nothing and fails the stage. Cases
# that open a web view stay out: under the sanitizers the view's WebKit child can take longer to
# answer than the editor waits for it, and the case then rightly skips with an empty view.
asan_editor_tests() {
  local dir=build/asan/tests/wrapper/JUCE
  ctest --test-dir "$dir" --output-on-failure -j "$TEST_SLOTS" -R "$asan_editor_cases" -E 'WebView' || return 1
  if grep -q '^\[  SKIPPED \]' "$dir/Testing/Temporary/LastTest.log"; then
    echo "editor tests skipped (no display, or Xvfb not found at configure time):" >&2
    grep '^\[  SKIPPED \] [A-Za-z]' "$dir/Testing/Temporary/LastTest.log" | sort -u >&2
    return 1
  fi
}
# The unit tests keep the cores busy; the editor and plug-in tests mostly wait (virtual displays, a window's
# frames, a host's timers), so they run beside the unit tests rather than after them. Each ctest runs from a
# folder of its own (the tree, tests/wrapper/JUCE, tests/e2e), so that each keeps its own log there. The
# editor and plug-in tests' output is printed once the unit tests are done; the stage fails if either fails.
asan_tests() {
  local side_log=build/asan/editor-and-plugin-tests.log
  (asan_editor_tests && asan_plugin_tests) >"$side_log" 2>&1 &
  local side=$!
  local status=0
  asan_unit_tests || status=1
  wait "$side" || status=1
  echo "== editor and plug-in tests (beside the unit tests)"
  cat "$side_log"
  return $status
}

fuzz_targets() { (cd build/asan && ninja -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u); }
fuzz_build() {
  configure_asan
  local targets
  targets=$(fuzz_targets)
  [ -z "$targets" ] || cmake --build build/asan -j "$JOBS" --target $targets
}
# One fuzz target from its seed corpus for the given seconds; a finding prints its whole report.
fuzz_one() {
  local f=$1 each=$2 corpus="tests/fuzz/corpus/${1#fuzz_}"
  mkdir -p "build/asan/corpus/$f"
  [ -d "$corpus" ] && cp -r "$corpus/." "build/asan/corpus/$f/"
  # A fixed seed keeps a run's inputs repeatable.
  if ! (cd build/asan && "./tests/$f" -seed=1 -max_total_time="$each" -print_final_stats=0 \
        "corpus/$f" >"$f.log" 2>&1); then
    echo "== $f found a fault:"
    tail -60 "build/asan/$f.log"
    return 1
  fi
  echo "$f (${each}s): $(tail -1 "build/asan/$f.log")"
}
export -f fuzz_one
# The targets share the budget in wall time: JOBS of them run at once, each for its share (3 s at least).
fuzz_run() {
  local targets count each
  targets=$(fuzz_targets)
  [ -n "$targets" ] || return 0
  count=$(echo "$targets" | wc -l)
  each=$((FUZZ_BUDGET * JOBS / count))
  [ "$each" -ge 3 ] || each=3
  echo "$targets" | xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$each"
}

# ThreadSanitizer, and the one tree whose framework layers compile without unity batches: every
# framework source file compiles alone here, so an include that a batch brought in by luck fails CI.
# A separate parse-only pass over those files alone would cost about as much as this -O0 compile
# (the front end is most of it). The test programs' own files, which no batch check needs, still
# compile in batches (TAMBER_UNITY_TESTS): half their CPU seconds. The tree is built with clang:
# at -O0 with the sanitizer it compiles in a third less CPU time than GCC.
tsan_build() {
  clang_tree build/tsan
  CC=clang CXX=clang++ configure build/tsan -DTAMBER_UNITY_BUILD=OFF -DTAMBER_UNITY_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_SANITIZE=thread \
    -DTAMBER_LINKER=lld -DTAMBER_BUILD_FUZZERS=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
    -DTAMBER_BUILD_PLUGIN=ON -DTAMBER_BUILD_TESTS=ON -DTAMBER_BUILD_BENCH=OFF -DTAMBER_TEST_FILTER=Concurrent
  cmake --build build/tsan -j "$JOBS"
}
tsan_tests() { ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -R Concurrent; }

# --- the run ----------------------------------------------------------------
stage "dependencies" bash scripts/install-deps.sh
for f in "${flavours[@]}"; do
  case "$f" in
    release) stage "release build" release_build
             stage "release tests" release_tests
             stage "benchmarks (smoke run)" release_bench ;;
    asan)    stage "asan+ubsan build" asan_build
             stage "asan+ubsan tests (all three)" asan_tests ;;
    fuzz)    stage "fuzz build" fuzz_build
             stage "fuzzing (${FUZZ_BUDGET}s in all)" fuzz_run ;;
    tsan)    stage "tsan build (files alone)" tsan_build
             stage "tsan tests" tsan_tests ;;
  esac
done
echo "== all flavours passed: ${flavours[*]}"
