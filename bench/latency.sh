#!/usr/bin/env bash
# Mouth-to-ear latency: latency_bench on the machine as it is, then again beside
# a parallel build of the project in a scratch build directory (the loaded run).
# The build loops for as long as the benchmark runs, at most 15 minutes, and is
# stopped by its process group.
#
#   bash bench/latency.sh [BUILD_DIR] [latency_bench options...]
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$source_dir/build/release}
shift || true
bench=$build_dir/bench/latency_bench
if [[ ! -x $bench ]]; then
  echo "latency.sh: no $bench; build it first: cmake --build $build_dir --target latency_bench" >&2
  exit 1
fi

"$bench" --label "no added load" "$@"
echo

load_dir=$(mktemp -d /tmp/quorvel-latency-load-XXXXXX)
load_pid=
cleanup() {
  if [[ -n $load_pid ]]; then
    kill -TERM -- "-$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  rm -rf "$load_dir"
}
trap cleanup EXIT

cmake -S "$source_dir" -B "$load_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF \
  >/dev/null
# A process group of its own (setsid), so that the compilers stop with it.
setsid timeout 900 bash -c \
  'while true; do cmake --build "$0" --clean-first -j4 >/dev/null 2>&1 || sleep 1; done' \
  "$load_dir" &
load_pid=$!
sleep 20 # past the first headers, compiling at full width

"$bench" --label "loaded: a parallel build (-j4) beside it" "$@"
