#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Checks what a user of the project gets, on this machine (as root: it installs the package
# with dpkg and removes it again, also when a check fails):
#  1. `cmake --install` into a temporary prefix installs exactly the expected files, each manual
#     page renders with `man -l` without a warning, and the installed service answers "info" and
#     "embed" on a model written by the installed make-model tool, with the same bytes as the
#     service in the build tree.
#  2. `cpack -G DEB` builds the Debian package with the project's version and this machine's
#     architecture; lintian finds no errors and has nothing to say about manual pages; `dpkg -i`
#     installs it, the installed service answers the same way and reproduces the golden vectors;
#     `dpkg -r` removes it and leaves none of its files behind.
#  3. The installed corpus tool (beside its service, finding the installed client package) writes
#     the rows of examples/embed_corpus.py, and the installed search example finds them.
#  4. examples/host.py, run against the installed service, prints the known ranking.
# Reuses the Release build of scripts/test.sh when there is one.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEMBED_WERROR=ON >/dev/null
cmake --build "$dir" --target embedding_service make_model tokenize man_pages >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
name=embedding-service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package.sh: $*" >&2; exit 1; }

# Runs a dpkg command, waiting (up to 5 minutes) while another package manager holds dpkg's lock.
with_dpkg_lock() {
  local tries=0
  until "$@" >/dev/null 2>"$work/dpkg.err"; do
    grep -q 'lock' "$work/dpkg.err" && [ $((tries += 1)) -lt 60 ] || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 5
  done
}

# The files every installation holds, relative to its prefix.
expected_files="bin/$name-embed-corpus
bin/$name-make-model
bin/$name-tokenize
bin/embedding_service
lib/python3/dist-packages/embedding_client/__init__.py
share/doc/$name/LICENSE
share/doc/$name/NOTICE
share/doc/$name/README.md
share/doc/$name/examples/host.py
share/doc/$name/examples/search.py
share/man/man1/$name-embed-corpus.1.gz
share/man/man1/$name-make-model.1.gz
share/man/man1/$name-tokenize.1.gz
share/man/man1/embedding_service.1.gz"

# Runs the service at $1 on the model $2 with an "info" and an "embed" request and checks the
# answers: the fixed "info" line, and "embed" bytes equal to those of the build tree's service.
requests='{"id":1,"op":"info"}
{"id":2,"op":"embed","texts":["hello world","The quick brown fox jumps over the lazy dog."]}'
reference=""
check_service() {
  local out err status=0
  out=$(echo "$requests" | "$1" --model-dir "$2" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
  [ "$status" -eq 0 ] && [ -z "$err" ] || fail "$1 exited with status $status, stderr: $err"
  [ "$(echo "$out" | sed -n 1p)" = '{"dim":384,"id":1,"model":"bge-small-en-v1.5"}' ] ||
    fail "$1: unexpected info answer: $(echo "$out" | sed -n 1p)"
  echo "$out" | sed -n 2p | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
assert r["id"] == 2 and len(r["vectors"]) == 2, r.keys()
for v in r["vectors"]:
    assert len(v) == 384 and abs(sum(x * x for x in v) - 1) < 1e-5
' || fail "$1: unexpected embed answer"
  if [ -z "$reference" ]; then
    reference=$(echo "$requests" | "$dir/service/embedding_service" --model-dir "$2")
  fi
  [ "$out" = "$reference" ] || fail "$1 does not answer with the bytes of $dir/service/embedding_service"
  echo "$1: info and embed answered as expected"
}

# Runs the installed corpus tool $1 (beside its service and tokenize program) on a few texts and
# the installed search example $2 on its output; the rows must be those of the tree's tool.
corpus_reference=""
check_corpus_tool() {
  local out=$work/corpus-$RANDOM status=0
  mkdir "$out"
  printf '{"text":"hello world","id":1}\n{"text":"The quick brown fox.","id":2}\n{"text":"A third text.","id":3}\n' \
    >"$out/in.jsonl"
  (cd "$out" && env -i PATH=/usr/bin:/bin "$1" --service "$(dirname "$1")/embedding_service" --model-dir "$work/model" \
    --id-key id in.jsonl v.npy) \
    2>"$out/stderr" || status=$?
  [ "$status" -eq 0 ] && grep -q '3 of 3 texts written.*0 of them reach the limit of 512 tokens' "$out/stderr" ||
    fail "$1 exited with status $status: $(cat "$out/stderr")"
  if [ -z "$corpus_reference" ]; then
    corpus_reference=$work/corpus-reference
    mkdir "$corpus_reference"
    /usr/bin/python3 examples/embed_corpus.py --service "$dir/service/embedding_service" --model-dir "$work/model" \
      --id-key id "$out/in.jsonl" "$corpus_reference/v.npy" 2>/dev/null
  fi
  for f in v.npy v.npy.lines v.npy.ids; do
    cmp -s "$out/$f" "$corpus_reference/$f" || fail "$1 wrote another $f than examples/embed_corpus.py"
  done
  (cd "$out" && env -i PATH=/usr/bin:/bin /usr/bin/python3 "$2" --service "$(dirname "$1")/embedding_service" \
    --model-dir "$work/model" --top 1 v.npy "hello world") >"$out/search" || fail "$2 failed"
  grep -q '^1\. 1\.000000  line 1  \[1\]  hello world$' "$out/search" || fail "$2 printed: $(cat "$out/search")"
  echo "$1 wrote the rows of the tree's tool; $2 found them"
}

echo "== cmake --install"
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$expected_files" ] || fail "cmake --install put these files: $installed"
# Each manual page renders without a warning of man or groff.
for page in "$work"/prefix/share/man/man1/*.1.gz; do
  MANWIDTH=80 man --warnings -l "$page" >"$work/page" 2>"$work/page.err" || fail "man -l $page failed"
  [ ! -s "$work/page.err" ] || fail "man -l $page warns: $(cat "$work/page.err")"
  grep -q '^NAME' "$work/page" && grep -q '^EXIT STATUS' "$work/page" || fail "man -l $page: no NAME or EXIT STATUS"
done
echo "the $(ls "$work"/prefix/share/man/man1 | wc -l) manual pages render without warnings"
"$work/prefix/bin/$name-make-model" --out "$work/model" --layers 2 >/dev/null
check_service "$work/prefix/bin/embedding_service" "$work/model"
[ "$(echo '"hello world"' | "$work/prefix/bin/$name-tokenize" --tokenizer "$work/model/tokenizer.json")" = \
  "$(echo '"hello world"' | "$dir/tools/tokenize" --tokenizer "$work/model/tokenizer.json")" ] ||
  fail "the installed tokenize tool disagrees with the build tree's"
check_corpus_tool "$work/prefix/bin/$name-embed-corpus" "$work/prefix/share/doc/$name/examples/search.py"

echo "== cpack -G DEB"
(cd "$dir" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$dir/${name}_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
field() { dpkg-deb --field "$deb" "$@"; }
[ "$(field Package)" = "$name" ] && [ "$(field Version)" = "$version" ] &&
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong control fields: $(field)"
field Depends | grep -q 'libc6' && field Depends | grep -q 'libstdc++6' ||
  fail "Depends lacks the shared libraries: $(field Depends)"
field
packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort)
[ "$packaged" = "$(printf '%s\n' "$expected_files" "share/doc/$name/changelog.gz" "share/doc/$name/copyright" | sort)" ] ||
  fail "the package holds these files: $packaged"
echo "== lintian"
lintian --fail-on error --display-info "$deb" | tee "$work/lintian" || fail "lintian reports errors"
! grep -E 'no-manual-page|manpage-has|manual-page' "$work/lintian" || fail "lintian reports the manual pages"

echo "== dpkg -i"
trap 'dpkg -r "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
with_dpkg_lock dpkg -i "$deb"
dpkg -L "$name" >"$work/files"
check_service /usr/bin/embedding_service "$work/model"
python3 scripts/check_golden_binary.py --service /usr/bin/embedding_service --make-model "/usr/bin/$name-make-model"
check_corpus_tool "/usr/bin/$name-embed-corpus" "/usr/share/doc/$name/examples/search.py"
field Depends | grep -q 'python3' || fail "Depends lacks python3: $(field Depends)"

echo "== examples/host.py"
/usr/bin/python3 examples/host.py --service /usr/bin/embedding_service --model-dir "$work/model" >"$work/ranking"
diff -u - "$work/ranking" <<'EOF' || fail "examples/host.py printed another ranking"
model bge-small-en-v1.5, 384 dimensions
query: Which document answers a search query?
1. 0.999247  Search for a document that answers your question.
2. 0.998826  The company reported a good year for its business.
3. 0.998703  A small dog and a black cat live in our house.
4. 0.998616  Children learn to read and write at school.
5. 0.998537  The quick brown fox jumps over the lazy dog.
6. 0.998492  The river runs through the old city to the sea.
EOF
cat "$work/ranking"
status=0
/usr/bin/python3 examples/host.py --service /usr/bin/embedding_service --model-dir "$work/none" 2>"$work/stderr" || status=$?
[ "$status" -eq 1 ] && grep -q 'Could not embed texts' "$work/stderr" || fail "host.py on a missing model: $(cat "$work/stderr")"
status=0
printf '#!/bin/sh\necho "AI helper failed" >&2\nexit 1\n' >"$work/failing-service"
chmod +x "$work/failing-service"
/usr/bin/python3 examples/host.py --service "$work/failing-service" --model-dir "$work/model" 2>"$work/stderr" || status=$?
[ "$status" -eq 1 ] && grep -q 'exited with status 1 (AI helper failed)' "$work/stderr" ||
  fail "host.py on a service that exits: $(cat "$work/stderr")"
echo "examples/host.py reports a model that does not load and a service that exits"

echo "== dpkg -r"
with_dpkg_lock dpkg -r "$name"
trap 'rm -rf "$work"' EXIT
[ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)" != installed ] ||
  fail "$name is still installed"
while read -r f; do
  case "$f" in
    /usr | /usr/bin | /usr/lib | /usr/lib/python3 | /usr/lib/python3/dist-packages | /usr/share | /usr/share/doc | \
      /usr/share/man | /usr/share/man/man1 | /.) continue ;;
  esac
  [ ! -e "$f" ] || fail "dpkg -r left $f behind"
done <"$work/files"
echo "dpkg -r removed all $(wc -l <"$work/files") paths of the package"
