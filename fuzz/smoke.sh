#!/usr/bin/env bash
# A short fuzz run: every seed of the corpus, then a few thousand mutations of them. libFuzzer
# adds what it finds to its corpus folder, so it works on a copy and the tree stays as it is.
set -euo pipefail
target=$1 seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds/." "$work/"
cd "$work"
"$target" -runs=3000 -max_len=4096 -print_final_stats=1 "$work" 2>&1 | tail -n 12
