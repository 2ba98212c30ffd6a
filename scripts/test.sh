#!/bin/sh
# Installs what the tests need, builds everything and runs every test inside a private D-Bus
# session with an unlocked gnome-keyring, a fresh HOME and XDG_DATA_HOME, and offscreen Qt.
# DIDORARURUZ_PRESET=<preset> (asan-ubsan, tsan, dev) builds and runs that preset of
# CMakePresets.json instead, with its sanitizer settings and its own number of parallel tests.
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
        # The daemon may return before it owns its name on the bus; a test that asks earlier
        # finds no keyring. The default collection is asked for only once the name is owned,
        # since asking an unowned name would start a second, locked daemon.
        keyring_ready() {
            dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true" &&
                dbus-send --session --print-reply --dest=org.freedesktop.secrets \
                    /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
                    string:default 2>/dev/null | grep -q "/collection/"
        }
        polls=0
        until keyring_ready; do
            if [ "$polls" -ge 50 ]; then
                echo "gnome-keyring-daemon did not offer org.freedesktop.secrets and its default collection on the session bus within 5 seconds" >&2
                exit 1
            fi
            sleep 0.1
            polls=$((polls + 1))
        done
        if [ -n "${DIDORARURUZ_PRESET:-}" ]; then
            exec ctest --preset "$DIDORARURUZ_PRESET" "$@"
        fi
        cd "${DIDORARURUZ_BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" "$@"
    ' sh "$@"
