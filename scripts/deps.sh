#!/usr/bin/env bash
# Installs the Debian packages Brisvane needs to build, run and test. Only what is missing is installed.
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config
    # libraries
    qt6-base-dev libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libcli11-dev libssl-dev
    libcurl4-openssl-dev libpcre2-dev libasio-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest python3-dnspython
    dnsperf dnsmasq dnsutils faketime xvfb evilwm xdotool x11-utils xprintidle tmux iproute2 openssl imagemagick
    clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
[ "$(id -u)" -ne 0 ] && SUDO=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
