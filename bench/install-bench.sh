#!/bin/sh
# Wall time of a full pack install from a loopback server against curl fetching the same files
# from the same server, each side timed as a whole process, plus the installer's peak memory.
# The install runs twice: headless (nothing receives its progress) and as the player waits for
# it, with the launcher's window on its download screen (offscreen) receiving every record.
#
# Packs of 1 GiB in 200, 2,000 and 20,000 files, and one 1 GiB file (CASES, default all four).
# Anchors, run in the same go:
#   four   four curl processes side by side, a new connection per file (the launcher's pattern)
#   par4   one curl --parallel --parallel-max 4, reusing its connections
# Both anchors fetch the manifest too. Each round runs four, par4, the headless and the screen
# install in turn (ROUNDS, default 3), with the written files removed and flushed before each run;
# the ratios compare medians. After the last install of a pack, a second install of the installed pack
# (nothing to download) is timed against hashing the installed files with
# find | xargs -P"$(nproc)" -n50 openssl dgst -sha256.
#
# Only 127.0.0.1 is contacted; every process is bounded by TIME_LIMIT seconds (default 600).
# The packs (about 4 GiB) live in BENCH_DIR and are removed at the end unless KEEP_PACKS=1.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work="${BENCH_DIR:-${TMPDIR:-/tmp}/didoraruruz-install-bench}"
rounds="${ROUNDS:-3}"
cases="${CASES:-200 2000 20000 1}"
limit="${TIME_LIMIT:-600}"
keep="${KEEP_PACKS:-0}"
jobs="${BUILD_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target install_bench -j"$jobs" >/dev/null
bench="$build/bench/install_bench"

mkdir -p "$work/packs"
scratch="$(mktemp -d "$work/run.XXXXXX")"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    rm -rf "$scratch"
    [ "$keep" = 1 ] || rm -rf "$work/packs"
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A pack of $1 files and 1 GiB: with eight or more files, eight 32 MiB archives and the rest in
# files of 1 KiB and up; listed with sizes and digests in list.tsv. Built aside and renamed, so
# a broken build is not reused.
make_pack() {
    dir="$work/packs/p$1"
    [ -f "$dir/list.tsv" ] && return
    rm -rf "$dir.part"
    python3 - "$dir.part" "$1" <<'EOF'
import hashlib, os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
total = 1 << 30
large = [32 << 20] * 8 if count >= 16 else []
rest = total - sum(large)
weights = [rng.uniform(0.0025, 1.0) for _ in range(count - len(large))]
scale = rest / sum(weights)
small = [max(1024, int(w * scale)) for w in weights]
small[small.index(max(small))] += rest - sum(small)
folders = ["mods", "config", "libraries/net/example", "resourcepacks", "scripts"]
block = os.urandom(1 << 20)
with open(root + ".list", "w") as listing:
    for index, size in enumerate(large + small):
        folder = "libraries/big" if index < len(large) else folders[index % len(folders)]
        path = f"{folder}/file{index:05d}.bin"
        full = os.path.join(root, "files", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        digest = hashlib.sha256()
        with open(full, "wb") as out:
            left = size
            while left:
                # Fresh bytes per file, so no two files share a digest.
                piece = os.urandom(min(left, 4096)) + block[: max(0, min(left, 1 << 20) - 4096)]
                out.write(piece)
                digest.update(piece)
                left -= len(piece)
        listing.write(f"{path}\t{size}\t{digest.hexdigest()}\n")
os.replace(root + ".list", os.path.join(root, "list.tsv"))
EOF
    mv "$dir.part" "$dir"
}

for n in $cases; do make_pack "$n"; done

"$bench" serve "$work/packs" "$scratch/port" &
server_pid=$!
while [ ! -s "$scratch/port" ]; do sleep 0.05; done
port="$(cat "$scratch/port")"

now() { date +%s%N; }
seconds_since() { awk -v ns=$(($(now) - $1)) 'BEGIN { printf "%.3f", ns / 1e9 }'; }
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
bounded() { timeout "$limit" "$@"; }
fresh() {
    rm -rf "$@"
    sync
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" "$scratch/result"; }

# $1: install (headless) or install-screen.
run_install() {
    mkdir -p "$scratch/data"
    bounded env XDG_DATA_HOME="$scratch/data" "$bench" "$1" "$manifest_url" "$scratch/result" \
        >/dev/null 2>&1 || { echo "install failed: $(cat "$scratch/result" 2>/dev/null)" >&2; exit 1; }
    [ "$(field completed)" = 1 ] || { echo "install failed" >&2; exit 1; }
}

summary=""
player=""
for n in $cases; do
    pack="$work/packs/p$n"
    base="http://127.0.0.1:$port/p$n/files/"
    manifest_url="http://127.0.0.1:$port/p$n/manifest.json"
    python3 - "$pack/list.tsv" "$base" "$pack/manifest.json" "$manifest_url" "$scratch" <<'EOF'
import json, sys
listing, base, manifest_path, manifest_url, scratch = sys.argv[1:]
files = []
with open(listing) as rows:
    for row in rows:
        path, size, digest = row.rstrip("\n").split("\t")
        files.append({"path": path, "size": int(size), "sha256": digest})
with open(manifest_path, "w") as out:
    json.dump({"pack_id": "bench", "version": "1", "base_url": base, "files": files}, out)
entries = [(manifest_url, "manifest.json")] + [(base + f["path"], f["path"]) for f in files]
configs = [open(f"{scratch}/four{k}.cfg", "w") for k in range(4)]
with open(f"{scratch}/par4.cfg", "w") as par4:
    for index, (url, out) in enumerate(entries):
        line = f'url = "{url}"\noutput = "{scratch}/curl/{out}"\n'
        par4.write(line)
        configs[index % 4].write(line)
for config in configs:
    config.close()
EOF
    # Every file once into the page cache, so the server reads from memory for every client.
    find "$pack/files" -type f -exec cat {} + >/dev/null

    four_runs=""
    par4_runs=""
    install_runs=""
    screen_runs=""
    growth_max=0
    peak_max=0
    screen_growth_max=0
    screen_peak_max=0
    i=1
    while [ "$i" -le "$rounds" ]; do
        fresh "$scratch/curl"
        start=$(now)
        pids=""
        for k in 0 1 2 3; do
            [ -s "$scratch/four$k.cfg" ] || continue
            bounded curl --no-progress-meter --fail --create-dirs -H "Connection: close" \
                -K "$scratch/four$k.cfg" &
            pids="$pids $!"
        done
        for pid in $pids; do wait "$pid"; done
        four_s=$(seconds_since "$start")

        fresh "$scratch/curl"
        start=$(now)
        bounded curl --no-progress-meter --fail --create-dirs --parallel --parallel-max 4 \
            -K "$scratch/par4.cfg"
        par4_s=$(seconds_since "$start")

        fresh "$scratch/curl" "$scratch/data"
        start=$(now)
        run_install install
        install_s=$(seconds_since "$start")
        growth=$(($(field rss_peak_kib) - $(field rss_before_kib)))
        [ "$growth" -gt "$growth_max" ] && growth_max=$growth
        [ "$(field rss_peak_kib)" -gt "$peak_max" ] && peak_max=$(field rss_peak_kib)
        peak=$(field rss_peak_kib)

        fresh "$scratch/data"
        start=$(now)
        run_install install-screen
        screen_s=$(seconds_since "$start")
        screen_growth=$(($(field rss_peak_kib) - $(field rss_before_kib)))
        [ "$screen_growth" -gt "$screen_growth_max" ] && screen_growth_max=$screen_growth
        [ "$(field rss_peak_kib)" -gt "$screen_peak_max" ] && screen_peak_max=$(field rss_peak_kib)

        four_runs="$four_runs $four_s"
        par4_runs="$par4_runs $par4_s"
        install_runs="$install_runs $install_s"
        screen_runs="$screen_runs $screen_s"
        echo "$n files, round $i: four curl $four_s s, curl --parallel $par4_s s," \
            "install $install_s s, peak RSS $peak KiB (+$growth)," \
            "with the screen $screen_s s, peak RSS $(field rss_peak_kib) KiB (+$screen_growth)"
        i=$((i + 1))
    done

    # The re-check: the last install left the pack in place.
    instance="$scratch/data/didoraruruz/instances/bench"
    start=$(now)
    (cd "$instance" && find . -path ./.qel -prune -o -type f -print0 |
        bounded xargs -0 -P"$(nproc)" -n50 openssl dgst -sha256 >/dev/null)
    hash_s=$(seconds_since "$start")
    start=$(now)
    run_install install
    recheck_s=$(seconds_since "$start")
    echo "$n files, re-check: openssl -P$(nproc) $hash_s s, second install $recheck_s s"
    fresh "$scratch/data"

    summary="$summary$(awk -v n="$n" -v four="$(median "$four_runs")" \
        -v par4="$(median "$par4_runs")" -v l="$(median "$install_runs")" -v g="$growth_max" \
        -v p="$peak_max" -v h="$hash_s" -v r="$recheck_s" 'BEGIN {
        printf "%6d  %7.3f  %7.3f  %7.3f  %6.2f  %6.2f  %7.3f  %7.3f  %6.2f  %6.1f  %6.1f\n",
            n, four, par4, l, l / four, l / par4, h, r, r / h, p / 1024, g / 1024
    }')
"
    player="$player$(awk -v n="$n" -v four="$(median "$four_runs")" \
        -v par4="$(median "$par4_runs")" -v l="$(median "$install_runs")" \
        -v s="$(median "$screen_runs")" -v g="$screen_growth_max" -v p="$screen_peak_max" 'BEGIN {
        printf "%6d  %7.3f  %7.3f  %7.3f  %7.3f  %6.2f  %6.2f  %6.2f  %7.1f  %6.1f\n",
            n, four, par4, l, s, s / l, s / four, s / par4, p / 1024, g / 1024
    }')
"
done

echo
echo "1 GiB per case, loopback, medians of $rounds; seconds, whole processes"
echo " files    four     par4  install  ÷four   ÷par4   openssl  recheck  ÷hash  peakMiB  +MiB"
printf '%s' "$summary"
echo "targets: ÷four <= 1.10 (200, 2000 files, one file), <= 1.25 (20000); ÷hash <= 1.5;"
echo "         peak RSS growth < 64 MiB at 20000 files"
echo
echo "As the player waits: the download screen attached (offscreen), same runs, medians of $rounds"
echo " files     four     par4 headless   screen   ÷head   ÷four   ÷par4  peakMiB    +MiB"
printf '%s' "$player"
echo "targets: ÷head <= 1.10 (2000, 20000 files); ÷four <= 1.10 (200 files, one file),"
echo "         <= 1.30 (2000), <= 1.60 (20000); peak RSS growth < 64 MiB at 20000 files"
