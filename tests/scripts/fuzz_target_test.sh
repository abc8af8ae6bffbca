#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# scripts/fuzz_target.sh against stand-in fuzz targets: a clean finish passes; a failing input
# left behind, a harness that exits non-zero without leaving one, and one killed by a signal
# each fail the run.
set -euo pipefail
script=$1/scripts/fuzz_target.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each stand-in: a name, its body (it sees libFuzzer's arguments), whether the run must pass.
cases=(
  "clean finish|echo 'Done 100 runs in 1 second(s)'; exit 0|pass"
  "failing input left behind|for a; do case \$a in -artifact_prefix=*) printf x >\"\${a#-artifact_prefix=}crash-1\";; esac; done; exit 0|fail"
  "harness exits 1 without an input|echo 'harness error' >&2; exit 1|fail"
  "killed by a signal|kill -SEGV \$\$|fail"
)
status=0
for c in "${cases[@]}"; do
  IFS='|' read -r name body want <<<"$c"
  target="$work/fuzz_standin"
  printf '#!/usr/bin/env bash\n%s\n' "$body" >"$target"
  chmod +x "$target"
  rm -rf "$work/artifacts"
  if "$script" "$target" 1 "$work/artifacts" "$work/corpus" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "$name: the run should $want, it did $got" >&2
    status=1
  fi
done
exit $status
