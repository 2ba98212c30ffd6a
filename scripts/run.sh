#!/bin/sh
# Installs what the launcher needs, builds it and starts it.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
DIDORARURUZ_BUILD_TESTS=OFF sh scripts/build.sh
exec ./build/didoraruruz "$@"
