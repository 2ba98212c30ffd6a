#!/bin/sh
# Hashing throughput of the manifest diff against openssl and sha256sum over the same 1 GiB pack
# of mixed file sizes, all read from the page cache and pinned to one core, plus the diff's peak
# memory. The pack is kept between runs (PACK_DIR, default in the temporary folder).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
pack="${PACK_DIR:-${TMPDIR:-/tmp}/didoraruruz-hash-bench-pack}"
core="${BENCH_CPU:-1}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target diff_bench -j"$(nproc)" >/dev/null

# 3 x 256 MiB, 128 MiB in 1,000,000-byte pieces and 128 MiB in 30,000-byte pieces: sizes that
# do not fall on the 64 KiB block edges. Built aside and renamed, so a broken build is not reused.
make_pack() {
    rm -rf "$pack.part"
    mkdir -p "$pack.part/large" "$pack.part/medium" "$pack.part/small"
    for i in 1 2 3; do
        head -c 256M /dev/urandom >"$pack.part/large/$i.bin"
    done
    head -c 128M /dev/urandom | split -b 1000000 -a 4 -d - "$pack.part/medium/m"
    head -c 128M /dev/urandom | split -b 30000 -a 4 -d - "$pack.part/small/s"
    mv "$pack.part" "$pack"
}
[ -d "$pack" ] || make_pack

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(cd "$pack" && find . -type f -printf '%P\0' | sort -z) >"$scratch/names"

# Every file once into the page cache, so all three read from memory.
(cd "$pack" && xargs -0 -a "$scratch/names" cat >/dev/null)

now() { date +%s%N; }
pinned() { taskset -c "$core" "$@"; }

start=$(now)
(cd "$pack" && pinned xargs -0 -a "$scratch/names" openssl dgst -sha256 >/dev/null)
openssl_ns=$(($(now) - start))

start=$(now)
(cd "$pack" && pinned xargs -0 -a "$scratch/names" sha256sum >"$scratch/sums")
sha256sum_ns=$(($(now) - start))

result="$(pinned "$build/bench/diff_bench" "$pack" "$scratch/sums")"
field() { printf '%s\n' "$result" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

bytes=$(field bytes)
awk -v bytes="$bytes" -v files="$(field files)" -v diff_s="$(field seconds)" \
    -v openssl_s="$openssl_ns" -v sum_s="$sha256sum_ns" \
    -v before="$(field rss_before_kib)" -v peak="$(field rss_peak_kib)" \
    -v largest="$(field largest_bytes)" -v after_largest="$(field rss_largest_kib)" 'BEGIN {
    mib = bytes / 1048576
    openssl_s /= 1e9
    sum_s /= 1e9
    printf "pack: %d files, %.0f MiB (cached), one core\n", files, mib
    printf "diffManifest    %8.1f MiB/s  (%.3f s)\n", mib / diff_s, diff_s
    printf "openssl dgst    %8.1f MiB/s  (%.3f s)\n", mib / openssl_s, openssl_s
    printf "sha256sum       %8.1f MiB/s  (%.3f s)\n", mib / sum_s, sum_s
    printf "ratio diff/openssl   %.3f\n", openssl_s / diff_s
    printf "ratio diff/sha256sum %.3f\n", sum_s / diff_s
    printf "diff peak RSS %d KiB: %d KiB before, +%d KiB after hashing one %.0f MiB file, " \
        "+%d KiB after the whole pack (the result list)\n", peak, before, after_largest - before,
        largest / 1048576, peak - before
}'
