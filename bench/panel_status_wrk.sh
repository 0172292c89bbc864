#!/usr/bin/env bash
# The panel's status route under load: the built agent in local-only mode
# watches development printers (200 unless told; half Creality, half Bambu
# Lab, at loopback addresses where nothing answers, so every monitor keeps
# trying to connect), and wrk asks for GET /api/status with 32 connections
# for 30 s. Prints requests/s, the errors wrk saw, the agent's RSS before and
# after, and how long a request that the event loop answers by itself took
# meanwhile.
#
#   bench/panel_status_wrk.sh [--printers N] [build-dir]     (default: 200, build)
set -euo pipefail
cd "$(dirname "$0")/.."
printers=200
if [ "${1:-}" = --printers ]; then
  printers=${2:-}
  shift $(($# < 2 ? $# : 2))
fi
if ! [[ "$printers" =~ ^[0-9]+$ ]] || [ "$printers" -lt 1 ] || [ "$printers" -gt 5000 ]; then
  echo "--printers takes a number from 1 to 5000" >&2
  exit 1
fi
build_dir=${1:-build}
agent_bin="$build_dir/src/app/sparvel-vigla"
if [ ! -x "$agent_bin" ]; then
  echo "no agent at $agent_bin: build it first" >&2
  exit 1
fi
# wrk is one of the packages the README's commands install.
command -v wrk >/dev/null || bash scripts/install-deps.sh

work=$(mktemp -d)
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid"
    wait "$agent_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"panelHost":"127.0.0.1","panelPort":%d}\n' "$port" >"$work/settings.json"
/usr/bin/python3 - "$work/printers.json" "$printers" <<'PY'
import json, sys
printers = []
for n in range(int(sys.argv[2])):
    doc = {"id": f"printer-{n}", "isInFarm": True, "isMonitored": True,
           "customName": f"Yazıcı {n:03d}", "ipAddress": f"127.78.{n // 250}.{n % 250 + 1}"}
    if n % 2:
        doc.update(networkType="Bambu Lab (MQTT)", accessCode="12345678", serialNumber=f"01S00BENCH{n:03d}")
    else:
        doc["networkType"] = "Creality (K1, K1 Max, Ender-3 V3)"
    printers.append(doc)
json.dump(printers, open(sys.argv[1], "w"))
PY

VIGLA_DATA_DIR="$work" VIGLA_DEV_PRINTERS_JSON="$work/printers.json" "$agent_bin" 2>"$work/agent.err" &
agent_pid=$!
for _ in $(seq 300); do
  grep -q "Panel: http://" "$work/vigla.log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.err" >&2; exit 1; }
  sleep 0.1
done
url="http://127.0.0.1:$port/api/status"
watched=$(curl -sf --noproxy '*' "$url" | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["printers"]))')
if [ "$watched" != "$printers" ]; then
  echo "the agent watches $watched printers, not $printers" >&2
  exit 1
fi
# Let every monitor make its first connection attempts before measuring.
sleep 5

rss() { awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$agent_pid/status"; }
rss_before=$(rss)
# Meanwhile, once a second, a request that the event loop answers by itself
# (GET /api/panel): how long it takes shows how long the status load holds
# up the loop that also serves every printer's messages.
(
  sleep 2
  for _ in $(seq 25); do
    curl -s -o /dev/null --noproxy '*' -w '%{time_total}\n' "http://127.0.0.1:$port/api/panel"
    sleep 1
  done
) >"$work/probe.out" &
probe_pid=$!
wrk -t2 -c32 -d30s "$url" | tee "$work/wrk.out"
wait "$probe_pid"
rss_after=$(rss)

requests=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
non_2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$work/wrk.out")
socket_errors=$(grep -o 'Socket errors:.*' "$work/wrk.out" || true)
echo
echo "GET /api/status, $printers printers, wrk -t2 -c32 -d30s"
echo "requests/s:        $requests"
echo "non-2xx replies:   ${non_2xx:-0}"
echo "socket errors:     ${socket_errors:-none}"
echo "agent RSS before:  $rss_before"
echo "agent RSS after:   $rss_after"
sort -g "$work/probe.out" | awk '{ms[NR] = $1 * 1000} END {
  printf "GET /api/panel meanwhile: median %.1f ms, max %.1f ms (%d requests)\n", ms[int((NR + 1) / 2)], ms[NR], NR }'
