#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Runs the developer programs the way their users do, through pipes and files, so that the
# sanitizer build sees them too: make_model writes a model directory, tokenize reads JSON-string
# lines from a pipe against its tokenizer.json (the first line, a line without a line feed, a line
# that is not a string), golden_vectors prints the golden fixture, which must be the committed
# one on x86-64 (elsewhere some sections are the platform's own: it must name the same models).
#   run_tools.sh BIN_DIR FIXTURE [EMULATOR]   (EMULATOR: the words of the command, joined by |)
set -euo pipefail
bin=$1
fixture=$2
IFS='|' read -r -a run <<<"${3:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "run_tools: $*" >&2; exit 1; }

"${run[@]}" "$bin/make_model" --out "$work/model" --layers 1 --seed 7 || fail "make_model exited $?"
for f in config.json tokenizer.json model.safetensors; do
  [ -s "$work/model/$f" ] || fail "make_model wrote no $f"
done

got=$(printf '"hello world"\n[1]\n"x"' | "${run[@]}" "$bin/tokenize" --tokenizer "$work/model/tokenizer.json") ||
  fail "tokenize exited $?"
want='[2,215,214,3]
{"error":"line is not a JSON string: invalid type: expected a string at line 1 column 1"}
[2,70,3]'
[ "$got" = "$want" ] || fail "tokenize printed"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
got=$(printf '"hello world"\n' | "${run[@]}" "$bin/tokenize" --tokenizer "$work/model/tokenizer.json" --details) ||
  fail "tokenize --details exited $?"
want='{"ids":[2,215,214,3],"tokens":["[CLS]","hello","world","[SEP]"],"offsets":[[0,0],[0,5],[6,11],[0,0]]}'
[ "$got" = "$want" ] || fail "tokenize --details printed $got instead of $want"
: | "${run[@]}" "$bin/tokenize" --tokenizer "$work/model/tokenizer.json" >"$work/empty.txt" || fail "tokenize exited $? on no input"
[ ! -s "$work/empty.txt" ] || fail "tokenize printed lines for no input"

"${run[@]}" "$bin/golden_vectors" --work-dir "$work/golden" >"$work/golden.txt" || fail "golden_vectors exited $?"
if [ "$(uname -m)" = x86_64 ] && [ ${#run[@]} -eq 0 ]; then
  cmp -s "$work/golden.txt" "$fixture" || fail "golden_vectors differs from $fixture"
else
  [ "$(grep '^model ' "$work/golden.txt")" = "$(grep '^model ' "$fixture")" ] ||
    fail "golden_vectors names other models than $fixture"
fi
echo "make_model, tokenize and golden_vectors ran as expected"
