#!/bin/sh
# README command 1: installs what is needed, builds the launcher and the local stand-in for its
# web service, starts the service on a free loopback port and runs the launcher against it with
# a data folder of its own, so the user's real launcher data stays untouched. The service stops
# when the launcher exits; its account and sessions stay for the next run. "--reset" as the
# first argument makes the service forget them (a new password); other arguments go to the
# launcher.
set -eu
cd "$(dirname "$0")/.."
reset=""
if [ "${1:-}" = "--reset" ]; then
    reset="--reset"
    shift
fi

# Checked before anything is built or started: without a display the launcher cannot open its
# window (Qt aborts). A platform of Qt's that needs none (QT_QPA_PLATFORM=offscreen, vnc) may be
# chosen by the caller.
case "${QT_QPA_PLATFORM:-}" in
"" | xcb* | wayland*) needs_display=yes ;;
*) needs_display="" ;;
esac
if [ -n "$needs_display" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: neither DISPLAY nor WAYLAND_DISPLAY is set, and the launcher needs one for" >&2
    echo "its window. Run this from a desktop session, or see \"What a run needs\" in README.md" >&2
    echo "for a machine without a desktop (Xvfb, dbus-run-session, gnome-keyring-daemon)." >&2
    exit 1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
    echo "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset): the keyring cannot be reached," >&2
    echo "so start-up and sign-in wait a few seconds for it and the session is not kept between" >&2
    echo "runs. See \"What a run needs\" in README.md." >&2
fi

sh scripts/install-deps.sh
DIDORARURUZ_BUILD_TESTS=OFF sh scripts/build.sh

build="${DIDORARURUZ_BUILD_DIR:-build}"
launcher="$build/didoraruruz"
service="$build/tools/local-service/didoraruruz-local-service"
if [ -e "$build/config.json" ]; then
    # The launcher reads the file beside it before the data folder's, so the demo would not
    # reach the local service.
    echo "Move $build/config.json away first: it would override the demo's configuration." >&2
    exit 1
fi

demo="$(cd "$build" && pwd)/demo"
data="$demo/data"
config="$data/didoraruruz/config.json"
ready="$demo/service/ready"
log="$demo/service.log"
mkdir -p "$data/didoraruruz" "$demo/service"
rm -f "$ready"

# Limited to 4 MiB/s so that the download progress can be watched. DIDORARURUZ_SERVICE_ARGS adds
# service options, such as "--pack-version 2" to try an update.
# shellcheck disable=SC2086
# The service writes its own log, readable by the owner only: it holds the password.
"$service" --data-dir "$demo/service" --ready-file "$ready" --log-file "$log" --rate-limit 4096 \
    $reset ${DIDORARURUZ_SERVICE_ARGS:-} &
service_pid=$!
stop_service() {
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

waited=0
while [ ! -s "$ready" ]; do
    if ! kill -0 "$service_pid" 2>/dev/null || [ "$waited" -ge 300 ]; then
        echo "The local service did not start; its log:" >&2
        cat "$log" >&2 || true
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
base_url="$(sed -n 's/^base_url=//p' "$ready")"
email="$(sed -n 's/^email=//p' "$ready")"
password="$(sed -n 's/^password=//p' "$ready")"

# Settings saved by an earlier demo run stay; only the service address changes.
if [ -f "$config" ] && grep -q '"base_url"' "$config"; then
    sed -i "s|\"base_url\": *\"[^\"]*\"|\"base_url\": \"$base_url\"|" "$config"
else
    printf '{\n  "endpoints": {\n    "base_url": "%s"\n  }\n}\n' "$base_url" >"$config"
fi

echo "Local service: $base_url (log: $log)"
echo "Demo account:  $email"
echo "Password:      $password"

status=0
XDG_DATA_HOME="$data" "$launcher" "$@" || status=$?
exit "$status"
