#!/bin/sh
# Wall time of a full pack install from a loopback server against curl fetching the same files
# from the same server, each side timed as a whole process, plus the installer's peak memory.
# The install runs twice: headless (nothing receives its progress) and as the player waits for
# it, with the launcher's window on its download screen (offscreen) receiving every record.
#
# Packs of 1 GiB in 200, 2,000 and 20,000 files, one 1 GiB file, and "tls" (below): CASES,
# default all five.
# Anchors, run in the same go:
#   four   four curl processes side by side, a new connection per file (the launcher's pattern)
#   par4   one curl --parallel --parallel-max 4, reusing its connections
# Both anchors fetch the manifest too. Each round runs four, par4, the headless and the screen
# install in turn (ROUNDS, default 3), with the written files removed and flushed before each run;
# the ratios compare medians. After the last install of a pack, a second install of the installed pack
# (nothing to download) is timed against hashing the installed files with
# find | xargs -P"$(nproc)" -n50 openssl dgst -sha256.
#
# The case "tls" (in CASES by default) times a pack of 3,000 files of 1 to 32 KiB over TLS: the
# install from a local TLS server, the install of the same pack from the same server without
# TLS, and four curl processes over TLS trusting the same authority file, a new connection per
# file (-H 'Connection: close'); four curl without TLS for reference. The authority and the
# server's certificate are made for the run with openssl; the installer trusts the authority
# through SSL_CERT_FILE, curl through --cacert. Each side is a whole process: wall time, and its
# CPU time (user and system, children included) per file; the machine's load is printed beside.
#
# Only 127.0.0.1 is contacted; every process is bounded by TIME_LIMIT seconds (default 600).
# The packs (about 4 GiB) live in BENCH_DIR and are removed at the end unless KEEP_PACKS=1.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work="${BENCH_DIR:-${TMPDIR:-/tmp}/didoraruruz-install-bench}"
rounds="${ROUNDS:-3}"
cases="${CASES:-200 2000 20000 1 tls}"
limit="${TIME_LIMIT:-600}"
keep="${KEEP_PACKS:-0}"
jobs="${BUILD_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target install_bench -j"$jobs" >/dev/null
bench="$build/bench/install_bench"

mkdir -p "$work/packs"
scratch="$(mktemp -d "$work/run.XXXXXX")"
server_pid=""
tls_server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$tls_server_pid" ] && kill "$tls_server_pid" 2>/dev/null
    rm -rf "$scratch"
    [ "$keep" = 1 ] || rm -rf "$work/packs"
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A pack in $work/packs/$1 of $2 files: of 1 GiB in all ($3 "gib": with eight or more files,
# eight 32 MiB archives and the rest in files of 1 KiB and up), or of 1 to 32 KiB each ($3
# "small"); listed with sizes and digests in list.tsv. Built aside and renamed, so a broken
# build is not reused.
make_pack() {
    dir="$work/packs/$1"
    [ -f "$dir/list.tsv" ] && return
    rm -rf "$dir.part"
    python3 - "$dir.part" "$2" "$3" <<'EOF'
import hashlib, os, random, sys
root, count, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(count)
if kind == "small":
    large = []
    small = [rng.randint(1024, 32 << 10) for _ in range(count)]
else:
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

tls=0
gib_cases=""
for n in $cases; do
    if [ "$n" = tls ]; then
        tls=1
        make_pack tls3000 3000 small
    else
        gib_cases="$gib_cases $n"
        make_pack "p$n" "$n" gib
    fi
done

# An authority and a certificate for 127.0.0.1 that it signed, made for the run in $scratch/tls.
make_certificates() {
    d="$scratch/tls"
    mkdir -p "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=install bench authority" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$d/server.key" \
        -out "$d/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 1 \
        -days 1 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
}

# $1: the port file the server writes; the rest: the bench's serving arguments.
start_server() {
    port_file="$1"
    shift
    "$bench" "$@" &
    started_pid=$!
    while [ ! -s "$port_file" ]; do
        kill -0 "$started_pid" 2>/dev/null || { echo "bench server did not start: $*" >&2; exit 1; }
        sleep 0.05
    done
}

start_server "$scratch/port" serve "$work/packs" "$scratch/port"
server_pid=$started_pid
port="$(cat "$scratch/port")"
if [ "$tls" = 1 ]; then
    make_certificates
    start_server "$scratch/tls-port" serve-tls "$work/packs" "$scratch/tls-port" \
        "$scratch/tls/server.pem" "$scratch/tls/server.key"
    tls_server_pid=$started_pid
    tls_port="$(cat "$scratch/tls-port")"
fi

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

# The manifest $3 of the pack in $1 with the base URL $2, and the curl configurations that fetch
# it from $4 and its files: $scratch/$5four0.cfg to four3.cfg, one each for four curl processes,
# and $scratch/$5par4.cfg for one.
write_manifest() {
    python3 - "$1" "$2" "$3" "$4" "$scratch" "$5" <<'EOF'
import json, sys
pack, base, manifest_name, manifest_url, scratch, prefix = sys.argv[1:]
listing = f"{pack}/list.tsv"
files = []
with open(listing) as rows:
    for row in rows:
        path, size, digest = row.rstrip("\n").split("\t")
        files.append({"path": path, "size": int(size), "sha256": digest})
with open(f"{pack}/{manifest_name}", "w") as out:
    json.dump({"pack_id": "bench", "version": "1", "base_url": base, "files": files}, out)
entries = [(manifest_url, "manifest.json")] + [(base + f["path"], f["path"]) for f in files]
configs = [open(f"{scratch}/{prefix}four{k}.cfg", "w") for k in range(4)]
with open(f"{scratch}/{prefix}par4.cfg", "w") as par4:
    for index, (url, out) in enumerate(entries):
        line = f'url = "{url}"\noutput = "{scratch}/curl/{out}"\n'
        par4.write(line)
        configs[index % 4].write(line)
for config in configs:
    config.close()
EOF
}

summary=""
player=""
for n in $gib_cases; do
    pack="$work/packs/p$n"
    base="http://127.0.0.1:$port/p$n/files/"
    manifest_url="http://127.0.0.1:$port/p$n/manifest.json"
    write_manifest "$pack" "$base" manifest.json "$manifest_url" ""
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

# $1: the log of the command; the rest: the command. Prints its wall time and the CPU time
# (user and system) of it and of every child it waited for, in seconds; exits when it fails.
timed() {
    log="$1"
    shift
    python3 -c '
import resource, subprocess, sys, time
with open(sys.argv[1], "w") as log:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    code = subprocess.call(sys.argv[2:], stdout=log, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print(f"{wall:.3f} {cpu:.3f}")
sys.exit(code)' "$log" "$@" || { echo "failed: $* ($(tail -n 3 "$log"))" >&2; exit 1; }
}

# Four curl processes side by side, each bounded by $1 seconds and fetching the files of the
# configuration $2<k>.cfg, a new connection per file; the rest: further curl options.
four_curl='
limit="$1"
prefix="$2"
shift 2
pids=""
for k in 0 1 2 3; do
    timeout "$limit" curl --no-progress-meter --fail --create-dirs -H "Connection: close" "$@" \
        -K "$prefix$k.cfg" &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
exit $status'

# $1: the manifest URL; the rest: further environment of the installer. Prints as timed does.
timed_install() {
    url="$1"
    shift
    fresh "$scratch/data"
    mkdir -p "$scratch/data"
    timed "$scratch/install.log" timeout "$limit" env XDG_DATA_HOME="$scratch/data" "$@" \
        "$bench" install "$url" "$scratch/result" || exit 1
    [ "$(field completed)" = 1 ] || { echo "install failed: $url" >&2; exit 1; }
}

# The TLS case: the small pack over TLS and without it, against four curl processes.
tls_table=""
if [ "$tls" = 1 ]; then
    pack="$work/packs/tls3000"
    files=$(wc -l <"$pack/list.tsv")
    https_base="https://127.0.0.1:$tls_port/tls3000/"
    http_base="http://127.0.0.1:$port/tls3000/"
    write_manifest "$pack" "${https_base}files/" manifest-https.json \
        "${https_base}manifest-https.json" https-
    write_manifest "$pack" "${http_base}files/" manifest-http.json \
        "${http_base}manifest-http.json" http-
    find "$pack/files" -type f -exec cat {} + >/dev/null
    # The authority file: the bundle libcurl trusts by default, as a player's launcher does,
    # with the bench's authority added; curl is also timed with the authority alone.
    ca="$scratch/tls/ca.pem"
    bundle="$scratch/tls/bundle.pem"
    system_bundle="$(curl-config --ca 2>/dev/null || true)"
    if [ -f "$system_bundle" ]; then
        cat "$system_bundle" "$ca" >"$bundle"
    else
        cp "$ca" "$bundle"
    fi
    authorities=$(grep -c "BEGIN CERTIFICATE" "$bundle")
    tls_load_before="$(uptime)"
    curl_https=""
    curl_alone=""
    curl_http=""
    install_https=""
    install_http=""
    i=1
    while [ "$i" -le "$rounds" ]; do
        fresh "$scratch/curl"
        a=$(timed "$scratch/curl.log" sh -c "$four_curl" sh "$limit" "$scratch/https-four" \
            --cacert "$bundle") || exit 1
        fresh "$scratch/curl"
        e=$(timed "$scratch/curl.log" sh -c "$four_curl" sh "$limit" "$scratch/https-four" \
            --cacert "$ca") || exit 1
        fresh "$scratch/curl"
        b=$(timed "$scratch/curl.log" sh -c "$four_curl" sh "$limit" "$scratch/http-four") ||
            exit 1
        c=$(timed_install "${https_base}manifest-https.json" SSL_CERT_FILE="$bundle") || exit 1
        d=$(timed_install "${http_base}manifest-http.json") || exit 1
        echo "tls, round $i (wall s, CPU s): four curl https $a, with the authority alone $e," \
            "four curl http $b, install https $c, install http $d"
        curl_https="$curl_https|$a"
        curl_alone="$curl_alone|$e"
        curl_http="$curl_http|$b"
        install_https="$install_https|$c"
        install_http="$install_http|$d"
        i=$((i + 1))
    done
    tls_load_after="$(uptime)"
    fresh "$scratch/curl" "$scratch/data"
    tls_table=$(awk -v files="$files" -v mib="$(du -sm "$pack/files" | cut -f1)" \
        -v rounds="$rounds" -v authorities="$authorities" -v ch="$curl_https" \
        -v ca="$curl_alone" -v cp="$curl_http" -v ih="$install_https" \
        -v ip="$install_http" '
        # The median of one column (1: wall, 2: CPU) of runs listed as "|wall cpu|wall cpu".
        function med(list, column,   runs, values, n, k, j, t, swap) {
            n = split(substr(list, 2), runs, "|")
            for (k = 1; k <= n; k++) {
                split(runs[k], t, " ")
                values[k] = t[column] + 0
            }
            for (k = 2; k <= n; k++) {
                for (j = k; j > 1 && values[j - 1] > values[j]; j--) {
                    swap = values[j]; values[j] = values[j - 1]; values[j - 1] = swap
                }
            }
            return values[int((n + 1) / 2)]
        }
        function row(name, list) {
            printf "%-18s %8.3f  %11.2f\n", name, med(list, 1), med(list, 2) * 1000 / files
        }
        BEGIN {
            printf "TLS: %d files of 1-32 KiB (%d MiB), loopback, medians of %d, whole processes\n",
                files, mib, rounds
            printf "HTTPS trusts %d authorities: the default bundle and the bench authority\n",
                authorities
            printf "%-18s %8s  %11s\n", "", "wall s", "CPU ms/file"
            row("four curl https", ch)
            row("install https", ih)
            row("  bench CA alone", ca)
            row("four curl http", cp)
            row("install http", ip)
            printf "install https / four curl https  %6.2f     (target <= 1.0)\n",
                med(ih, 1) / med(ch, 1)
            printf "install https CPU per file       %6.2f ms  (target <= 5)\n",
                med(ih, 2) * 1000 / files
            printf "install https / install http     %6.2f\n", med(ih, 1) / med(ip, 1)
            printf "install http / four curl http    %6.2f\n", med(ip, 1) / med(cp, 1)
        }')
fi

if [ -n "$gib_cases" ]; then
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
fi

if [ "$tls" = 1 ]; then
    echo
    printf '%s\n' "$tls_table"
    echo "load before: $tls_load_before"
    echo "load after:  $tls_load_after"
fi
