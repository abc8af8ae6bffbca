#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Throughput of examples/embed_corpus.py with 1 process and with one process per CPU, on the
# full-size model (12 layers of the bge-small-en-v1.5 shape with generated weights; its
# published tokenizer when ../shared/fixtures has it or EMBED_TOKENIZER names it, else the
# project's small one), for texts
# of exactly 16 and 128 tokens ([CLS] and [SEP] included). The two process counts run in turn,
# three times each; every run starts fresh processes, so a run's time includes their start and
# the model load (about 0.1 s). Prints texts per second of every run and their median, and
# checks that the outputs of the two process counts are byte-identical.
#   bench/run_corpus.sh [build-dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target embedding_service make_model tokenize >/dev/null
model=$dir/bench-corpus-model
tokenizer=${EMBED_TOKENIZER:-../shared/fixtures/tokenizers/bge-small-en/tokenizer.json}
tokenizer_arg=()
[ -f "$tokenizer" ] && tokenizer_arg=(--tokenizer "$tokenizer")
[ -f "$model/model.safetensors" ] || "$dir/tools/make_model" --out "$model" "${tokenizer_arg[@]}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')

echo "== machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
     "family $(grep -m1 'cpu family' /proc/cpuinfo | cut -d: -f2 | xargs)" \
     "model $(grep -m1 '^model[[:space:]]' /proc/cpuinfo | cut -d: -f2 | xargs), $cpus CPUs," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
# Words that the model's tokenizer keeps as one token each, so that every text has exactly the
# number of tokens asked for.
words="the river runs through old city to sea a small dog and black cat live in our house company
       reported good year for its business children learn read write at school quick brown"
# shellcheck disable=SC2086
printf '"%s"\n' $words | "$dir/tools/tokenize" --tokenizer "$model/tokenizer.json" >"$work/ids"
# shellcheck disable=SC2086
printf '%s\n' $words | paste - "$work/ids" | awk -F'\t' 'split($2, ids, ",") == 3 {print $1}' >"$work/words"
echo "texts made of $(wc -l <"$work/words") one-token words: $(tr '\n' ' ' <"$work/words")"
for tokens in 16 128; do
  count=$((tokens == 16 ? 2000 : 300))
  python3 - "$tokens" "$count" "$work/words" >"$work/texts.jsonl" <<'PY'
import json, random, sys
tokens, count = int(sys.argv[1]), int(sys.argv[2])
words = open(sys.argv[3]).read().split()
rng = random.Random(tokens)
for _ in range(count):
    print(json.dumps(" ".join(rng.choice(words) for _ in range(tokens - 2))))
PY
  lengths=$("$dir/tools/tokenize" --tokenizer "$model/tokenizer.json" <"$work/texts.jsonl" |
            python3 -c 'import json, sys; print(sorted({len(json.loads(l)) for l in sys.stdin}))')
  [ "$lengths" = "[$tokens]" ] || { echo "texts of $lengths tokens, not $tokens" >&2; exit 1; }
  for round in 1 2 3; do
    for processes in 1 "$cpus"; do
      out=$work/out-$processes.f32
      rm -f "$out" "$out".*
      start=$(date +%s.%N)
      python3 examples/embed_corpus.py --service "$dir/service/embedding_service" --model-dir "$model" \
        --processes "$processes" "$work/texts.jsonl" "$out" 2>/dev/null
      end=$(date +%s.%N)
      echo "$tokens $processes $(python3 -c "print('%.1f' % ($count / ($end - $start)))")" >>"$work/rates"
    done
  done
  cmp -s "$work/out-1.f32" "$work/out-$cpus.f32" || { echo "1 and $cpus processes disagree" >&2; exit 1; }
done
python3 - "$work/rates" <<'PY'
import collections, statistics, sys
rates = collections.defaultdict(list)
for line in open(sys.argv[1]):
    tokens, processes, rate = line.split()
    rates[(int(tokens), int(processes))].append(float(rate))
for (tokens, processes), values in sorted(rates.items()):
    print("%3d tokens, %d process%s: median %6.1f texts/s  (runs: %s)" % (
        tokens, processes, "" if processes == 1 else "es", statistics.median(values),
        ", ".join("%.1f" % v for v in values)))
PY
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg); outputs of 1 and $cpus processes byte-identical"
