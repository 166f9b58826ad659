#!/usr/bin/env bash
# Builds the JSON encodings' fuzz targets with clang and runs each for a bounded time.
#   run_fuzz.sh <source dir> <work dir> <seconds per target>
set -euo pipefail
src=$1 work=$2 seconds=$3
cmake -S "$src/dorvi/fuzz/json" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKYR_SOURCE_DIR="$src" >/dev/null
cmake --build "$work"
for target in json_receiver_fuzz rapidjson_receiver_fuzz; do
  mkdir -p "$work/corpus-$target"
  "$work/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
    -print_final_stats=1 "$work/corpus-$target" "$src/dorvi/fuzz/json/seeds"
done
