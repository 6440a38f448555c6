#!/usr/bin/env bash
# Builds with sanitizers (clang, own build folder) and runs the tests under them.
#   scripts/sanitize.sh address  AddressSanitizer+UndefinedBehaviorSanitizer, leak detection on: every C++
#                                test (fuzz corpora included) and the Python tests (the runtime preloaded
#                                into the interpreter).
#   scripts/sanitize.sh thread   ThreadSanitizer: the engine, hebase, circuit, math and ai tests with the
#                                engine's operations on three threads, so that every path into the
#                                engine's workers runs threaded, beside the circuit runner's own workers,
#                                the caches' writer threads and the thread tests.
# Any report fails the test that caused it. ULVARIX_JOBS bounds compile and test jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"
# shellcheck source=sanitizer-build.sh
source "$root/scripts/sanitizer-build.sh"
build="$(configure_sanitizer_build "$root" "$mode")"
jobs="${ULVARIX_JOBS:-$(nproc)}"
export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
status=0
if [ "$mode" = address ]; then
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd "$build" && ctest --output-on-failure -j "$jobs") || status=1
  # The interpreter is not instrumented: preload the runtime, let every allocation go through malloc so
  # that it is checked, and suppress only what the interpreter and numpy keep until exit.
  runtime="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
  # The interpreter itself: a launcher script (pyenv's shim) would run under the preloaded runtime too.
  python="$(python3 -c 'import sys; print(sys.executable)')"
  (cd "$root/tests" && \
    LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan-python.supp:print_suppressions=0" \
    ULVARIX_PYTHON_MODULE_DIR="$build/python" "$python" -m pytest -q -p no:cacheprovider python) || status=1
else
  cmake --build "$build" -j "$jobs" --target ckks_tests circuit_tests hebase_tests math_tests ai_tests
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  # Run from the build folder, like ctest, for the default resources folder.
  cd "$build"
  export ULVARIX_TEST_SOURCE_DIR="$root"
  export ULVARIX_TEST_ENGINE_THREADS=3
  ./ckks_tests || status=1
  ./hebase_tests || status=1
  ./circuit_tests || status=1
  # The real back end's whole AES decryptions take minutes at full speed and start no thread of their own;
  # the same steps run threaded in the smaller AES tests.
  ./math_tests --gtest_filter='-AesConverterSealTest.*' || status=1
  # This test's profile search makes many operations on small contexts, whose engine loops take about 30
  # times longer on three threads under the sanitizer (ten minutes); the test starts no thread of its own.
  ./ai_tests --gtest_filter='-NeuralNetProfileTest.DecryptedNetworkPredictsLikeTheOriginal' || status=1
fi
exit $status
