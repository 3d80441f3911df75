#!/usr/bin/env bash
# Builds Brisvane and installs it into an install directory (default /opt/brisvane; BRISVANE_PREFIX overrides).
# The configuration file is written with its defaults only when none exists.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${BRISVANE_PREFIX:-/opt/brisvane}"
SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)

scripts/deps.sh
cmake --preset default -DBRISVANE_BUILD_TESTS=OFF -DBRISVANE_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default --target brisvane

"${SUDO[@]}" install -d -m 755 "$PREFIX"
"${SUDO[@]}" install -m 755 build/brisvane "$PREFIX/brisvane"
if [ ! -e "$PREFIX/config.json" ]; then
    "${SUDO[@]}" install -m 644 packaging/config.default.json "$PREFIX/config.json"
fi
echo "Installed $PREFIX/brisvane"
"$PREFIX/brisvane" mode
