#!/bin/sh
# Installs what the tests need, builds everything and runs every test inside a private D-Bus
# session with an unlocked gnome-keyring, a fresh HOME and XDG_DATA_HOME, and offscreen Qt.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --test
sh scripts/build.sh

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data"

# A non-empty password: with an empty one the daemon asks through a prompt window and the
# default collection never appears.
keyring_password="didoraruruz-test-$$"

env HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" QT_QPA_PLATFORM=offscreen \
    KEYRING_PASSWORD="$keyring_password" CTEST_OUTPUT_ON_FAILURE=1 \
    dbus-run-session -- sh -c '
        printf %s "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        cd "${DIDORARURUZ_BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" "$@"
    ' sh "$@"
