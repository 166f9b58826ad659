#!/usr/bin/env bash
# Builds a fuzz target with clang and runs it for a bounded time, starting from the small files in its seeds
# folder: the portable files' target (the default) from seeds/, the compound files' target from
# seeds-compound/.
#   run_fuzz.sh <source dir> <work dir> <seconds> [target] [seeds folder name]
set -euo pipefail
src=$1 work=$2 seconds=$3 target=${4:-portable_open_fuzz} seeds=${5:-seeds}
cmake -S "$src/storage/fuzz" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKYR_SOURCE_DIR="$src" >/dev/null
cmake --build "$work" --target "$target"
mkdir -p "$work/corpus-$target"
exec "$work/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=200000 \
  -print_final_stats=1 "$work/corpus-$target" "$src/storage/fuzz/$seeds"
