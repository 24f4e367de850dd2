#!/usr/bin/env bash
# Builds the benchmarks in a Release tree of their own, runs each once and prints one table: our
# figure, the peer's and the ratio (ours / peer) for every row. A developer tool; CI does not run it.
#
#   bench/run-all.sh            (as root: the service runs in a private mount namespace)
#
# Orthanc (Debian package orthanc) is installed here when missing; the system service its package
# brings is stopped and disabled, since the benchmark runs its own Orthanc in the foreground.
#
# Environment: BUILD_DIR (default build/bench), JOBS (default 4), RESULTS (default
# $BUILD_DIR/results/<time>), INGEST_FILES (default 1000), SECONDS_PER_ROUTE (wrk duration, default 10).
#
# The peers run the way their users run them; each program's opening comment says how:
#   receive  bench_scp_receive     storescu -> our receiver / storescp (TCP_NODELAY=1; --fork for 4 associations);
#                                  storescu -> the service until every instance row / Orthanc with its
#                                  defaults until its /statistics count every instance (1 and 4 associations);
#                                  both against the disk's limit: the same files written by a plain loop
#                                  (write, fdatasync, rename, folder fsync; 1 and 4 writers)
#            (beside-backlog)      storescu on 4 associations -> the service while its validator works through a
#                                  watch folder's backlog of 60,000 files (Part-10 files; then bare data sets,
#                                  which the validator copies) / the same with the folder empty: instances
#                                  answered per second and the slowest answer (storescu's own log)
#   send     dravlin_scu_send_bench our sender / storescu -> storescp (TCP_NODELAY=1)
#   ingest   bench_ingest          the service's watched folder / dcmdump -q -M over the same files, one process
#                                  (run twice: files and state on /tmp, then on /dev/shm); and the
#                                  seconds until a folder's files are recorded while another watch
#                                  folder holds an 8 GiB sparse file of zero bytes / the same alone
#   upload   bench_upload          our cloud client / curl, one multipart POST, to the fake cloud on loopback
#   control  dravlin_ipc_bench     wrk -tN -cN -d10s --latency on the database routes / on GET /health
#                                  (1 and 50 connections); new connections under 400 silent connections,
#                                  under 400 half-sent heads and under both, half and half / under 400
#                                  that declare a body and never send it; and how many clients sending
#                                  their head in pieces are answered under each flood
#   memory   bench_service_rss     VmHWM of the real binary idle / receiving / after paced GET /series / under
#                                  wrk, against storescp; and (item-flood) the peak and what is still resident
#                                  60 s later, receiving from ten storescu at once a CT each whose sequence
#                                  holds 1,000,000 empty items / storescp receiving them
# Every program keeps its own human output; the table is made from its "TABLE|..." lines. The full
# output of each lands in $RESULTS, with the table as table.md.

set -euo pipefail

cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build/bench}
jobs=${JOBS:-4}
results=${RESULTS:-$build_dir/results/$(date +%Y%m%d-%H%M%S)}
ingest_files=${INGEST_FILES:-1000}
route_seconds=${SECONDS_PER_ROUTE:-10}

if [[ $(id -u) -ne 0 ]]; then
  echo "run as root: the ingest and memory benchmarks start the service in a private mount namespace" >&2
  exit 1
fi
for tool in storescu storescp echoscu dcmdump curl wrk cmake ninja; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The receive benchmark's second peer. Installing the package may start its service (ports 4242 and
# 8042); it is stopped and kept from starting at boot on every run, so it is never left listening.
if ! command -v Orthanc >/dev/null; then
  echo "== installing Orthanc (Debian package orthanc) for the receive benchmark" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends orthanc >/dev/null
fi
if dpkg -s orthanc >/dev/null 2>&1; then
  if [[ -d /run/systemd/system ]]; then
    systemctl stop orthanc.service >/dev/null 2>&1 || true
  else
    service orthanc stop >/dev/null 2>&1 || true
  fi
  systemctl disable orthanc.service >/dev/null 2>&1 || update-rc.d orthanc disable >/dev/null 2>&1 || true
fi

targets=(dravlin-service bench_scp_receive dravlin_scu_send_bench bench_ingest bench_upload dravlin_ipc_bench
         bench_service_rss)
echo "== building ${targets[*]} in $build_dir (Release)" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVLIN_SANITIZE=OFF -DDRAVLIN_TSAN=OFF \
  -DDRAVLIN_TESTS=ON -DDRAVLIN_BENCH=ON >/dev/null
cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$results"
rows=$results/rows.txt
: >"$rows"
bin=$build_dir/bench

# run <name> <command...>: runs one benchmark, keeps its output, collects its table lines tagged
# with the load average at its start. A failed benchmark is reported and the others still run.
run() {
  local name=$1
  shift
  local load
  load=$(awk '{print $1 ", " $2}' /proc/loadavg)
  echo "== $name (load $load): $*" >&2
  if "$@" >"$results/$name.txt" 2>&1; then
    grep '^TABLE|' "$results/$name.txt" | sed "s/\$/|$load/" >>"$rows" || true
  else
    echo "   $name failed; see $results/$name.txt" >&2
    echo "TABLE|$name failed (see $name.txt)|nan|-|nan|-|-|$load" >>"$rows"
  fi
  grep -v '^TABLE|' "$results/$name.txt" | sed 's/^/   /' >&2 || true
}

started_load=$(cut -d' ' -f1-3 /proc/loadavg)
run receive "$bin/scp_receive/bench_scp_receive"
run receive-beside-backlog "$bin/scp_receive/bench_scp_receive" beside-backlog 400 60000
run receive-beside-headerless "$bin/scp_receive/bench_scp_receive" beside-backlog 400 60000 "" headerless
run send "$bin/scu_send/dravlin_scu_send_bench"
run ingest-tmp "$bin/ingest/bench_ingest" "$ingest_files"
run ingest-shm env TMPDIR=/dev/shm "$bin/ingest/bench_ingest" "$ingest_files"
run ingest-beside-zeros "$bin/ingest/bench_ingest" 200 512 beside-zeros 8
run upload "$bin/upload/bench_upload"
run control-50 "$bin/ipc/dravlin_ipc_bench" --connections=50 --threads=4 --seconds="$route_seconds"
run control-1 "$bin/ipc/dravlin_ipc_bench" --connections=1 --threads=1 --seconds="$route_seconds"
run control-flood "$bin/ipc/dravlin_ipc_bench" --flood=400
run memory "$bin/service_rss/bench_service_rss"
run memory-item-flood "$bin/service_rss/bench_service_rss" item-flood 1000000 10 60

# The table, in Markdown so it can be pasted as it is.
{
  echo "Benchmarks of $(git rev-parse --short HEAD) on $(nproc) cores, $(date -u +%Y-%m-%dT%H:%MZ);" \
    "load average $started_load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  echo "| measure | ours | peer | peer's | unit | ours / peer | better | load (1, 5 min) |"
  echo "|---|---:|---|---:|---|---:|---|---|"
  awk -F'|' '
    function fmt(v) {
      if (v == "nan" || v + 0 < 0) return "—"
      if (v >= 100) return sprintf("%.0f", v)
      if (v >= 10) return sprintf("%.1f", v)
      if (v >= 1) return sprintf("%.2f", v)
      return sprintf("%.3g", v)
    }
    {
      ratio = ($3 == "nan" || $5 == "nan" || $3 + 0 < 0 || $5 + 0 <= 0) ? "—" : fmt($3 / $5)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $2, fmt($3), $4, fmt($5), $6, ratio, $7, $8
    }' "$rows"
} | tee "$results/table.md"
echo >&2
echo "full output of each benchmark: $results" >&2
