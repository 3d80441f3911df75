#!/usr/bin/env bash
# Installs Brisvane and runs it as a service on this machine.
#
#   scripts/install.sh              install dependencies, build, install into the install directory, write a default
#                                   config.json when none exists, install, enable and start the systemd unit
#   scripts/install.sh --uninstall  stop the service, put the DNS settings back, remove the unit; the install
#                                   directory and its data stay
#
# The running service enforces for real: it shuts this machine down during the night window and once the daily
# limit is used up, and suspends it for the hourly break.
#
# Environment:
#   BRISVANE_PREFIX    install directory (default /opt/brisvane)
#   BRISVANE_EXE       install this already built executable instead of building one
#   BRISVANE_UNIT_DIR  where the systemd unit goes (default /etc/systemd/system)
set -euo pipefail
cd "$(dirname "$0")/.."

PREFIX="${BRISVANE_PREFIX:-/opt/brisvane}"
UNIT_DIR="${BRISVANE_UNIT_DIR:-/etc/systemd/system}"
UNIT=brisvane.service
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)

# The path goes into the unit's command line, so keep it to characters that need no quoting there.
if ! [[ "$PREFIX" =~ ^/[A-Za-z0-9._/+-]*$ ]]; then
    echo "install.sh: BRISVANE_PREFIX must be an absolute path of letters, digits and . _ / + -: $PREFIX" >&2
    exit 2
fi

# Whether systemd manages this boot; "offline" (or no answer at all) means it does not.
systemd_running() {
    local state
    command -v systemctl >/dev/null 2>&1 || return 1
    state="$(systemctl is-system-running 2>/dev/null || true)"
    case "$state" in
        "" | offline | unknown) return 1 ;;
        *) return 0 ;;
    esac
}

install_all() {
    local exe="${BRISVANE_EXE:-}"
    if [ -z "$exe" ]; then
        scripts/deps.sh
        cmake --preset default >/dev/null
        cmake --build --preset default --target brisvane
        exe=build/brisvane
    fi

    "${SUDO[@]}" install -d -m 755 "$PREFIX"
    "${SUDO[@]}" install -m 755 "$exe" "$PREFIX/brisvane"
    echo "Installed $PREFIX/brisvane"
    if [ ! -e "$PREFIX/config.json" ]; then
        "${SUDO[@]}" install -m 644 packaging/config.default.json "$PREFIX/config.json"
        echo "Wrote the default configuration $PREFIX/config.json"
    fi

    if ! systemd_running; then
        echo "systemd is not running on this machine: no service was installed or started."
        echo "Run the service by hand as root:"
        echo "    sudo $PREFIX/brisvane service"
        return 0
    fi

    local unit_text
    unit_text="$(sed "s#/opt/brisvane#$PREFIX#g" packaging/brisvane.service)"
    "${SUDO[@]}" install -d -m 755 "$UNIT_DIR"
    printf '%s\n' "$unit_text" | "${SUDO[@]}" tee "$UNIT_DIR/$UNIT" >/dev/null
    "${SUDO[@]}" chmod 644 "$UNIT_DIR/$UNIT"
    "${SUDO[@]}" systemctl daemon-reload
    "${SUDO[@]}" systemctl enable "$UNIT"
    "${SUDO[@]}" systemctl restart "$UNIT"
    echo "Started $UNIT. It shuts this machine down during the night window and once the daily limit is used up."
    echo "Status: $PREFIX/brisvane status    Log: /root/notify.log    Uninstall: scripts/install.sh --uninstall"
}

uninstall_all() {
    if systemd_running; then
        "${SUDO[@]}" systemctl stop "$UNIT" || true
        "${SUDO[@]}" systemctl disable "$UNIT" || true
    else
        echo "systemd is not running on this machine: stop a service you started by hand yourself."
    fi
    # The stopping service puts the resolver back itself; this catches what a crashed run may have left.
    if [ -x "$PREFIX/brisvane" ]; then
        echo "Restoring DNS settings: $PREFIX/brisvane restore-dns"
        "${SUDO[@]}" "$PREFIX/brisvane" restore-dns || echo "DNS settings were not restored; run '$PREFIX/brisvane restore-dns' as root."
    fi
    if [ -e "$UNIT_DIR/$UNIT" ]; then
        "${SUDO[@]}" rm -f "$UNIT_DIR/$UNIT"
        systemd_running && "${SUDO[@]}" systemctl daemon-reload
        echo "Removed $UNIT_DIR/$UNIT"
    fi
    echo "The install directory $PREFIX is left in place with its configuration and data; remove it to delete them."
}

case "${1:-}" in
    "") install_all ;;
    --uninstall) uninstall_all ;;
    -h | --help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0" ;;
    *) echo "usage: scripts/install.sh [--uninstall]" >&2; exit 2 ;;
esac
