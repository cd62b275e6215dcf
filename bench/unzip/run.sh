#!/bin/sh
# Extraction benchmark: the unzip command (bench_unzip) against Info-ZIP
# `unzip -o -q` and `bsdtar -xf` on a JRE-sized archive: the machine's own
# Java runtime zipped with deflate. The command flushes what it extracted to
# the disk (syncfs) before it puts the entries in place, so each peer is
# followed by a flush of the same file system (`sync -f OUT`) before its time
# stops. Each round runs the three tools in turn, each into a fresh
# directory; prints median wall times, their ratios and peak resident memory.
#
#   bench/unzip/run.sh [BUILD_DIR] [ROUNDS]
set -eu

build=${1:-$(dirname "$0")/../../build-commands}
rounds=${2:-5}
runtime=${ARDOVANE_BENCH_RUNTIME:-/usr/lib/jvm/java-17-openjdk-amd64}
work=${TMPDIR:-/tmp}/ardovane-bench-unzip
archive=$work/runtime.zip

cmake --build "$build" --target bench_unzip -j2 >/dev/null
handler=$build/bench/unzip/bench_unzip
mkdir -p "$work"

if [ ! -f "$archive" ]; then
    echo "zipping $runtime ..."
    (cd "$runtime" && zip -q -r -6 "$archive" . 2>/dev/null) || test -f "$archive"
fi
entries=$(unzip -Z1 "$archive" | wc -l)
size=$(du -m "$archive" | cut -f1)
unpacked=$(unzip -l "$archive" | tail -1 | awk '{print int($1 / 1048576)}')
echo "archive: $entries entries, $size MiB compressed, $unpacked MiB unpacked"

results=$work/results
: >"$results"

run_one() { # name command...
    name=$1
    shift
    rm -rf "$work/out"
    mkdir -p "$work/out"
    sync
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S" -o "$work/rss" "$@"
    end=$(date +%s%N)
    echo "$name $(( (end - start) / 1000 )) $(tail -1 "$work/rss")" >>"$results"
}

round=1
while [ "$round" -le "$rounds" ]; do
    run_one handler "$handler" "$archive" "$work/out"
    run_one bsdtar sh -c "cd '$work/out' && bsdtar -xf '$archive' && sync -f ."
    run_one unzip sh -c "unzip -o -q '$archive' -d '$work/out' && sync -f '$work/out'"
    round=$((round + 1))
done
rm -rf "$work/out"

python3 - "$results" <<'PYTHON'
import statistics, sys
wall, cpu, memory = {}, {}, {}
for line in open(sys.argv[1]):
    name, microseconds, kilobytes, user, system = line.split()
    wall.setdefault(name, []).append(int(microseconds) / 1e6)
    cpu.setdefault(name, []).append(float(user) + float(system))
    memory[name] = max(memory.get(name, 0), int(kilobytes))
wall_median = {name: statistics.median(values) for name, values in wall.items()}
cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
for name in ("handler", "bsdtar", "unzip"):
    print(f"{name:8} wall median {wall_median[name]:.3f} s, CPU median {cpu_median[name]:.2f} s "
          f"over {len(wall[name])} runs, peak RSS {memory[name] / 1024:.1f} MiB")
for first, second in (("handler", "bsdtar"), ("handler", "unzip"), ("bsdtar", "unzip")):
    print(f"{first} / {second}: wall {wall_median[first] / wall_median[second]:.2f}, "
          f"CPU {cpu_median[first] / cpu_median[second]:.2f}")
PYTHON
