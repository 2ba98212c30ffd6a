#!/bin/sh
# Configures and builds the launcher (and, unless told otherwise, the tests) in ./build, or in
# the folder named by DIDORARURUZ_BUILD_DIR.
set -eu
cd "$(dirname "$0")/.."
tests="${DIDORARURUZ_BUILD_TESTS:-ON}"
build="${DIDORARURUZ_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDORARURUZ_BUILD_TESTS="$tests" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
