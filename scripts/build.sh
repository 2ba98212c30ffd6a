#!/bin/sh
# Configures and builds the launcher (and, unless told otherwise, the tests) in ./build, or in
# the folder named by DIDORARURUZ_BUILD_DIR. With DIDORARURUZ_PRESET it builds that preset of
# CMakePresets.json instead, in the preset's own folder. DIDORARURUZ_BUILD_JOBS caps the jobs.
set -eu
cd "$(dirname "$0")/.."
jobs="${DIDORARURUZ_BUILD_JOBS:-$(nproc)}"
if [ -n "${DIDORARURUZ_PRESET:-}" ]; then
    cmake --preset "$DIDORARURUZ_PRESET" >/dev/null
    cmake --build --preset "$DIDORARURUZ_PRESET" --parallel "$jobs"
    exit 0
fi
tests="${DIDORARURUZ_BUILD_TESTS:-ON}"
build="${DIDORARURUZ_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDORARURUZ_BUILD_TESTS="$tests" >/dev/null
cmake --build "$build" --parallel "$jobs"
