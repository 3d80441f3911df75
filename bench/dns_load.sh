#!/usr/bin/env bash
# Load runs over loopback: dnsperf against the proxy and against dnsmasq, both given the same blocklist and the
# same upstream (a second dnsmasq that answers every name with 192.0.2.1, TTL 300). For each run it reports
# queries per second, loss, and the server's CPU time per query from /proc/PID/stat, since on two cores dnsperf
# itself is the ceiling for qps.
#
# Usage: bench/dns_load.sh [BUILD_DIR]   (as root; environment: RUN_SECONDS, PATTERNS, PROXY_THREADS)
set -euo pipefail

BUILD_DIR=${1:-build}
RUN_SECONDS=${RUN_SECONDS:-8}
PATTERNS=${PATTERNS:-100000}
PROXY_THREADS=${PROXY_THREADS:-2}
UPSTREAM=127.0.0.2 UPSTREAM_PORT=5301
PROXY_PORT=5300 PEER_PORT=5302
SERVER="$BUILD_DIR/bench/dns_proxy_bench_server"
CLK_TCK=$(getconf CLK_TCK)

for tool in dnsperf dnsmasq dig; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: cmake --build --preset default --target dns_proxy_bench_server" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
# A server that died makes every later figure meaningless: stop and show its log.
check_alive() {
    local pid label
    for label in upstream proxy peer; do
        case $label in upstream) pid=$UPSTREAM_PID ;; proxy) pid=$PROXY_PID ;; peer) pid=$PEER_PID ;; esac
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "the $label server has exited; its log:" >&2
            tail -20 "$WORK/$label.log" >&2
            exit 1
        fi
    done
}
trap cleanup EXIT

# The same random domains for both servers: "*.d" for the proxy and address=/d/ for dnsmasq mean the same
# thing (d and every name under it).
/usr/bin/python3 - "$WORK" "$PATTERNS" <<'EOF'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
chars = 'abcdefghijklmnopqrstuvwxyz0123456789'
tlds = ['com', 'net', 'org', 'io', 'de', 'info', 'xyz', 'fr']
doms = set()
while len(doms) < n:
    doms.add(''.join(random.choice(chars) for _ in range(random.randint(5, 12))) + '.' + random.choice(tlds))
doms = sorted(doms)
open(f'{work}/proxy_blocklist.txt', 'w').write(''.join(f'*.{d}\n' for d in doms))
open(f'{work}/dnsmasq_block.conf', 'w').write(''.join(f'address=/{d}/\n' for d in doms))
sample = random.sample(doms, min(5000, n))
open(f'{work}/q_blocked.txt', 'w').write(''.join(random.choice(['', 'www.', 'cdn.']) + d + ' A\n' for d in sample))
# 200 names: fewer than either cache holds, so after one pass every query is a hit.
open(f'{work}/q_cached.txt', 'w').write(''.join(f'host{i}.allowed.test A\n' for i in range(200)))
open(f'{work}/q_fresh.txt', 'w').write(''.join(f'fresh{i}.unlisted.test A\n' for i in range(100000)))
EOF

dnsmasq -k --no-resolv --no-hosts --address=/#/192.0.2.1 --local-ttl=300 --cache-size=0 --user=root --pid-file= \
    --listen-address=$UPSTREAM --bind-interfaces --port=$UPSTREAM_PORT >"$WORK/upstream.log" 2>&1 &
UPSTREAM_PID=$!
PIDS+=("$UPSTREAM_PID")
"$SERVER" 127.0.0.1 $PROXY_PORT $UPSTREAM $UPSTREAM_PORT "$WORK/proxy_blocklist.txt" "$PROXY_THREADS" \
    >"$WORK/proxy.log" 2>&1 &
PROXY_PID=$!
PIDS+=("$PROXY_PID")
dnsmasq -k --no-resolv --no-hosts --server=$UPSTREAM#$UPSTREAM_PORT --cache-size=10000 --user=root --pid-file= \
    --conf-file="$WORK/dnsmasq_block.conf" --listen-address=127.0.0.1 --bind-interfaces --port=$PEER_PORT \
    >"$WORK/peer.log" 2>&1 &
PEER_PID=$!
PIDS+=("$PEER_PID")

ready() { dig +time=1 +tries=1 +short @"$1" -p "$2" ready.allowed.test A | grep -q 192.0.2.1; }
for _ in $(seq 60); do
    ready $UPSTREAM $UPSTREAM_PORT && ready 127.0.0.1 $PROXY_PORT && ready 127.0.0.1 $PEER_PORT && break
    sleep 1
done
ready 127.0.0.1 $PROXY_PORT && ready 127.0.0.1 $PEER_PORT || { echo "servers did not come up" >&2; exit 1; }

# Whole-process CPU ticks, reaped children included (dnsmasq forks one per TCP connection).
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }

RESULTS="$WORK/results.txt"
# run SCENARIO SERVER_NAME PID PORT QUERY_FILE [dnsperf options...]
run() {
    local scenario=$1 name=$2 pid=$3 port=$4 file=$5
    shift 5
    check_alive
    local out="$WORK/perf.txt" c0 c1
    for attempt in 1 2; do
        c0=$(cpu_ticks "$pid")
        timeout $((RUN_SECONDS + 30)) dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$RUN_SECONDS" -T 1 "$@" \
            >"$out" 2>&1 || true
        c1=$(cpu_ticks "$pid")
        grep -q "Queries completed" "$out" && break
        # dnsperf itself sometimes ends early in TCP mode; say so and try once more.
        echo "dnsperf gave no statistics for '$scenario' on $name (attempt $attempt):" >&2
        tail -3 "$out" >&2
    done
    local completed qps lost
    completed=$(awk '/Queries completed/ {print $3}' "$out")
    qps=$(awk '/Queries per second/ {printf "%.0f", $4}' "$out")
    lost=$(awk '/Queries lost/ {gsub(/[()]/, "", $4); print $4}' "$out")
    local us="n/a"
    [ "${completed:-0}" -gt 0 ] && us=$(awk -v t=$((c1 - c0)) -v q="$completed" -v hz="$CLK_TCK" \
        'BEGIN {printf "%.2f", t * 1e6 / hz / q}')
    printf '%-28s %-8s %9s %8s %12s\n' "$scenario" "$name" "${qps:-0}" "${lost:-?}" "$us" | tee -a "$RESULTS"
    LAST_QPS=${qps:-0}
}
warm() { dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/q_cached.txt" -n 1 -T 1 >/dev/null 2>&1 || true; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $PATTERNS patterns; $RUN_SECONDS s per run" | tee "$RESULTS"
printf '%-28s %-8s %9s %8s %12s\n' scenario server qps lost cpu_us/query | tee -a "$RESULTS"
UDP=(-c 4 -q 200)
# TCP: one query per connection, as the proxy serves it, at a bounded rate (dnsperf's reconnecting mode is
# itself unreliable when pushed).
TCP=(-m tcp -O num-queries-per-conn=1 -c 10 -q 50)
TCP_RATE=${TCP_RATE:-3000}

for scenario in blocked cached; do
    file="$WORK/q_$scenario.txt"
    warm $PEER_PORT
    run "udp $scenario" dnsmasq $PEER_PID $PEER_PORT "$file" "${UDP[@]}"
    peer_qps=$LAST_QPS
    warm $PROXY_PORT
    run "udp $scenario" proxy $PROXY_PID $PROXY_PORT "$file" "${UDP[@]}"
    warm $PROXY_PORT
    run "udp $scenario @dnsmasq rate" proxy $PROXY_PID $PROXY_PORT "$file" "${UDP[@]}" -Q "$peer_qps"
done

for scenario in blocked cached; do
    file="$WORK/q_$scenario.txt"
    warm $PEER_PORT
    run "tcp $scenario" dnsmasq $PEER_PID $PEER_PORT "$file" "${TCP[@]}" -Q "$TCP_RATE"
    warm $PROXY_PORT
    run "tcp $scenario" proxy $PROXY_PID $PROXY_PORT "$file" "${TCP[@]}" -Q "$TCP_RATE"
done

# Every upstream dead: the upstream is stopped, so its sockets take queries and never answer. A trickle of
# unlisted names keeps queries waiting on it throughout; blocked and cached answers should keep their rate.
for pair in "dnsmasq $PEER_PID $PEER_PORT" "proxy $PROXY_PID $PROXY_PORT"; do
    read -r name pid port <<<"$pair"
    warm "$port"
    kill -STOP "$UPSTREAM_PID"
    dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/q_fresh.txt" -l $((2 * RUN_SECONDS + 2)) -Q 200 -T 1 >/dev/null 2>&1 &
    trickle=$!
    run "dead upstream, blocked" "$name" "$pid" "$port" "$WORK/q_blocked.txt" "${UDP[@]}"
    run "dead upstream, cached" "$name" "$pid" "$port" "$WORK/q_cached.txt" "${UDP[@]}"
    wait "$trickle" || true
    kill -CONT "$UPSTREAM_PID"
done

echo
echo "proxy log:"
cat "$WORK/proxy.log"
