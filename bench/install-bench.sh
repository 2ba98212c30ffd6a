#!/bin/sh
# Wall time of a full pack install (2,000 files, 1 GiB) from a loopback server against
# curl --parallel --parallel-max 4 fetching the same URLs from the same server, plus the
# installer's peak memory growth. Runs alternate between the two (ROUNDS each, default 3), with
# the written files flushed between runs; the ratio compares the medians. The pack is kept
# between runs of the script (PACK_DIR, default in the temporary folder).
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
pack="${PACK_DIR:-${TMPDIR:-/tmp}/didoraruruz-install-bench-pack}"
rounds="${ROUNDS:-3}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target install_bench -j"$(nproc)" >/dev/null
bench="$build/bench/install_bench"

# Eight 32 MiB archives and 1,992 files of 1 KiB to about 790 KiB that fill the rest of the
# 1 GiB, in a few folders, with their sizes and digests listed in list.tsv. Built aside and
# renamed, so a broken build is not reused.
make_pack() {
    rm -rf "$pack.part"
    python3 - "$pack.part" <<'EOF'
import hashlib, os, random, sys
root = sys.argv[1]
rng = random.Random(2000)
total = 1 << 30
large = [32 << 20] * 8
rest = total - sum(large)
weights = [rng.uniform(0.0025, 1.0) for _ in range(1992)]
scale = rest / sum(weights)
small = [max(1024, int(w * scale)) for w in weights]
small[-1] += rest - sum(small)
folders = ["mods", "config", "libraries/net/example", "resourcepacks", "scripts"]
with open(os.path.join(root + ".list"), "w") as listing:
    for index, size in enumerate(large + small):
        folder = "libraries/big" if index < len(large) else folders[index % len(folders)]
        path = f"{folder}/file{index:04d}.bin"
        full = os.path.join(root, "files", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        data = os.urandom(size)
        with open(full, "wb") as out:
            out.write(data)
        listing.write(f"{path}\t{size}\t{hashlib.sha256(data).hexdigest()}\n")
os.replace(root + ".list", os.path.join(root, "list.tsv"))
EOF
    mv "$pack.part" "$pack"
}
[ -f "$pack/list.tsv" ] || make_pack

scratch="$(mktemp -d)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

"$bench" serve "$pack" "$scratch/port" &
server_pid=$!
while [ ! -s "$scratch/port" ]; do sleep 0.05; done
port="$(cat "$scratch/port")"
base="http://127.0.0.1:$port/files/"

python3 - "$pack/list.tsv" "$base" "$pack/manifest.json" "$scratch/curl.cfg" "$scratch/curl" <<'EOF'
import json, sys
listing, base, manifest_path, config_path, out_dir = sys.argv[1:]
files = []
with open(listing) as rows, open(config_path, "w") as config:
    for row in rows:
        path, size, digest = row.rstrip("\n").split("\t")
        files.append({"path": path, "size": int(size), "sha256": digest})
        config.write(f'url = "{base}{path}"\noutput = "{out_dir}/{path}"\n')
with open(manifest_path, "w") as out:
    json.dump({"pack_id": "bench", "version": "1", "base_url": base, "files": files}, out)
EOF

# Every file once into the page cache, so the server reads from memory for both clients.
find "$pack/files" -type f -exec cat {} + >/dev/null

now() { date +%s%N; }
curl_runs=""
install_runs=""
growth_max=0
i=1
while [ "$i" -le "$rounds" ]; do
    rm -rf "$scratch/curl" "$scratch/data"
    sync
    start=$(now)
    curl --no-progress-meter --fail --parallel --parallel-max 4 --create-dirs \
        -K "$scratch/curl.cfg"
    curl_s=$(awk -v ns=$(($(now) - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
    curl_runs="$curl_runs $curl_s"

    rm -rf "$scratch/curl"
    sync
    mkdir -p "$scratch/data"
    mkdir -p -m 700 "$scratch/runtime"
    result="$(XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" "$bench" install "http://127.0.0.1:$port/manifest.json")"
    field() { printf '%s\n' "$result" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
    [ "$(field completed)" = 1 ] || { echo "install failed: $result" >&2; exit 1; }
    install_s=$(awk -v s="$(field seconds)" 'BEGIN { printf "%.3f", s }')
    install_runs="$install_runs $install_s"
    growth=$(($(field rss_peak_kib) - $(field rss_before_kib)))
    [ "$growth" -gt "$growth_max" ] && growth_max=$growth
    echo "round $i: curl $curl_s s, install $install_s s, install peak RSS +$growth KiB"
    i=$((i + 1))
done

median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
curl_med="$(median "$curl_runs")"
install_med="$(median "$install_runs")"
awk -v c="$curl_med" -v l="$install_med" -v g="$growth_max" 'BEGIN {
    printf "pack: 2000 files, 1024 MiB, loopback\n"
    printf "curl --parallel-max 4  median %.3f s\n", c
    printf "PackInstaller::install median %.3f s\n", l
    printf "ratio install/curl     %.3f (target <= 1.10)\n", l / c
    printf "install peak RSS growth %.1f MiB (target < 64)\n", g / 1024
}'
