#!/usr/bin/env bash
# Runs every benchmark kernel in our engine (wasm_bench), in node and in
# wasm-interp, on the same .wasm files, and prints the times side by side
# with the two ratios the engine is held to: its time over node's, and
# wasm-interp's time over its own. The results column says whether all
# three engines returned the same value.
#
#   libs/wasm/bench/compare.sh [build-dir]     (default: build)
#
# Our engine and node report the best of several calls after a warm-up;
# wasm-interp runs each module once as a process (its start-up of a few
# milliseconds is negligible next to seconds of interpretation).
set -euo pipefail
export LC_ALL=C  # sort and join must agree on the order of kernel names

build=${1:-build}
bench_dir="$build/libs/wasm/bench"
harness="$bench_dir/wasm_bench"
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -x "$harness" ]]; then
  echo "compare.sh: $harness not found; build the wasm_bench target first" >&2
  exit 1
fi
for tool in node wasm-interp; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done

kernels=("$bench_dir"/kernels/*.wasm)
if ! ours=$("$harness" --repeat 3 "${kernels[@]}"); then
  echo "compare.sh: wasm_bench failed" >&2
  exit 1
fi
if ! theirs=$(node "$here/node_bench.mjs" --repeat 5 "${kernels[@]}"); then
  echo "compare.sh: the node harness failed" >&2
  exit 1
fi

interp=""
for k in "${kernels[@]}"; do
  start=$(date +%s%N)
  if ! out=$(wasm-interp "$k" --run-all-exports); then
    echo "compare.sh: wasm-interp failed on $k" >&2
    exit 1
  fi
  end=$(date +%s%N)
  # "run() => i32:123" -> 123 (as unsigned, like the other harnesses)
  value=${out##*:}
  value=$(( value < 0 ? value + 4294967296 : value ))
  interp+=$(printf '%s\t%.6f\t%s' "$(basename "$k" .wasm)" "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')" "$value")$'\n'
done

join -t $'\t' <(sort <<<"$ours") <(sort <<<"$theirs") | join -t $'\t' - <(sort <<<"$interp") |
  awk -F '\t' '
    BEGIN {
      printf "%-12s %10s %10s %12s %12s %14s  %s\n", "kernel", "engine s", "node s", "wasm-interp s",
             "engine/node", "interp/engine", "results"
    }
    {
      same = ($3 == $5 && $3 == $7) ? "agree" : "DIFFER " $3 " " $5 " " $7
      printf "%-12s %10.4f %10.4f %12.4f %11.2fx %13.1fx  %s\n", $1, $2, $4, $6, $2 / $4, $6 / $2, same
      e += $2; n += $4; w += $6
    }
    END {
      printf "%-12s %10.4f %10.4f %12.4f %11.2fx %13.1fx\n", "total", e, n, w, e / n, w / e
      print ""
      print "targets: engine/node at most 5x, interp/engine at least 30x"
    }'
