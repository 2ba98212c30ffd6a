#!/bin/sh
# Renders one PNG per screen and state of the launcher into DIR, offscreen, with the real
# window-wide style sheet. Installs what is missing and builds the renderer in ./build, or in
# the folder named by DIDORARURUZ_BUILD_DIR.
set -eu
if [ "$#" -ne 1 ]; then
    echo "Usage: $0 DIR" >&2
    exit 2
fi
case "$1" in
/*) out="$1" ;;
*) out="$(pwd)/$1" ;;
esac
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
build="${DIDORARURUZ_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target didoraruruz-screenshots --parallel "$(nproc)"
QT_QPA_PLATFORM=offscreen "$build/tools/screenshots/didoraruruz-screenshots" "$out"
echo "Screenshots written to $out"
