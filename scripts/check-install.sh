#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a host gets:
#   - exactly the shared object (versioned, with its soname), the C header,
#     quarnkit.pc and the CMake package, nothing else;
#   - the installed shared object exports exactly the C interface (the export
#     test of the test program, run against the installed file);
#   - the example host program builds against the prefix through pkg-config
#     and through find_package(QuarnKit), and each build runs.
#
#   scripts/check-install.sh [build-dir [test-program]]
#       (default: build, and the test program of that build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
# The export test may come from another build's test program (the g++ build
# may be configured without the tests).
TESTS=${2:-$BUILD/tests/quarnkit_tests}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnkit-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix
CC=${CC:-cc}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

# The library folder as the build chose it (lib, or lib/<triplet>).
pc=$(cd "$PREFIX" && find . -name quarnkit.pc | sed 's|^\./||')
[ -n "$pc" ] || fail "no quarnkit.pc installed"
libdir=$(dirname "$(dirname "$pc")")
version=$(sed -n 's/^Version: *//p' "$PREFIX/$pc")
major=${version%%.*}

expected=$(sort <<EOF
include/quarnkit/quarnkit.h
$libdir/libquarnkit.so
$libdir/libquarnkit.so.$major
$libdir/libquarnkit.so.$version
$libdir/pkgconfig/quarnkit.pc
$libdir/cmake/QuarnKit/QuarnKitConfig.cmake
$libdir/cmake/QuarnKit/QuarnKitConfigVersion.cmake
$libdir/cmake/QuarnKit/QuarnKitTargets.cmake
EOF
)
# The per-configuration part of the CMake package is named after the build type.
installed=$(cd "$PREFIX" && find . \( -type f -o -type l \) | sed 's|^\./||' |
  grep -v '^'"$libdir"'/cmake/QuarnKit/QuarnKitTargets-[a-z]*\.cmake$' | sort)
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") >&2 || true
  fail "the installed files differ from the expected set (< expected, > installed)"
fi
ls "$PREFIX/$libdir/cmake/QuarnKit/"QuarnKitTargets-*.cmake >/dev/null 2>&1 ||
  fail "no per-configuration targets file in the CMake package"
[ "$(readlink "$PREFIX/$libdir/libquarnkit.so")" = "libquarnkit.so.$major" ] ||
  fail "libquarnkit.so does not point to libquarnkit.so.$major"
[ "$(readlink "$PREFIX/$libdir/libquarnkit.so.$major")" = "libquarnkit.so.$version" ] ||
  fail "libquarnkit.so.$major does not point to libquarnkit.so.$version"
soname=$(readelf -d "$PREFIX/$libdir/libquarnkit.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquarnkit.so.$major" ] || fail "soname is '$soname', not libquarnkit.so.$major"
cmp -s "$ROOT/include/quarnkit/quarnkit.h" "$PREFIX/include/quarnkit/quarnkit.h" ||
  fail "the installed header differs from include/quarnkit/quarnkit.h"
echo "installed: $(tr '\n' ' ' <<<"$installed")"

# The export test, against the installed file; its output only when it
# does not pass.
QRN_EXPORT_CHECK_LIBRARY="$PREFIX/$libdir/libquarnkit.so.$version" \
  "$TESTS" --gtest_brief=1 --gtest_filter=SharedObject.ExportsExactlyTheCInterface >"$WORK/export.log" 2>&1 ||
  { cat "$WORK/export.log"; fail "the installed library's exports"; }
grep -q '^\[  PASSED  \] 1 test' "$WORK/export.log" || { cat "$WORK/export.log"; fail "the export test did not run"; }
echo "exports: exactly the C interface"

# A host built through pkg-config.
export PKG_CONFIG_PATH="$PREFIX/$libdir/pkgconfig"
[ "$(pkg-config --modversion quarnkit)" = "$version" ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046
"$CC" -Wall -Wextra -Werror -DQRN_LINKED "$ROOT/examples/host_example.c" \
  $(pkg-config --cflags quarnkit) -o "$WORK/host-pkgconfig" $(pkg-config --libs quarnkit) -lpthread \
  -Wl,-rpath,"$(pkg-config --variable=libdir quarnkit)"
"$WORK/host-pkgconfig" >"$WORK/pkgconfig.log" 2>&1 || { cat "$WORK/pkgconfig.log"; fail "the pkg-config host"; }
tail -n 1 "$WORK/pkgconfig.log" | sed 's/^/pkg-config host: /'

# A host built through the CMake package.
cmake -S "$ROOT/examples/installed" -B "$WORK/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$WORK/host-cmake" >/dev/null
"$WORK/host-cmake/host_example" >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log"; fail "the find_package host"; }
tail -n 1 "$WORK/cmake.log" | sed 's/^/find_package host: /'
# Both hosts run the installed library, not the one in the build tree.
for host in host-pkgconfig host-cmake/host_example; do
  lib=$(ldd "$WORK/$host" | awk '/libquarnkit/ { print $3 }')
  [ "$(realpath "$lib")" = "$(realpath "$PREFIX/$libdir/libquarnkit.so.$version")" ] ||
    fail "$host loads $lib"
done
echo "install check passed"
