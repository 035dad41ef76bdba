#!/usr/bin/env bash
# The sanitizer build: the core's C++ tests and all extension modules built
# again with AddressSanitizer and UndefinedBehaviorSanitizer (gcc's) in a
# build folder of their own, then the C++ tests and the Python tests run
# against it. Any sanitizer report fails the run.
#
#   tools/sanitize.sh [pytest arguments ...]
#
# The C++ tests run with leak checking on. The Python tests run in Debian's
# /usr/bin/python3 with the AddressSanitizer runtime preloaded (the
# interpreter itself is not instrumented) and leak checking off, since the
# interpreter keeps much of its own memory until exit; reference counts and
# leaks at the Python level are checked by the tests themselves.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/sanitize"
STAGE="$BUILD/stage"
PYTHON=/usr/bin/python3
CXX="${SANITIZE_CXX:-g++}"

say() { printf '==> %s\n' "$*"; }

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
asan_common="abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1${symbolizer:+:external_symbolizer_path=$symbolizer}"

say "sanitizer build in build/sanitize ($CXX, address + undefined)"
# float-cast-overflow is not part of gcc's "undefined" group; a real truncated
# into an integer out of range is exactly the kind of fault wanted here.
args=(
  -Db_sanitize=address,undefined
  -Db_lundef=false
  -Dbuildtype=debugoptimized
  "-Dcpp_args=-fno-omit-frame-pointer -fno-sanitize-recover=all -fsanitize=float-cast-overflow"
  "-Dcpp_link_args=-fno-sanitize-recover=all -fsanitize=float-cast-overflow"
  -Dcore_tests=enabled
  -Dcore_benchmarks=disabled
)
mkdir -p "$ROOT/build"
if [ -f "$BUILD/build.ninja" ]; then
  args=(--reconfigure "${args[@]}")
else
  # The modules are built for the interpreter the Python tests run in.
  printf "[binaries]\npython = '%s'\n" "$PYTHON" >"$BUILD.native.ini"
  args+=(--native-file "$BUILD.native.ini")
fi
CXX="$CXX" meson setup "$BUILD" "${args[@]}" >"$BUILD.setup.log" 2>&1 || {
  cat "$BUILD.setup.log" >&2
  exit 1
}
meson compile -C "$BUILD" >"$BUILD.compile.log" 2>&1 || {
  tail -n 60 "$BUILD.compile.log" >&2
  exit 1
}

failed=()

say "C++ tests (sanitized, leak checking on)"
# Under the sanitizers the tests run a few times slower than their timeouts
# assume.
if ! ASAN_OPTIONS="detect_leaks=1:$asan_common" meson test -C "$BUILD" --print-errorlogs -t 4; then
  failed+=("C++ tests")
fi

# The modules as a package tree: installed into a staging folder.
rm -rf "$STAGE"
meson install -C "$BUILD" --destdir "$STAGE" --quiet >/dev/null
module="$(find "$STAGE" -name 'elcomp26*.so' -print -quit)"
if [ -z "$module" ]; then
  echo "sanitize: elcomp26 was not installed into $STAGE" >&2
  exit 1
fi
site="$(dirname "$module")"

runtime="$("$CXX" -print-file-name=libasan.so)"
if [ ! -e "$runtime" ]; then
  echo "sanitize: no AddressSanitizer runtime found ($runtime)" >&2
  exit 1
fi
# The C++ runtime is preloaded as well: the interpreter does not link it, and
# AddressSanitizer finds the functions it wraps (__cxa_throw, which every C++
# exception passes through) only in libraries present when it starts.
cxx_runtime="$("$CXX" -print-file-name=libstdc++.so)"

# Prints the file each module is imported from, so that the log shows the
# tests ran against the sanitized build; fails where one is not from it.
check_imports() {
  "$PYTHON" -P - "$site" <<'EOF'
import importlib, sys
site = sys.argv[1]
for name in ("elcomp26", "elcomp", "sumform._core"):
    try:
        module = importlib.import_module(name)
    except ImportError as error:
        print(f"    {name}: not built ({error})")
        continue
    print(f"    {name}: {module.__file__}")
    if not module.__file__.startswith(site):
        sys.exit(f"{name} is not imported from the sanitizer build")
EOF
}

say "Python tests (sanitized modules, $PYTHON with the ASan runtime preloaded)"
# Out-of-memory under AddressSanitizer is fatal instead of a bad_alloc, so
# the tests that exhaust an address-space limit cannot run here; the C++
# allocation failure test covers the core's side under the sanitizers.
export LD_PRELOAD="$runtime $cxx_runtime"
export ASAN_OPTIONS="detect_leaks=0:$asan_common"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
export SUMFORMS_SANITIZED=1
if ! check_imports; then
  failed+=("imports")
# --capture=sys: a sanitizer writes its report to file descriptor 2 and then
# aborts, which pytest's default capture would swallow.
elif ! "$PYTHON" -P -m pytest "$ROOT/tests" -q -p no:cacheprovider --capture=sys \
  -k "not memory_error_when_the_interpreter_cannot_allocate" "$@"; then
  failed+=("Python tests")
fi
unset LD_PRELOAD

if [ "${#failed[@]}" -ne 0 ]; then
  say "sanitize FAILED: ${failed[*]}"
  exit 1
fi
say "sanitize: no reports"
