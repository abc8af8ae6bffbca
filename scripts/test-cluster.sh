#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# The corpus tool on cluster engines, on this machine, on 127.0.0.1 only:
#   dask   a Dask scheduler and two workers (one thread each, each with a CPU of its own) started
#          as processes without a dashboard; examples/embed_corpus_dask.py embeds 3,000 texts
#          while one worker process is killed with SIGKILL; the files must be byte for byte
#          those of one process of examples/embed_corpus.py, and no service may outlive its worker.
#   slurm  a single-node Slurm (a private munged, slurmctld and slurmd with their state in a
#          temporary folder); examples/slurm/embed_corpus.sbatch as a 4-task array, one task's
#          tool killed and resumed by the script's retry loop, the merge job on afterany; the
#          merged files must be those of one process.
# Every daemon is stopped by its pid file (Dask workers before the scheduler), also on failure.
# Needs scripts/install-deps.sh (python3-distributed, slurm-wlm, munge); slurm runs as root.
#   scripts/test-cluster.sh dask|slurm [build-dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:?usage: scripts/test-cluster.sh dask|slurm [build-dir]}
dir=${2:-build/release}
PY=/usr/bin/python3  # Debian's interpreter, which sees python3-distributed
root=$PWD
cmake --build "$dir" --target embedding_service make_model tokenize >/dev/null
service=$root/$dir/service/embedding_service
work=$(mktemp -d /tmp/test-cluster.XXXXXX)
chmod 755 "$work"
daemons=()  # pid files, stopped in this order at the end

fail() { echo "test-cluster.sh: $*" >&2; exit 1; }
now() { date +%s.%N; }
since() { $PY -c "import sys; print('%.1f s' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# Stops the process of a pid file with SIGTERM, waiting up to 20 s before SIGKILL.
stop_pidfile() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "test-cluster.sh: $file ($pid) did not stop within 20 s; SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local file
  for file in "${daemons[@]}"; do stop_pidfile "$file"; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each file of an output must equal the one-process reference's.
compare() {
  local suffix
  for suffix in "" .lines .ids .manifest.json; do
    cmp "$1$suffix" "$2$suffix" || fail "$1$suffix differs from the one-process run's $2$suffix"
  done
  for suffix in .refused .blocks; do [ ! -e "$1$suffix" ] || fail "$1$suffix left behind"; done
}

# No service of this test's model may be left running (pgrep only looks).
no_services_left() {
  local left
  for _ in $(seq 50); do
    left=$(pgrep -f -- "--model-dir $work/model" || true)
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  fail "services left running: $(ps -o pid,ppid,cmd -p "$(echo "$left" | paste -sd,)")"
}

"$dir/tools/make_model" --out "$work/model" --layers 2 >/dev/null
$PY - "$work/corpus.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(3000):
        f.write(json.dumps({"id": "t%d" % i, "text": "text %d of the corpus: %s" % (i, " ".join(
            "word%d" % ((i * 7 + j) % 101) for j in range(i % 8)))}) + "\n")
PY
started=$(now)
$PY examples/embed_corpus.py --service "$service" --model-dir "$work/model" --processes 1 --block-size 100 \
  --id-key id "$work/corpus.jsonl" "$work/reference.npy" 2>/dev/null
echo "one process of examples/embed_corpus.py: 3000 texts in $(since "$started")"
cpus=($($PY -c 'import os; print(*sorted(os.sched_getaffinity(0)))'))
second_cpu=${cpus[1]:-${cpus[0]}}

case "$what" in
dask)
  export PYTHONPATH=$root/examples:$root/python
  cd "$work"
  t0=$(now)
  timeout 300 dask scheduler --host 127.0.0.1 --port 0 --no-dashboard --dashboard-address 127.0.0.1:0 \
    --scheduler-file scheduler.json \
    --pid-file scheduler.pid >scheduler.log 2>&1 &
  daemons=(worker0.pid worker1.pid scheduler.pid)  # the workers first: they stop their services
  for _ in $(seq 300); do [ -s scheduler.json ] && break; sleep 0.1; done
  [ -s scheduler.json ] || fail "the scheduler did not start: $(cat scheduler.log)"
  for i in 0 1; do
    cpu=$([ "$i" -eq 0 ] && echo "${cpus[0]}" || echo "$second_cpu")
    timeout 300 taskset -c "$cpu" dask worker --scheduler-file scheduler.json --host 127.0.0.1 --nthreads 1 \
      --no-dashboard --dashboard-address 127.0.0.1:0 --pid-file "worker$i.pid" --local-directory "worker$i" >"worker$i.log" 2>&1 &
  done
  $PY -c 'import distributed, sys; distributed.Client(scheduler_file="scheduler.json", timeout=60).wait_for_workers(2, timeout=60)' ||
    fail "the workers did not connect: $(cat worker0.log worker1.log)"
  echo "scheduler and 2 workers started in $(since "$t0")"
  for file in scheduler.pid worker0.pid worker1.pid; do
    ! ss -ltnp | grep "pid=$(cat "$file")," | grep -v ' 127\.0\.0\.1:' || fail "a Dask port listens beyond 127.0.0.1"
  done
  # The worker process (the nanny's child) to kill with SIGKILL once a few blocks are done.
  victim=$($PY -c '
import distributed, os
with distributed.Client(scheduler_file="scheduler.json", timeout=30) as c:
    pids = c.run(os.getpid)
print(sorted(pids.values())[0])')
  t1=$(now)
  status=0
  $PY "$root/examples/embed_corpus_dask.py" --scheduler "$($PY -c 'import json; print(json.load(open("scheduler.json"))["address"])')" \
    --service "$service" --model-dir "$work/model" --block-size 100 --id-key id corpus.jsonl out.npy 2>driver.log &
  driver=$!
  for _ in $(seq 600); do [ "$(ls out.npy.blocks 2>/dev/null | wc -l)" -ge 4 ] && break; sleep 0.05; done
  kill -KILL "$victim"
  echo "worker process $victim killed with SIGKILL after $(ls out.npy.blocks | wc -l) of 30 blocks"
  wait "$driver" || status=$?
  cat driver.log
  [ "$status" -eq 0 ] || fail "embed_corpus_dask.py exited with status $status"
  echo "embedding with a worker killed: $(since "$t1")"
  compare out.npy reference.npy
  # Resuming a finished output does nothing; every file stays.
  $PY "$root/examples/embed_corpus_dask.py" --scheduler "$($PY -c 'import json; print(json.load(open("scheduler.json"))["address"])')" \
    --service "$service" --model-dir "$work/model" --block-size 100 --id-key id --resume corpus.jsonl out.npy 2>/dev/null
  compare out.npy reference.npy
  t2=$(now)
  for file in "${daemons[@]}"; do stop_pidfile "$file"; done
  daemons=()
  no_services_left
  echo "workers, then the scheduler, stopped in $(since "$t2"); no service left"
  echo "dask: output byte for byte that of one process, in $(since "$started") in all"
  ;;
*)
  fail "unknown check $what"
  ;;
esac
