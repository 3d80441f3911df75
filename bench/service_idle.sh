#!/usr/bin/env bash
# Idle cost of the enforcement service: CPU seconds per hour of ticking and peak resident memory.
#
# Runs `brisvane service` from a temporary install directory for DURATION seconds (default 600) on a day profile
# that never blocks, with stand-ins for the power and time tools first on PATH (nothing is shut down or suspended),
# then reads the process's own CPU time and memory high-water mark from /proc. The cost per hour is taken after the
# first WARMUP seconds, so that start-up does not count as ticking.
#
#   bench/service_idle.sh [DURATION] [EXECUTABLE]
set -euo pipefail
DURATION="${1:-600}"
EXE="$(realpath "${2:-$(dirname "$0")/../build/brisvane}")"
WORK="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/install" "$WORK/home" "$WORK/bin"
cp "$EXE" "$WORK/install/brisvane"
cat >"$WORK/install/config.json" <<'JSON'
{
    "weekday": {"DAILY_LIMIT_HOURS": 24, "POMODORO_START": 60, "BLOCK_START": "03:00", "BLOCK_END": "03:01"},
    "weekend": {"DAILY_LIMIT_HOURS": 24, "POMODORO_START": 60, "BLOCK_START": "03:00", "BLOCK_END": "03:01"},
    "DNS_BLOCKLIST": []
}
JSON
printf '#!/bin/sh\necho yes\n' >"$WORK/bin/timedatectl"
for tool in shutdown systemctl; do printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/$tool"; done
chmod +x "$WORK/bin/"*

HOME="$WORK/home" PATH="$WORK/bin:$PATH" "$WORK/install/brisvane" service >/dev/null 2>&1 &
PID=$!

# Nanoseconds on CPU of every thread of the service (schedstat is far finer than the 10 ms of /proc/PID/stat).
cpu_ns() { cat /proc/"$PID"/task/*/schedstat | awk '{sum += $1} END {printf "%d", sum}'; }

WARMUP=10
sleep "$WARMUP"
START_NS=$(cpu_ns)
sleep "$((DURATION - WARMUP))"
[ -d "/proc/$PID" ] || { echo "the service ended early; see $WORK/home/notify.log" >&2; exit 1; }
END_NS=$(cpu_ns)

TOTAL=$(awk -v n="$END_NS" 'BEGIN {printf "%.3f", n / 1e9}')
STARTUP=$(awk -v n="$START_NS" 'BEGIN {printf "%.3f", n / 1e9}')
PER_HOUR=$(awk -v a="$START_NS" -v b="$END_NS" -v d="$((DURATION - WARMUP))" 'BEGIN {printf "%.3f", (b - a) / 1e9 * 3600 / d}')
HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")
PSS=$(awk '/^Pss:/ {print $2}' "/proc/$PID/smaps_rollup")
DIRTY=$(awk '/^Private_Dirty:/ {print $2}' "/proc/$PID/smaps_rollup")
COUNTED=$(sed -n 's/.*"seconds": \([0-9]*\).*/\1/p' "$WORK/install/usage_file.json")
echo "duration: ${DURATION} s, counted: ${COUNTED} s"
echo "cpu: ${TOTAL} s in all, ${STARTUP} s of it in the first ${WARMUP} s; ticking: ${PER_HOUR} s per hour"
echo "peak rss: ${HWM} kB, rss now: ${RSS} kB (proportional ${PSS} kB, private dirty ${DIRTY} kB)"
echo "libraries: $(awk '$6 ~ /\.so/ {print $6}' "/proc/$PID/maps" | sort -u | xargs -n1 basename | tr '\n' ' ')"
