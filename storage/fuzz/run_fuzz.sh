#!/usr/bin/env bash
# Builds the portable files' fuzz target with clang and runs it for a bounded time, starting from small
# portable files of both variants in seeds/.
#   run_fuzz.sh <source dir> <work dir> <seconds>
set -euo pipefail
src=$1 work=$2 seconds=$3
cmake -S "$src/storage/fuzz" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKYR_SOURCE_DIR="$src" >/dev/null
cmake --build "$work"
mkdir -p "$work/corpus"
exec "$work/portable_open_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=200000 \
  -print_final_stats=1 "$work/corpus" "$src/storage/fuzz/seeds"
