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
slurm)
  [ "$(id -u)" -eq 0 ] || fail "slurm: slurmd runs as root"
  cd "$work"
  mkdir -p state spool munge parts
  chmod 700 munge
  ports=($($PY -c '
import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s.getsockname()[1]); s.close()
print(*ports)'))
  t0=$(now)
  dd if=/dev/urandom of=munge/key bs=1024 count=1 status=none
  chmod 400 munge/key
  daemons=(slurmd.pid slurmctld.pid munge/munged.pid)
  munged --force --key-file="$work/munge/key" --socket="$work/munge/socket" --pid-file="$work/munge/munged.pid" \
    --log-file="$work/munge/log" --seed-file="$work/munge/seed" || fail "munged did not start"
  cat >slurm.conf <<CONF
ClusterName=embedtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
NodeName=localhost NodeAddr=127.0.0.1 CPUs=${#cpus[@]} State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$work/slurm.conf
  slurmctld -i || fail "slurmctld did not start: $(cat slurmctld.log 2>/dev/null)"
  slurmd -N localhost || fail "slurmd did not start: $(cat slurmd.log 2>/dev/null)"
  for _ in $(seq 300); do [ "$(sinfo -h -o %T 2>/dev/null)" = idle ] && break; sleep 0.1; done
  [ "$(sinfo -h -o %T 2>/dev/null)" = idle ] || fail "the node is not idle: $(sinfo 2>&1; tail -5 slurmctld.log slurmd.log)"
  echo "munged, slurmctld and slurmd started in $(since "$t0")"
  for file in slurmctld.pid slurmd.pid; do
    ! ss -ltnp | grep "pid=$(cat "$file")," | grep -v ' 127\.0\.0\.1:' || fail "a Slurm port listens beyond 127.0.0.1"
  done
  t1=$(now)
  export EMBED_CORPUS="$PY $root/examples/embed_corpus.py"
  sbatch=$root/examples/slurm/embed_corpus.sbatch
  job=$(sbatch --parsable --array=0-3 --output="$work/task-%a.log" "$sbatch" 4 corpus.jsonl parts \
        --service "$service" --model-dir "$work/model" --block-size 100 --id-key id)
  merge=$(sbatch --parsable --dependency="afterany:$job" --output="$work/merge.log" "$sbatch" --merge 4 parts out.npy)
  # Shard 1's tool is killed with SIGKILL once it has written rows; the task's retry loop resumes it.
  victim=""
  for _ in $(seq 600); do
    victim=$(pgrep -f -- "--shard 1/4 --resume" | head -1 || true)
    [ -n "$victim" ] && [ "$(cat parts/part-1.npy.lines 2>/dev/null | wc -l)" -ge 50 ] && break
    sleep 0.05
  done
  [ -n "$victim" ] || fail "shard 1's tool never ran: $(cat task-1.log 2>/dev/null)"
  kill -KILL "$victim"
  echo "shard 1's tool (pid $victim) killed with SIGKILL after $(wc -l <parts/part-1.npy.lines) of its rows"
  for _ in $(seq 1200); do [ -z "$(squeue -h -j "$job,$merge" 2>/dev/null)" ] && break; sleep 0.1; done
  [ -z "$(squeue -h -j "$job,$merge" 2>/dev/null)" ] || fail "jobs still queued after 120 s: $(squeue)"
  cat task-*.log merge.log
  grep -q 'shard 1/4 attempt 1 of 3 ended with status 137' task-1.log || fail "shard 1 was not retried"
  grep -q 'kept from before' task-1.log || fail "shard 1 was not resumed"
  ls parts/part-{0,1,2,3}.npy.done >/dev/null || fail "a shard has no .done marker"
  echo "array and merge: $(since "$t1")"
  compare out.npy reference.npy
  t2=$(now)
  for file in "${daemons[@]}"; do stop_pidfile "$file"; done
  daemons=()
  no_services_left
  echo "slurmd, slurmctld and munged stopped in $(since "$t2")"
  echo "slurm: merged output byte for byte that of one process, in $(since "$started") in all"
  ;;
*)
  fail "unknown check $what"
  ;;
esac
