#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
#SBATCH --job-name=embed-corpus
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# A corpus embedded by a Slurm job array, one shard per array task, then merged by one more job:
#
#   jobid=$(sbatch --parsable --array=0-3 embed_corpus.sbatch 4 corpus.jsonl parts --model-dir DIR)
#   sbatch --dependency=afterany:$jobid embed_corpus.sbatch --merge 4 parts vectors.npy
#
# Array task I runs `embedding-service-embed-corpus --shard I/K --resume ... INPUT PARTS/part-I.npy`
# (the options after PARTS are passed on, e.g. --model-dir, --id-key, --block-size; EMBED_CORPUS
# names another command, e.g. "python3 examples/embed_corpus.py"). K is given explicitly because
# a requeued or resubmitted single index sees an array of one task. The tool is run again, with
# --resume, up to EMBED_RETRIES times (3 by default) while it stops early (killed, a service that
# died twice: status 1, 130, 143 or a signal); status 0, or 3 (finished with refused texts, NaN
# rows), leaves the marker PARTS/part-I.npy.done; status 2 (bad arguments or input) ends the task
# at once. Each task computes on the CPUs Slurm gives it (one by default; with
# TaskPlugin=task/affinity two tasks of one node never share a CPU).
#
# The merge job runs on afterany, so that it runs even when a task failed or was cancelled and
# requeued (a merge on afterok is cancelled for good by one failed task): it checks that every
# marker part-0 .. part-(K-1) is there, names the missing ones (resubmit them with
# `sbatch --array=I embed_corpus.sbatch K ...`, then the merge again) and otherwise runs
# --merge, which itself checks the parts' manifests and that they cover the input exactly once.
set -uo pipefail
read -r -a tool <<<"${EMBED_CORPUS:-embedding-service-embed-corpus}"

if [ "${1:-}" = --merge ]; then
  [ $# -eq 4 ] || { echo "usage: embed_corpus.sbatch --merge K PARTS OUTPUT" >&2; exit 2; }
  count=$2 parts=$3 output=$4
  missing=()
  files=()
  for ((i = 0; i < count; i++)); do
    [ -e "$parts/part-$i.npy.done" ] || missing+=("$i")
    files+=("$parts/part-$i.npy")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "embed_corpus.sbatch: shards ${missing[*]} of $count not finished (no .done marker); resubmit them" \
         "with sbatch --array=$(IFS=,; echo "${missing[*]}") and run the merge again" >&2
    exit 1
  fi
  "${tool[@]}" --merge "$output" "${files[@]}"
  status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || exit "$status"
  exit 0
fi

[ $# -ge 3 ] || { echo "usage: embed_corpus.sbatch K INPUT PARTS [tool options]" >&2; exit 2; }
count=$1 input=$2 parts=$3
shift 3
index=${SLURM_ARRAY_TASK_ID:?embed_corpus.sbatch runs as a task of a job array (sbatch --array=...)}
part=$parts/part-$index.npy
mkdir -p "$parts"
rm -f "$part.done"
retries=${EMBED_RETRIES:-3}
for ((attempt = 1; attempt <= retries; attempt++)); do
  "${tool[@]}" "$@" --shard "$index/$count" --resume "$input" "$part"
  status=$?
  case $status in
    0 | 3) touch "$part.done"; exit 0 ;;
    2) exit 2 ;;
  esac
  echo "embed_corpus.sbatch: shard $index/$count attempt $attempt of $retries ended with status $status" >&2
  sleep 1
done
exit 1
