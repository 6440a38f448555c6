# Sourced by sanitize.sh and fuzz.sh: installs clang and configures an instrumented build folder.
#   address: AddressSanitizer and UndefinedBehaviorSanitizer, plus libFuzzer coverage so that the fuzz
#            harnesses link against the same objects as the tests (build-asan);
#   thread:  ThreadSanitizer (build-tsan).

install_clang() {
  local packages=(clang libclang-rt-14-dev llvm) missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
  fi
}

# configure_sanitizer_build ROOT MODE: prints the build folder.
configure_sanitizer_build() {
  local root="$1" mode="$2" build fuzz=OFF
  case "$mode" in
    address) build="${ULVARIX_ASAN_BUILD_DIR:-$root/build-asan}"; fuzz=ON ;;
    thread) build="${ULVARIX_TSAN_BUILD_DIR:-$root/build-tsan}" ;;
    *) echo "mode must be address or thread" >&2; return 2 ;;
  esac
  install_clang >&2
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DULVARIX_SANITIZE="$mode" -DULVARIX_FUZZ="$fuzz" \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
  echo "$build"
}
