#!/bin/sh
# Installs the Debian 12 packages the launcher needs; with --test also what the test suite needs.
# Only missing packages are installed.
set -eu

runtime="cmake g++ make pkg-config ccache qt6-base-dev qt6-base-dev-tools libgl-dev nlohmann-json3-dev \
libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libarchive-dev libsecret-1-dev zstd \
fonts-dejavu-core libcpp-httplib-dev default-jdk-headless qt6-translations-l10n"
testing="gnome-keyring dbus dbus-bin dbus-x11 googletest libgtest-dev \
openssl coreutils curl python3 zip desktop-file-utils"

wanted="$runtime"
if [ "${1:-}" = "--test" ]; then
    wanted="$runtime $testing"
fi

missing=""
for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

if [ -n "$missing" ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends $missing
fi
