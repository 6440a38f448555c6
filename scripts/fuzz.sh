#!/usr/bin/env bash
# Runs one libFuzzer harness of fuzz/ (built with clang in build-asan, as scripts/sanitize.sh address does).
#   scripts/fuzz.sh NAME [SECONDS] [extra libFuzzer flags]   e.g. scripts/fuzz.sh Shapes 600
#   scripts/fuzz.sh --list
# Starts from the saved seeds of fuzz/corpus/NAME and grows a working corpus under build-asan/fuzz-work/NAME
# (new inputs are not written into the repository: copy a valuable one there by hand, small). Limits: 1 GB
# of memory and 1 s per input. A crash, leak or limit breach stops the run and leaves the input in
# build-asan/fuzz-work/NAME-artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--list" ]; then
  ls "$root"/fuzz/Fuzz*.cpp | sed 's|.*/Fuzz||; s|\.cpp$||'
  exit 0
fi
name="${1:?usage: scripts/fuzz.sh NAME [SECONDS] [libFuzzer flags]}"
seconds="${2:-600}"
shift $(( $# >= 2 ? 2 : 1 ))
[ -f "$root/fuzz/Fuzz$name.cpp" ] || { echo "no harness fuzz/Fuzz$name.cpp" >&2; exit 2; }
# shellcheck source=sanitizer-build.sh
source "$root/scripts/sanitizer-build.sh"
if [ -n "${ULVARIX_FUZZ_SKIP_BUILD:-}" ]; then
  # Several harnesses at once: build them first (ninja -C build-asan fuzz_A fuzz_B ...), then run each so.
  build="${ULVARIX_ASAN_BUILD_DIR:-$root/build-asan}"
else
  build="$(configure_sanitizer_build "$root" address)"
  cmake --build "$build" -j "${ULVARIX_JOBS:-$(nproc)}" --target "fuzz_$name"
fi
work="$build/fuzz-work/$name"
artifacts="$build/fuzz-work/$name-artifacts"
mkdir -p "$work" "$artifacts"
export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
if [ "$name" = Hdf5Weights ]; then
  # libhdf5 (C) asks malloc for what a crafted file claims and refuses the file when it gets null, as it
  # does under the default allocator; our own operator new still reports. Its known leaks are suppressed.
  export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan-libhdf5.supp:print_suppressions=0"
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
exec "./fuzz_$name" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -max_len="${ULVARIX_FUZZ_MAX_LEN:-65536}" -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" \
  "$work" "$root/fuzz/corpus/$name"
