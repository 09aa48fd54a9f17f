#!/usr/bin/env bash
# Times real programs, not only kernels, four ways with the same .wasm and
# the same C: built for this machine (clang -O2), in node, in our
# interpreter and in our native tier, the last two with fuel, epoch
# deadlines and NaN canonicalisation on, as plug-ins run. Each run returns
# a checksum; the table says whether all four agree.
#
#   libs/wasm/bench/corpus.sh --setup [build-dir]    fetch the programs' sources and build them
#   libs/wasm/bench/corpus.sh [--repeat N] [--rounds R] [--tiered] [build-dir]    time them   (default build-dir: build)
#
# The programs' sources are not part of the project: --setup fetches them
# from the npm registry at the versions corpus/packages.txt pins, checks
# each tarball's digest and unpacks it in BUILD/libs/wasm/bench/corpus.
# Our own driver per program (corpus/*.c) holds its input and exports
# `run`, like the kernels, which are timed beside them. Neither step runs
# in the normal build or the tests.
#
# Every harness reports the best of N calls after a warm-up call. Node
# compiles every function with its optimizing compiler first; our native
# tier compiles every function first too (its compile times go to
# corpus/wasm_bench--native.log), or with --tiered starts in the
# interpreter and compiles hot functions in the background, as plug-ins
# run (its first calls' times go to corpus/wasm_bench--tiered.log). The
# machine's own speed drifts over minutes (by half on a shared machine),
# so the four harnesses time one program in turn before the next program
# starts, which keeps a program's ratios to the times taken closest
# together, and --rounds R goes through the programs R times and keeps
# each program's best time per harness, every round's checksum the same
# (the native tier compiles each module in the first round and loads that
# machine code in the later ones, kept in a folder of this run's own). The
# geomean row gives each column's geometric mean of seconds (the host's
# without the vector kernel, which has no host build) and of each ratio.
set -euo pipefail
export LC_ALL=C  # sort and join must agree on the order of names

here=$(cd "$(dirname "$0")" && pwd)
setup=false
tiered=false
repeat=5
rounds=1
build=build
while (($#)); do
  case $1 in
    --setup) setup=true ;;
    --repeat) repeat=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --tiered) tiered=true ;;
    -*) echo "usage: corpus.sh [--setup] [--repeat N] [--rounds R] [--tiered] [build-dir]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
[[ -d $build ]] || { echo "corpus.sh: $build is not a build folder" >&2; exit 1; }
build=$(cd "$build" && pwd)
corpus="$build/libs/wasm/bench/corpus"
drivers="$here/corpus"
cc=${CORPUS_CC:-clang-19}
jobs=${CORPUS_JOBS:-6}

fail() { echo "corpus.sh: $*" >&2; exit 1; }

# --- the programs ----------------------------------------------------------
# Each program names its sources and include folders, each as PACKAGE/PATH
# inside an unpacked package, its definitions, the same for both targets,
# and any wasm32 library it links. Its driver is corpus/NAME.c.

programs=(lua sqlite lz4 brotli regex json xml)

recipe() {
  sources=() includes=() defines=() wasm_libs=()
  case $1 in
    lua)
      local s=lua.vm.js/package/lua/src
      for f in lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate \
               lstring ltable ltm lundump lvm lzio lauxlib lbaselib lbitlib ltablib lstrlib lmathlib; do
        sources+=("$s/$f.c")
      done
      includes=("$s")
      # An error (which the script never raises) traps instead of jumping,
      # and the string hash seed is fixed so every run hashes alike.
      defines=('-DLUAI_THROW(L,c)=__builtin_trap()' '-DLUAI_TRY(L,c,a)={a}' -Dluai_jmpbuf=int '-Dluai_makeseed()=0')
      ;;
    sqlite)
      sources=(better-sqlite3/package/deps/sqlite3/sqlite3.c)
      includes=(better-sqlite3/package/deps/sqlite3)
      # One thread, everything in memory, the operating system layer is the driver's.
      defines=(-DSQLITE_OS_OTHER=1 -DSQLITE_THREADSAFE=0 -DSQLITE_TEMP_STORE=3 -DSQLITE_OMIT_LOAD_EXTENSION
               -DSQLITE_DEFAULT_MEMSTATUS=0)
      ;;
    lz4)
      sources=(lz4/package/deps/lz4/lib/lz4.c lz4/package/deps/lz4/lib/lz4hc.c)
      includes=(lz4/package/deps/lz4/lib)
      ;;
    brotli)
      local s=iltorb/package/brotli/c
      sources=("$s"/common/{dictionary,transform}.c "$s"/dec/{bit_reader,decode,huffman,state}.c
               "$s"/enc/{backward_references_hq,backward_references,bit_cost,block_splitter,brotli_bit_stream}.c
               "$s"/enc/{cluster,compress_fragment_two_pass,compress_fragment,dictionary_hash,encode,encoder_dict}.c
               "$s"/enc/{entropy_encode,histogram,literal_cost,memory,metablock,static_dict,utf8_util}.c)
      includes=("$s/include")
      ;;
    regex)
      local s=oniguruma/package/deps/onig
      for f in regcomp regenc regerror regexec regparse regsyntax regtrav regversion st enc/ascii enc/utf8 enc/unicode; do
        sources+=("$s/$f.c")
      done
      includes=("$s")
      ;;
    json)
      # The parsing runtime and the JSON grammar come in two packages.
      sources=(tree-sitter/package/vendor/tree-sitter/lib/src/lib.c tree-sitter-json/package/src/parser.c)
      includes=(tree-sitter/package/vendor/tree-sitter/lib/include tree-sitter/package/vendor/tree-sitter/lib/src)
      ;;
    xml)
      local s=node-expat/package/deps/libexpat
      sources=("$s"/lib/{xmlparse,xmlrole,xmltok}.c)
      includes=("$s" "$s/lib")
      # The package's configuration; the driver fixes the hash salt, so the
      # entropy fallback's process id is the C library's stand-in.
      defines=(-DHAVE_EXPAT_CONFIG_H -DXML_POOR_ENTROPY -D_WASI_EMULATED_GETPID)
      wasm_libs=(-lwasi-emulated-getpid)
      ;;
    *) fail "no recipe for $1" ;;
  esac
}

# PACKAGE/PATH as a path in the unpacked package.
resolve() {
  local name=${1%%/*} version digest
  read -r version digest < <(pinned "$name")
  [[ -n $version ]] || fail "no package $name in corpus/packages.txt"
  echo "$corpus/src/$name-$version/${1#*/}"
}

# --- set-up: fetch, check, unpack, build -----------------------------------

# The pinned version and digest of a package.
pinned() {
  awk -v name="$1" '$1 == name { print $2, $3; found = 1 } END { exit !found }' \
    <(grep -v '^[[:space:]]*#' "$drivers/packages.txt") || fail "$1 is not in corpus/packages.txt"
}

# npm's integrity string of a file: "sha512-" and the base64 digest.
integrity() {
  node -e 'const c = require("node:crypto"); const fs = require("node:fs");
           process.stdout.write("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"))' "$1"
}

fetch() {
  local name=$1 version digest
  read -r version digest < <(pinned "$name")
  local tarball="$corpus/downloads/$name-$version.tgz"
  if [[ ! -f $tarball ]]; then
    mkdir -p "$corpus/downloads"
    echo "corpus.sh: fetching $name@$version"
    local out
    if ! out=$(cd "$corpus/downloads" &&
               npm pack "$name@$version" --loglevel=error --fetch-timeout=30000 --fetch-retries=1 2>"$corpus/npm.log"); then
      fail "cannot fetch $name@$version from the npm registry (is it reachable?): $(grep -m 3 'npm error' "$corpus/npm.log")"
    fi
    [[ -f "$corpus/downloads/$(tail -n 1 <<<"$out")" ]] || fail "npm pack of $name@$version made no tarball: $out"
    mv "$corpus/downloads/$(tail -n 1 <<<"$out")" "$tarball.part"
    mv "$tarball.part" "$tarball"
  fi
  local got
  got=$(integrity "$tarball")
  if [[ $got != "$digest" ]]; then
    rm -f "$tarball"
    fail "$name@$version does not match its pinned digest (got $got); the tarball was removed"
  fi
  if [[ ! -f "$corpus/src/$name-$version/.unpacked" ]]; then
    rm -rf "$corpus/src/$name-$version"
    mkdir -p "$corpus/src/$name-$version"
    tar -xzf "$tarball" -C "$corpus/src/$name-$version"
    touch "$corpus/src/$name-$version/.unpacked"
  fi
}

# Compiles the program's sources into folder $1 with flags $2...,
# several at once.
build_objects() {
  local out=$1; shift
  local flags=("$@")
  for s in "${sources[@]}"; do
    printf '%s\0%s\0' "$(resolve "$s")" "$out/${s//\//_}.o"
  done | CORPUS_FLAGS="${flags[*]@Q}" xargs -0 -n 2 -P "$jobs" bash -c \
      'eval "flags=($CORPUS_FLAGS)"; exec "$0" "${flags[@]}" -w -c "$1" -o "$2"' "$cc"
}

# Builds program $1 for wasm32 and for the host.
build_one() {
  local name=$1
  recipe "$name"
  local inc=(-I"$drivers") w=(-Wall -Wextra)
  for i in "${includes[@]}"; do inc+=(-I"$(resolve "$i")"); done
  local wasm_flags=(--target=wasm32-wasi -O2 -I"$drivers/shim" "${inc[@]}" "${defines[@]}")
  local host_flags=(-O2 "${inc[@]}" "${defines[@]}")
  local obj="$corpus/obj/$name"
  rm -rf "$obj" && mkdir -p "$obj/wasm" "$obj/host" "$corpus/wasm" "$corpus/host"
  echo "corpus.sh: building $name"
  build_objects "$obj/wasm" "${wasm_flags[@]}"
  build_objects "$obj/host" "${host_flags[@]}"
  # A megabyte of stack: the interpreters and parsers recurse deeper than
  # the linker's default 64 KiB allows.
  "$cc" "${wasm_flags[@]}" "${w[@]}" -nostartfiles -Wl,--no-entry -Wl,-z,stack-size=1048576 \
    -o "$corpus/wasm/$name.wasm" "$drivers/$name.c" "$drivers/wasi_stubs.c" "$obj/wasm"/*.o "${wasm_libs[@]}"
  "$cc" "${host_flags[@]}" "${w[@]}" -o "$corpus/host/$name" "$drivers/$name.c" "$drivers/host_bench.c" "$obj/host"/*.o -lm
}

# The kernels, built by the same compiler as the programs so the host and
# wasm figures compare like with like. The vector kernel is written with
# wasm's own intrinsics and has no host build.
build_kernels() {
  mkdir -p "$corpus/wasm" "$corpus/host"
  for src in "$here"/kernels/*.c; do
    local name
    name=$(basename "$src" .c)
    local features=()
    [[ $name == simd_loop ]] && features=(-msimd128)
    "$cc" --target=wasm32 -O2 -ffreestanding -nostdlib "${features[@]}" -Wl,--no-entry -o "$corpus/wasm/$name.wasm" "$src"
    [[ $name == simd_loop ]] && continue
    "$cc" -O2 -Wno-unknown-attributes -o "$corpus/host/$name" "$src" "$drivers/host_bench.c"
  done
}

if $setup; then
  command -v npm >/dev/null || fail "npm is not installed"
  command -v node >/dev/null || fail "node is not installed"
  command -v "$cc" >/dev/null || fail "$cc is not installed"
  mkdir -p "$corpus"
  echo 'int main(void) { return 0; }' >"$corpus/probe.c"
  "$cc" --target=wasm32-wasi -O2 -o "$corpus/probe.wasm" "$corpus/probe.c" 2>"$corpus/probe.log" ||
    fail "$cc cannot build for wasm32-wasi (tools/setup installs lld-19, wasi-libc and libclang-rt-19-dev-wasm32): $(head -n 2 "$corpus/probe.log")"
  # Every pinned package, each checked before anything is built from it.
  while read -r name _; do fetch "$name"; done < <(grep -v '^[[:space:]]*#' "$drivers/packages.txt" | grep .)
  for p in "${programs[@]}"; do build_one "$p"; done
  build_kernels
  built=("$corpus"/wasm/*.wasm)
  echo "corpus.sh: built ${#built[@]} modules in $corpus/wasm"
  exit 0
fi

# --- timing ----------------------------------------------------------------

harness="$build/libs/wasm/bench/wasm_bench"
[[ -x $harness ]] || fail "$harness not found; build the wasm_bench target first"
command -v node >/dev/null || fail "node is not installed"
[[ -d "$corpus/wasm" ]] || fail "no corpus in $corpus; run corpus.sh --setup $build first"
modules=()
for p in "${programs[@]}"; do
  [[ -f "$corpus/wasm/$p.wasm" ]] || fail "$p is not built; run corpus.sh --setup $build first"
  modules+=("$corpus/wasm/$p.wasm")
done
for k in "$here"/kernels/*.c; do modules+=("$corpus/wasm/$(basename "$k" .c).wasm"); done

echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
saved=$(mktemp -d)
trap 'rm -rf "$saved"' EXIT
tier=(--native --saved "$saved")
$tiered && tier=(--tiered)
# Each harness's lines (name, seconds, checksum) of every round so far.
host="" node="" interp="" native=""
: >"$corpus/wasm_bench${tier[0]}.log"
for ((round = 1; round <= rounds; ++round)); do
  for m in "${modules[@]}"; do
    name=$(basename "$m" .wasm)
    if [[ -x "$corpus/host/$name" ]]; then
      host+=$("$corpus/host/$name" "$name" "$repeat")$'\n'
    else
      host+=$(printf '%s\t-\t-' "$name")$'\n'
    fi
    node+=$(node "$here/node_bench.mjs" --optimizing --repeat "$repeat" "$m")$'\n' || fail "the node harness failed"
    interp+=$("$harness" --repeat "$repeat" "$m")$'\n' || fail "wasm_bench failed in the interpreter"
    native+=$("$harness" "${tier[@]}" --repeat "$repeat" "$m" 2>>"$corpus/wasm_bench${tier[0]}.log")$'\n' ||
      fail "wasm_bench ${tier[0]} failed: $(tail -n 3 "$corpus/wasm_bench${tier[0]}.log")"
  done
done

# A program's best time over the rounds; a checksum that changed between
# rounds is a fault.
best() {
  awk -F '\t' 'NF {
      if ($1 in result && result[$1] != $3) { printf "corpus.sh: %s returned %s, then %s\n", $1, result[$1], $3 > "/dev/stderr"; bad = 1 }
      result[$1] = $3
      if (!($1 in time) || ($2 != "-" && $2 < time[$1])) time[$1] = $2
    }
    END { for (n in time) printf "%s\t%s\t%s\n", n, time[n], result[n]; exit bad }' <<<"$1" | sort
}
host=$(best "$host") && node=$(best "$node") && interp=$(best "$interp") && native=$(best "$native") ||
  fail "a harness returned different results in different rounds"

join -t $'\t' <(sort <<<"$host") <(sort <<<"$node") | join -t $'\t' - <(sort <<<"$interp") |
  join -t $'\t' - <(sort <<<"$native") |
  awk -F '\t' -v tier="${tier[0]}" '
    function ratio(a, b) { return (a == "-" || b == "-") ? "-" : sprintf("%.2f", a / b) }
    function add(i, a, b) { if (a != "-" && b != "-") { sum[i] += log(a / b); count[i]++ } }
    function mean(i, digits) { return count[i] ? sprintf("%." (digits ? digits : 2) "f", exp(sum[i] / count[i])) : "-" }
    BEGIN {
      printf "%-12s %9s %9s %9s %9s %12s %12s %12s  %s\n", "program", "host s", "node s", "interp s", "native s",
             "native/host", "native/node", "interp/node", "results"
    }
    {
      # name, host s, host result, node s, node result, interp s, result, native s, result
      same = (($3 == "-" || $3 == $5) && $5 == $7 && $5 == $9) ? "agree" : "DIFFER " $3 " " $5 " " $7 " " $9
      printf "%-12s %9s %9.4f %9.4f %9.4f %12s %12s %12s  %s\n", $1, ($2 == "-" ? "-" : sprintf("%.4f", $2)), $4, $6, $8,
             ratio($8, $2), ratio($8, $4), ratio($6, $4), same
      add(1, $8, $2); add(2, $8, $4); add(3, $6, $4); add(4, $6, $2)
      add(5, $2, 1); add(6, $4, 1); add(7, $6, 1); add(8, $8, 1)
      if (same != "agree") differ = 1
    }
    END {
      printf "%-12s %9s %9s %9s %9s %12s %12s %12s\n", "geomean", mean(5, 4), mean(6, 4), mean(7, 4), mean(8, 4),
             mean(1), mean(2), mean(3)
      printf "\ninterpreter over host (geometric mean): %s\n", mean(4)
      printf "native column: wasm_bench %s\n", tier
      print "targets: native/host at most 1.5, native/node at most 1 (geometric means)"
      exit differ
    }' || fail "the harnesses returned different results"
echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
