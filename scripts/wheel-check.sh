#!/usr/bin/env bash
# Builds the wheel (reusing the developer build's objects through ccache: only the bindings compile, against
# pybind11 3.x; it says how many steps came from the cache), repairs it with auditwheel into a
# manylinux wheel that carries the libraries it links, installs that into a fresh virtual environment, checks
# that the module loads only libraries of the wheel or of the manylinux policy's system set, and runs
# examples/first_model.py there from an empty folder, then the sweep of calls with wrong selves and arguments.
# With an argument, the repaired wheel is also copied into that folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
keep="${1:-}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
# The compiler the developer build uses, so ccache hits.
export CXX="${CXX:-c++}"
export CMAKE_BUILD_PARALLEL_LEVEL="${ULVARIX_JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The wheel is built as a user's "pip wheel ." builds it: in pip's isolated build environment, which fetches the
# build requirements of pyproject.toml afresh and so takes pybind11 3.x (requirements-build.txt keeps the
# developer build on 2.13: the bindings are built against both series). The build folder is made anew, as
# its cache would name the previous run's isolated environment.
echo "wheel: building in pip's isolated build environment"
rm -rf "$root/build-wheel"
# What each compile step took from the cache: only the bindings, built against another pybind11, should compile.
export CCACHE_STATSLOG="$work/ccache-stats.log"
start=$SECONDS
python3 -m pip wheel -v --no-deps --disable-pip-version-check -w "$work/wheel" "$root" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
unset CCACHE_STATSLOG
echo "wheel: built in $((SECONDS - start)) s"
if [ -s "$work/ccache-stats.log" ]; then
  python3 - "$work/ccache-stats.log" <<'EOF'
import sys
steps = {}
source = None
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("# "):
        source = line[2:]
        steps[source] = False
    elif source and line in ("direct_cache_hit", "preprocessed_cache_hit"):
        steps[source] = True
compiled = [s for s, hit in steps.items() if not hit]
library = [s for s in compiled if "/src/python/" not in s]
print(f"wheel: {len(steps) - len(compiled)} of {len(steps)} compile steps from the developer build's objects, "
      f"{len(compiled) - len(library)} bindings compiled against the wheel's pybind11")
if library:
    print(f"wheel: {len(library)} library sources compiled again (no developer build in the cache?), e.g. "
          + ", ".join(library[:3]))
EOF
fi
grep -q "pybind11 3\.[0-9.]* of " "$work/build.log" ||
  { grep -i pybind11 "$work/build.log"; echo "wheel: not built against pybind11 3.x" >&2; exit 1; }
echo "wheel: repairing with auditwheel"
python3 -m auditwheel repair -w "$work/repaired" "$work"/wheel/*.whl 2>"$work/repair.log" ||
  { cat "$work/repair.log"; exit 1; }
wheel="$(ls "$work"/repaired/*.whl)"
echo "wheel: $(basename "$wheel")"
python3 -m auditwheel show "$wheel" >"$work/show.log" 2>&1
tag="$(grep -o '"manylinux_[0-9]*_[0-9]*_x86_64"' "$work/show.log" | head -1 | tr -d '"')"
if [ -z "$tag" ]; then
  cat "$work/show.log"
  echo "wheel: auditwheel does not report a manylinux tag" >&2
  exit 1
fi
python3 -c 'import sys, zipfile; sys.exit("_pyulvarix_cppwrappers-stubs/__init__.pyi" not in zipfile.ZipFile(sys.argv[1]).namelist())' \
  "$wheel" || { echo "wheel: the type stub package is missing" >&2; exit 1; }

echo "wheel: installing into a fresh virtual environment"
python3 -m venv "$work/venv"
PIP_ROOT_USER_ACTION=ignore "$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
site="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"

# Every library the module loads comes from the wheel or from the policy's system set.
allowed="$(python3 - "$tag" <<'EOF'
import json, os, sys
import auditwheel
policies = json.load(open(os.path.join(os.path.dirname(auditwheel.__file__), "policy", "manylinux-policy.json")))
print(" ".join(next(p for p in policies if p["name"] + "_x86_64" == sys.argv[1])["lib_whitelist"]))
EOF
)"
module="$(ls "$site"/_pyulvarix_cppwrappers*.so)"
status=0
while read -r name _ path _; do
  case "$name" in linux-vdso.so.*|/*ld-linux*) continue ;; esac
  case "$path" in "$site"/*) continue ;; esac
  case " $allowed " in *" $name "*) continue ;; esac
  echo "wheel: the module loads $name from $path, neither from the wheel nor from the system set" >&2
  status=1
done < <(env -u LD_LIBRARY_PATH ldd "$module")
[ $status -eq 0 ] || exit 1

# A type checker finds the installed stubs: a misused argument is reported.
echo "wheel: type-checking a program against the installed stubs"
printf 'import _pyulvarix_cppwrappers as ulv\nulv.load_ctile(ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement(8192, 3, 40, 10)), "not bytes")\n' \
  >"$work/typed.py"
if python3 -m mypy --python-executable "$work/venv/bin/python" --no-incremental --cache-dir "$work/mypy-cache" \
  "$work/typed.py" >"$work/mypy.log" 2>&1 || ! grep -q 'incompatible type "str"; expected "bytes"' "$work/mypy.log"; then
  cat "$work/mypy.log"
  echo "wheel: mypy does not report the misuse through the installed stubs" >&2
  exit 1
fi

echo "wheel: running examples/first_model.py from an empty folder"
mkdir "$work/empty"
(cd "$work/empty" && env -u LD_LIBRARY_PATH "$work/venv/bin/python" "$root/examples/first_model.py")
# What the bindings do through pybind11's internals, on the series the wheel was built with: an argument
# that converts to no overload, a class without a constructor, signatures, the context a tile keeps alive and
# an enumeration field read as a view of the field.
(cd "$work/empty" && env -u LD_LIBRARY_PATH "$work/venv/bin/python" - <<'EOF'
import gc, inspect, weakref
import _pyulvarix_cppwrappers as ulv
he = ulv.HeContext.create("SEAL_CKKS", ulv.HeConfigRequirement.insecure(512, 2, 30, 10))
for call in (lambda: ulv.load_encrypted_data(he, bytearray(b"x")), lambda: ulv.load_ctile(he, bytearray(b"x")),
             lambda: ulv.StatisticApi()):
    try:
        call()
        raise SystemExit("wheel: a refused call returned")
    except TypeError:
        pass
assert "num_slots" in inspect.signature(ulv.HeConfigRequirement.insecure).parameters
assert "ulvarix::" not in ulv.Encoder.encode_encrypt.__doc__
tile = ulv.Encoder(he).encode_encrypt([1.0, 2.0])
ref = weakref.ref(he)
del he
gc.collect()
assert ref() is not None and ulv.Encoder(ref()).decrypt_decode_double(tile)[1].round(3) == 2.0
pf = ulv.PublicFunctions()
rotate = pf.rotate
pf.rotate = ulv.RotationSetType.NO_ROTATIONS
assert rotate == ulv.RotationSetType.NO_ROTATIONS, "an enumeration read from a field does not follow it"
config = ulv.BootstrapConfig()
verbose = config.verbose
config.verbose = ulv.VERBOSITY_DETAILED
assert verbose == ulv.VERBOSITY_DETAILED, "an enumeration read from a field does not follow it"
print("wheel: bindings checked")
EOF
)
# No call ends the interpreter on this series either: every method with None or another class's object as self,
# every constructor on another class's object (a derived class's included) or on one already constructed, every
# callable with arguments of the wrong type (the developer build's test runs the same sweep).
echo "wheel: calling every method with a wrong self and every callable with wrong arguments"
(cd "$work/empty" && env -u LD_LIBRARY_PATH "$work/venv/bin/python" "$root/tests/python/call_sweep.py" \
  >"$work/sweep.out" 2>"$work/sweep.err") ||
  { cat "$work/sweep.out"; tail -3 "$work/sweep.err"; echo "wheel: a call with a wrong self or arguments failed" >&2; exit 1; }
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$wheel" "$keep/"
fi
