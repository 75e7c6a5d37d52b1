#!/usr/bin/env bash
# scripts/run --build-only on a build directory whose first configure failed,
# as it does when a package is missing (here GTest, by a find_package()
# turned off): the directory holds a cache but no build files. scripts/run
# must configure it again with its own options, build, and leave the program
# there. Builds the program once, in a temporary directory: the failed
# configure also leaves -O0 as the flags of the build type scripts/run
# chooses, and as scripts/run sets only its own options that stays, so the
# build, which is not what is checked here, takes a fraction of the time.
#
# Exit status 77 (skipped) when a package the program needs is missing:
# a test does not install packages.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/common.sh
source "$here/../../scripts/common.sh"

absent=$(missing_packages "${RUN_PACKAGES[@]}")
if [ -n "$absent" ]; then
  echo "SKIP: Debian packages missing: ${absent//$'\n'/ }"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tollimar-run-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
dir=$work/build

fail() { echo "FAIL: $*"; exit 1; }

if cmake -S "$ROOT" -B "$dir" -DBUILD_TESTING=ON \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 \
     >"$work/first.log" 2>&1; then
  fail "the first configure was meant to fail"
fi
[ -f "$dir/CMakeCache.txt" ] || fail "the failed configure left no cache behind"

if ! BUILD_DIR=$dir "$ROOT/scripts/run" --build-only >"$work/run.log" 2>&1; then
  tail -n 60 "$work/run.log"
  fail "scripts/run --build-only failed on the directory"
fi
[ -x "$dir/app/tollimar" ] || fail "no program at $dir/app/tollimar"
grep -qx 'BUILD_TESTING:BOOL=OFF' "$dir/CMakeCache.txt" ||
  fail "the cache kept BUILD_TESTING from the failed configure"
echo "PASS: scripts/run --build-only mended the directory and built the program"
