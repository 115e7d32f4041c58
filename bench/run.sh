#!/usr/bin/env bash
# Extraction benchmarks: throughput against the copy floor, scaling in
# attachments and files, peak memory, several devices as jobs, and the
# receiver, the file-relay download and the real-device upload parser each on
# their own, and the readable export of a large output tree. Builds the
# benchmarks in Release, generates every image in a temporary folder, removes
# each one when its case is done, and writes the results as a Markdown table
# and a CSV.
#
#   bench/run.sh [--quick] [--runs N] [--only CASES] [--name NAME] [--out DIR]
#                [--skip-build]
#
# --quick    a reduced set for a smoke check (under two minutes once built)
# --runs N   timed runs of every measurement (default 5, quick 3); outside
#            --quick the short several-devices case runs three times as often
# --only     a comma-separated subset of: throughput, attachments, files,
#            memory, jobs, receiver, relay, upload, export, usbpeer, decrypt,
#            frombackup, usbpace (default all but usbpace: the second
#            extraction over the hard peer paced to a USB 2 cable's rate,
#            some ten minutes, asked for on its own)
# --name     base name of the result files (default "full" or "quick")
# --out      folder of the result files (default bench/results)
# TMPDIR     where images go; it needs some 8 GB free for the full set
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
quick=0
runs=
only=throughput,attachments,files,memory,jobs,receiver,relay,upload,export,usbpeer,decrypt,frombackup
name=
out="$top/bench/results"
build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --runs) runs=$2; shift ;;
        --only) only=$2; shift ;;
        --name) name=$2; shift ;;
        --out) out=$2; shift ;;
        --skip-build) build=0 ;;
        -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 64 ;;
    esac
    shift
done
[ -n "$runs" ] || runs=$([ $quick = 1 ] && echo 3 || echo 5)
[ -n "$name" ] || name=$([ $quick = 1 ] && echo quick || echo full)
case "$runs" in ''|*[!0-9]*|0) echo "--runs needs a number of 1 or more" >&2; exit 64 ;; esac
for case_name in ${only//,/ }; do
    case "$case_name" in
        throughput|attachments|files|memory|jobs|receiver|relay|upload|export|usbpeer|decrypt|frombackup|usbpace) ;;
        *) echo "unknown case for --only: $case_name" >&2; exit 64 ;;
    esac
done
wanted() { [[ ",$only," == *",$1,"* ]]; }

builddir="$top/build/bench"
if [ $build = 1 ]; then
    "$top/scripts/bootstrap.sh"
    mkdir -p "$builddir"
    # The upload benchmark drives the real-device backend through the tests'
    # device peers, so the tests are configured too; only the benchmarks are
    # built.
    cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSERDB_WERROR=ON \
        -DUSERDB_BUILD_TESTS=ON >"$builddir.configure.log" 2>&1 \
        || { cat "$builddir.configure.log" >&2; exit 1; }
    targets=(bench_extract bench_receiver bench_file_relay_download bench_export bench_decrypt
        bench_from_backup)
    if cmake --build "$builddir" --target help | grep -q '^bench_usb_upload:'; then
        targets+=(bench_usb_upload)
    fi
    cmake --build "$builddir" --target "${targets[@]}" >/dev/null
fi
harness="$builddir/bench/bench_extract"
floor="$top/bench/copy_floor.sh"
[ -x "$harness" ] || { echo "bench_extract is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/userdb-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
# The extractions take the per-device lock and keep their records in the
# state folder: one of the run's own, so a run beside another (or beside the
# user's own extractions) neither waits for nor changes theirs.
export USERDB_STATE_DIR="$work/state"

mkdir -p "$out"
csv="$out/$name.csv"
md="$out/$name.md"
echo "section,case,measure,value,unit,target,verdict" >"$csv"

say() { echo "$*" >&2; }
# Case names hold commas ("20,000 files, 1 GiB"), so every field is quoted.
csvField() { printf '"%s"' "${1//\"/\"\"}"; }
row() {
    local line="" field
    for field in "$@"; do
        line+="${line:+,}$(csvField "$field")"
    done
    echo "$line" >>"$csv"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
calc() { awk "BEGIN {printf \"%.${2:-3}f\", $1}"; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "met" : "MISSED"}'; }
mib() { calc "$1 / 1048576" 0; }
now_ns() { date +%s%N; }
# The key's value from the harness's key=value line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
# Checks that there is room for a case: the image, the backup, the output.
need_space() {
    local avail
    avail=$(df -B1 --output=avail "$work" | tail -1)
    if [ "$avail" -lt "$1" ]; then
        say "not enough free space in TMPDIR: $(mib "$avail") MiB free, $(mib "$1") MiB needed"
        exit 1
    fi
}
# Writes dirty pages out and forgets a run's output, so that the next run
# starts from the same state and pays no writeback of an earlier one.
reset_run() {
    rm -rf "$work/out" "$work/backup" "$work/floor-out" "$work/floor-backup" "$work/jobs"
    sync
}

make_image() { # folder, harness make options...
    local image=$1
    shift
    local line
    line=$("$harness" make "$image" "$@")
    say "  image: $line"
    echo "$line"
}

# Wall time (ms) and peak resident size (KiB) of a command, each run started
# and measured the same way; the sync after it is timed apart.
last_ms= last_sync_ms= last_rss= last_line=
measure() {
    local t0 t1 t2
    t0=$(now_ns)
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/run.out" 2>"$work/run.err" || {
        say "failed: ${*##*/}"
        cat "$work/run.err" >&2
        exit 1
    }
    t1=$(now_ns)
    sync
    t2=$(now_ns)
    last_ms=$(( (t1 - t0) / 1000000 ))
    last_sync_ms=$(( (t2 - t1) / 1000000 ))
    last_rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    last_line=$(cat "$work/run.out")
}

machine() {
    local cpu mem src fstype disk rota size
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
    mem=$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)
    src=$(findmnt -no SOURCE -T "$work" 2>/dev/null | head -1)
    fstype=$(findmnt -no FSTYPE -T "$work" 2>/dev/null | head -1)
    disk=${src##*/}
    rota=$(lsblk -dno ROTA "$src" 2>/dev/null | tr -d ' ' || true)
    size=$(lsblk -dno SIZE "$src" 2>/dev/null | tr -d ' ' || true)
    echo "- Cores: $(nproc) ($cpu)"
    echo "- Memory: $mem GiB"
    echo "- Disk: $disk, $size, $([ "$rota" = 0 ] && echo "non-rotational" || echo "rotational: ${rota:-unknown}"), $fstype"
    echo "- System: $(uname -sr), $(cp --version | head -1)"
    echo "- Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# --- 1. Throughput against the copy floor -----------------------------------
throughput_md=()
throughput() { # label, files, bytes, attachments
    local label=$1 files=$2 bytes=$3 attachments=$4
    say "throughput: $label"
    need_space $(( bytes * 4 ))
    local image="$work/image" info
    info=$(make_image "$image" --files "$files" --bytes "$bytes" --attachments "$attachments")
    local actual_bytes wanted_files wanted_bytes
    actual_bytes=$(field bytes "$info")
    wanted_files=$(field wanted_files "$info")
    wanted_bytes=$(field wanted_bytes "$info")

    # Warm-up of each: the image is in the page cache from here on. The two
    # output trees must be the same, or the floor would not copy what the
    # extraction copies.
    reset_run
    measure "$harness" extract "$image" "$work/out" "$work/backup"
    if [ "$(field complete "$last_line")" != 1 ]; then
        say "the extraction did not report every category complete: $last_line"
        exit 1
    fi
    measure "$floor" "$image" "$work/floor-backup" "$work/floor-out"
    if ! diff -rq "$work/out" "$work/floor-out" >/dev/null; then
        say "the extraction's output differs from the floor's copy"
        diff -rq "$work/out" "$work/floor-out" | head -5 >&2
        exit 1
    fi

    local ex=() fl=() exs=() fls=() rss=() r
    for r in $(seq 1 "$runs"); do
        # Alternating which goes first keeps a drift in the machine's load
        # from favouring either.
        local order="extract floor"
        [ $((r % 2)) = 0 ] && order="floor extract"
        local step
        for step in $order; do
            reset_run
            if [ "$step" = extract ]; then
                measure "$harness" extract "$image" "$work/out" "$work/backup"
                ex+=("$last_ms")
                exs+=($((last_ms + last_sync_ms)))
                rss+=("$last_rss")
            else
                measure "$floor" "$image" "$work/floor-backup" "$work/floor-out"
                fl+=("$last_ms")
                fls+=($((last_ms + last_sync_ms)))
            fi
        done
        say "  run $r: extraction ${ex[-1]} ms, floor ${fl[-1]} ms"
    done
    reset_run
    rm -rf "$image"

    local e f es fs ratio ratio_sync peak
    e=$(median "${ex[@]}")
    f=$(median "${fl[@]}")
    es=$(median "${exs[@]}")
    fs=$(median "${fls[@]}")
    ratio=$(calc "$e / $f" 2)
    ratio_sync=$(calc "$es / $fs" 2)
    peak=$(median "${rss[@]}")
    row throughput "$label" files "$files" "" "" ""
    row throughput "$label" bytes "$actual_bytes" B "" ""
    row throughput "$label" wanted_files "$wanted_files" "" "" ""
    row throughput "$label" wanted_bytes "$wanted_bytes" B "" ""
    row throughput "$label" extraction_ms "$e" ms "" ""
    row throughput "$label" floor_ms "$f" ms "" ""
    row throughput "$label" ratio "$ratio" "" "<= 1.3" "$(verdict "$ratio" 1.3)"
    row throughput "$label" extraction_with_writeback_ms "$es" ms "" ""
    row throughput "$label" floor_with_writeback_ms "$fs" ms "" ""
    row throughput "$label" ratio_with_writeback "$ratio_sync" "" "" ""
    row throughput "$label" extraction_peak_rss "$peak" KiB "" ""
    local mbs
    mbs=$(calc "$actual_bytes / 1048576 / ($e / 1000)" 0)
    throughput_md+=("| $label | $(mib "$actual_bytes") MiB, $wanted_files wanted ($(mib "$wanted_bytes") MiB) | $e ($mbs MiB/s) | $f | **$ratio** | $es / $fs = $ratio_sync | $(calc "$peak / 1024" 0) MiB | $(verdict "$ratio" 1.3) |")
}

# --- 2. Scaling ---------------------------------------------------------------
# In-process time of extractAllDb alone (the harness's own figure), median of
# the runs; the image is made once per size.
scaling_ms() { # image, wanted files
    local times=() r
    reset_run
    measure "$harness" extract "$1" "$work/out" "$work/backup" # warm-up
    local copied
    copied=$(find "$work/out" -type f | wc -l)
    if [ "$copied" != "$2" ]; then
        say "the extraction copied $copied files, not the $2 wanted ones"
        exit 1
    fi
    for r in $(seq 1 "$runs"); do
        reset_run
        measure "$harness" extract "$1" "$work/out" "$work/backup"
        times+=("$(field ms "$last_line")")
    done
    reset_run
    median "${times[@]}"
}

attachments_md=()
attachment_scaling() { # counts...
    local first_us= count
    for count in "$@"; do
        say "attachment tracking: $count attachments"
        local image="$work/image"
        # Attachments cut to 1 KiB and hardly any other files: the figure is
        # the work per attachment, not the disk's. Shuffled, so that some
        # attachments arrive before sms.db is read and some after.
        local info
        info=$(make_image "$image" --files $((count + 4)) --bytes $((count * 1024)) \
            --attachments "$count" --attachment-bytes 1024 --order shuffle:7)
        local ms us
        ms=$(scaling_ms "$image" "$(field wanted_files "$info")")
        rm -rf "$image"
        us=$(calc "$ms * 1000 / $count" 1)
        [ -n "$first_us" ] || first_us=$us
        local ratio
        ratio=$(calc "$us / $first_us" 2)
        row attachments "$count attachments" extraction_ms "$ms" ms "" ""
        row attachments "$count attachments" per_attachment_us "$us" us "" ""
        row attachments "$count attachments" ratio_to_smallest "$ratio" "" "<= 2" "$(verdict "$ratio" 2)"
        attachments_md+=("| $count | $ms | $us | $ratio | $(verdict "$ratio" 2) |")
    done
}

files_md=()
file_scaling() { # counts...
    local first_us= count
    for count in "$@"; do
        say "files per second: $count files"
        local image="$work/image"
        local info
        info=$(make_image "$image" --files "$count" --bytes $((count * 2048)) --attachments 10)
        local ms us per_s
        ms=$(scaling_ms "$image" "$(field wanted_files "$info")")
        rm -rf "$image"
        us=$(calc "$ms * 1000 / $count" 1)
        per_s=$(calc "$count / ($ms / 1000)" 0)
        [ -n "$first_us" ] || first_us=$us
        local ratio
        ratio=$(calc "$us / $first_us" 2)
        row files "$count files" extraction_ms "$ms" ms "" ""
        row files "$count files" files_per_second "$per_s" "1/s" "" ""
        row files "$count files" ratio_to_smallest "$ratio" "" "<= 2" "$(verdict "$ratio" 2)"
        files_md+=("| $count | $ms | $per_s | $us | $ratio | $(verdict "$ratio" 2) |")
    done
}

# --- 3. Memory --------------------------------------------------------------
memory_md=()
memory() { # files, filler bytes, big file bytes
    local files=$1 filler=$2 big=$3
    say "memory: $(mib "$big") MiB file among $(mib "$filler") MiB"
    need_space $(( (filler + big) * 4 ))
    local image="$work/image" small="$work/image-small"
    # The same image twice but for the size of one wanted file (below the
    # SMS folder, so the receiver copies it too): 1 MiB, then the big size.
    make_image "$small" --files "$files" --bytes $((filler + 1048576)) --attachments 500 \
        --big-file 1048576 --big-file-wanted >/dev/null
    make_image "$image" --files "$files" --bytes $((filler + big)) --attachments 500 \
        --big-file "$big" --big-file-wanted >/dev/null
    local idle=() little=() large=() r
    for r in $(seq 1 "$runs"); do
        measure "$harness" idle "$image"
        idle+=("$last_rss")
        reset_run
        measure "$harness" extract "$small" "$work/out" "$work/backup"
        little+=("$last_rss")
        reset_run
        measure "$harness" extract "$image" "$work/out" "$work/backup"
        large+=("$last_rss")
        reset_run
    done
    rm -rf "$image" "$small"
    local i s l above growth
    i=$(median "${idle[@]}")
    s=$(median "${little[@]}")
    l=$(median "${large[@]}")
    above=$(calc "($l - $i) / 1024" 1)
    growth=$(calc "($l - $s) / 1024" 1)
    local label="$(mib $((filler + big))) MiB image, $(mib "$big") MiB file"
    row memory "$label" idle_rss "$i" KiB "" ""
    row memory "$label" rss_with_1MiB_file "$s" KiB "" ""
    row memory "$label" rss_with_big_file "$l" KiB "" ""
    row memory "$label" above_idle "$above" MiB "<= 64" "$(verdict "$above" 64)"
    row memory "$label" growth_from_file_size "$growth" MiB "about 0" ""
    memory_md+=("| $label | $(calc "$i / 1024" 1) | $(calc "$s / 1024" 1) | $(calc "$l / 1024" 1) | **$above** | $growth | $(verdict "$above" 64) |")
}

# --- 4. Several devices -----------------------------------------------------
jobs_md=()
several_devices() { # devices, files, bytes, attachments
    local devices=$1 files=$2 bytes=$3 attachments=$4
    say "several devices: $devices devices of $files files"
    need_space $(( bytes * (2 * devices + 1) ))
    local image="$work/image"
    make_image "$image" --files "$files" --bytes "$bytes" --attachments "$attachments" >/dev/null
    local serial=() threads=() parallel=() r mode
    mkdir -p "$work/jobs"
    measure "$harness" jobs "$image" "$work/jobs" --devices "$devices" --mode serial # warm-up
    # A run takes seconds and the difference sought is a few per cent, well
    # inside the spread between runs on a shared machine: more runs it is.
    local jobs_runs=$((quick == 1 ? runs : runs * 3))
    local orders=("serial serial-threads parallel" "parallel serial serial-threads"
        "serial-threads parallel serial")
    for r in $(seq 1 "$jobs_runs"); do
        for mode in ${orders[$((r % 3))]}; do
            reset_run
            mkdir -p "$work/jobs"
            measure "$harness" jobs "$image" "$work/jobs" --devices "$devices" --mode "$mode"
            case "$mode" in
                serial) serial+=("$(field ms "$last_line")") ;;
                serial-threads) threads+=("$(field ms "$last_line")") ;;
                parallel) parallel+=("$(field ms "$last_line")") ;;
            esac
        done
        say "  run $r: one after another ${serial[-1]} ms, on threads ${threads[-1]} ms, as jobs ${parallel[-1]} ms"
    done
    reset_run
    rm -rf "$image"
    local s t p ratio ratio_threads
    s=$(median "${serial[@]}")
    t=$(median "${threads[@]}")
    p=$(median "${parallel[@]}")
    ratio=$(calc "$p / $s" 3)
    ratio_threads=$(calc "$p / $t" 3)
    local label="$devices devices x $files files"
    row jobs "$label" one_after_another_ms "$s" ms "" ""
    row jobs "$label" one_after_another_on_threads_ms "$t" ms "" ""
    row jobs "$label" as_jobs_ms "$p" ms "" ""
    row jobs "$label" ratio "$ratio" "" "<= 1.05" "$(verdict "$ratio" 1.05)"
    row jobs "$label" ratio_to_threads "$ratio_threads" "" "" ""
    jobs_md+=("| $label, $(mib "$bytes") MiB each | $s | $t | $p | **$ratio** | $ratio_threads | $(verdict "$ratio" 1.05) |")
}

# --- 5. The parts on their own ---------------------------------------------
# Each program prints its own figures; the table keeps the headline ones.
parts_md=()
receiver_alone() { # files, attachments
    say "receiver alone: $1 files, $2 attachments"
    need_space $(( $1 * 4096 ))
    measure "$builddir/bench/bench_receiver" "$1" "$2"
    # The cost per file of the earlier and the later slices (medians of each
    # half; the first slice, before writeback starts, is left out): flat
    # means the receiver does not slow down as a backup goes on.
    local slices first last ratio
    slices=($(awk '$1 ~ /^[0-9]+$/ {print $3}' "$work/run.out" | tail -n +2))
    local half=$(( ${#slices[@]} / 2 ))
    first=$(median "${slices[@]:0:$half}")
    last=$(median "${slices[@]:$half}")
    ratio=$(calc "$last / $first" 2)
    row receiver "$1 files" earlier_us_per_file "$first" us "" ""
    row receiver "$1 files" later_us_per_file "$last" us "" ""
    row receiver "$1 files" later_to_earlier "$ratio" "" "<= 2" "$(verdict "$ratio" 2)"
    parts_md+=("| receiver alone, $1 files ($2 attachments) | later ÷ earlier slices, per file | **$ratio** | $(verdict "$ratio" 2) (≤ 2) |")
}
relay_download() { # attachments
    say "file-relay download: $1 attachments"
    measure "$builddir/bench/bench_file_relay_download" "$1"
    local rate before after growth
    rate=$(sed -n 's/.*(\([0-9.]*\) MiB\/s).*/\1/p' "$work/run.out")
    before=$(sed -n 's/.*memory: \([0-9]*\) KiB before.*/\1/p' "$work/run.out")
    after=$(sed -n 's/.* KiB before the download, \([0-9]*\) KiB after.*/\1/p' "$work/run.out")
    growth=$(calc "($after - $before) / 1024" 1)
    row relay "$1 attachments" download_rate "$rate" "MiB/s" "" ""
    row relay "$1 attachments" memory_growth "$growth" MiB "<= 64" "$(verdict "$growth" 64)"
    parts_md+=("| file-relay download, $1 attachments | $rate MiB/s; memory growth | **$growth MiB** | $(verdict "$growth" 64) (≤ 64 MiB) |")
}
upload_parser() { # MiB, files
    local program="$builddir/bench/bench_usb_upload"
    if [ ! -x "$program" ]; then
        say "upload parser: not built (no libimobiledevice), skipped"
        return
    fi
    say "upload parser: $1 MiB in $2 files"
    measure "$program" "$1" "$2"
    local rate
    rate=$(sed -n 's/.* s, \([0-9.]*\) MiB\/s.*/\1/p' "$work/run.out")
    row upload "$1 MiB in $2 files" rate "$rate" "MiB/s" "" ""
    parts_md+=("| real-device upload parser, $1 MiB in $2 files | rate | **$rate MiB/s** | – |")
}

# --- 7. Over the hard test peer, against the reference host ----------------
# The test peer (TLS, odd-sized writes, one final move of every file) is
# test code, so it has a build of its own with the tests configured in.
usbpeer_md=()
usbpeer_bytes_md=()
# The registry's cancel against the hard peer frozen in a file and inside a
# lockdown call (bench_usb_cancel, built beside bench_usb_peer).
usb_cancel() {
    local program="$top/build/bench-usb/bench/bench_usb_cancel" line state median
    if [ $build = 1 ]; then
        cmake --build "$top/build/bench-usb" --target bench_usb_cancel >/dev/null 2>&1 || true
    fi
    [ -x "$program" ] || { say "cancel: not built (no libimobiledevice), skipped"; return; }
    while read -r line; do
        say "  cancel: $line"
        state=$(field state "$line")
        median=$(field median_ms "$line")
        row usbpeer "cancel, device frozen ($state)" cancel_ms "$median" ms "<= 1000" \
            "$(verdict "$median" 1000)"
    done < <("$program" 5 2>/dev/null)
}
usb_peer() { # files, bytes, attachments, generated files
    local files=$1 bytes=$2 attachments=$3 generated=$4
    local usbdir="$top/build/bench-usb" program
    program="$usbdir/bench/bench_usb_peer"
    if [ $build = 1 ]; then
        cmake -S "$top" -B "$usbdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUSERDB_WERROR=ON \
            -DUSERDB_BUILD_TESTS=ON >"$usbdir.configure.log" 2>&1 \
            || { cat "$usbdir.configure.log" >&2; exit 1; }
        cmake --build "$usbdir" --target bench_usb_peer >/dev/null 2>&1 || true
    fi
    if [ ! -x "$program" ]; then
        say "hard peer: not built (no libimobiledevice), skipped"
        return
    fi
    say "hard peer: $files files, $(mib "$bytes") MiB, $attachments attachments, $generated generated files"
    # The image, then the reference host's backup or the library's two
    # backup folders and output trees.
    need_space $(( bytes * 4 ))
    local image="$work/image"
    make_image "$image" --files "$files" --bytes "$bytes" --attachments "$attachments" >/dev/null
    rm -rf "$work/peer"
    mkdir -p "$work/peer"
    measure "$program" "$image" "$work/peer" "$generated"
    rm -rf "$work/peer" "$image"
    if [ "$(field skipped "$last_line")" = 1 ]; then
        say "  idevicebackup2 is not installed (libimobiledevice-utils), skipped"
        return
    fi
    say "  $last_line"
    local ref lib copy ratio target
    ref=$(field reference_ms "$last_line")
    lib=$(field library_ms "$last_line")
    copy=$(field copy_ms "$last_line")
    ratio=$(field ratio "$last_line")
    target=$(field target_ms "$last_line")
    local label="$(field files "$last_line") files, $(mib "$bytes") MiB"
    row usbpeer "$label" reference_ms "$ref" ms "" ""
    row usbpeer "$label" library_ms "$lib" ms "<= $target" "$(verdict "$lib" "$target")"
    row usbpeer "$label" copy_ms "$copy" ms "" ""
    row usbpeer "$label" library_to_reference "$ratio" "" "<= 1.05" "$(verdict "$ratio" 1.05)"
    local lags="" category lag early
    for category in addressbook sms notes; do
        lag=$(field "lag_${category}_ms" "$last_line")
        early=$(field "early_${category}_ms" "$last_line")
        row usbpeer "$label" "${category}_ready_after_last_file" "$lag" ms "< 1000" "$(verdict "$lag" 999)"
        row usbpeer "$label" "${category}_ready_before_the_end" "$early" ms "" ""
        lags+="${lags:+, }$category $lag ($early before the end)"
    done
    usbpeer_md+=("| $label | $ref | $lib | $copy | **$ratio** | $(verdict "$ratio" 1.05) | $(verdict "$lib" "$target") (≤ $target ms) | $lags |")

    # Bytes written to disk by each extraction, against the backup's size
    # (normal) and against the wanted files and the metadata (wanted only).
    local backup pages meta want written written_ratio only only_limit only_ratio left identical
    local copy_written copy_ratio copy_wanted
    backup=$(field backup_bytes "$last_line")
    pages=$(field backup_in_pages_bytes "$last_line")
    meta=$(field metadata_bytes "$last_line")
    want=$(field wanted_bytes "$last_line")
    written=$(field written_bytes "$last_line")
    written_ratio=$(field written_to_backup "$last_line")
    only=$(field wanted_only_written_bytes "$last_line")
    only_limit=$(field wanted_only_limit_bytes "$last_line")
    only_ratio=$(field wanted_only_to_limit "$last_line")
    left=$(field wanted_only_left_bytes "$last_line")
    identical=$(field identical "$last_line")
    copy_written=$(field copy_written_bytes "$last_line")
    copy_ratio=$(field copy_written_to_content "$last_line")
    copy_wanted=$(field copy_wanted_written_bytes "$last_line")
    local limit
    limit=$(calc "$backup * 1.05" 0)
    row usbpeer "$label" backup_bytes "$backup" B "" ""
    row usbpeer "$label" content_bytes "$(field content_bytes "$last_line")" B "" ""
    row usbpeer "$label" backup_in_pages_bytes "$pages" B "" ""
    row usbpeer "$label" metadata_bytes "$meta" B "" ""
    row usbpeer "$label" wanted_bytes "$want" B "" ""
    local normal_cells only_cells
    if [ "$(field writes_counted "$last_line")" = 1 ]; then
        row usbpeer "$label" written_bytes "$written" B "<= $limit" "$(verdict "$written" "$limit")"
        row usbpeer "$label" written_to_backup "$written_ratio" "" "<= 1.05" "$(verdict "$written_ratio" 1.05)"
        row usbpeer "$label" wanted_only_written_bytes "$only" B "<= $only_limit" "$(verdict "$only" "$only_limit")"
        row usbpeer "$label" wanted_only_written_to_limit "$only_ratio" "" "<= 1" "$(verdict "$only_ratio" 1)"
        row usbpeer "$label" plain_copy_written_bytes "$copy_written" B "" ""
        row usbpeer "$label" plain_copy_written_to_its_bytes "$copy_ratio" "" "" ""
        row usbpeer "$label" plain_copy_of_wanted_written_bytes "$copy_wanted" B "" ""
        normal_cells="$copy_ratio | $(calc "$copy_wanted / 1048576" 1) | $(mib "$written") | **$written_ratio** | $(verdict "$written_ratio" 1.05)"
        only_cells="$(mib "$only") | $(mib "$only_limit") | **$only_ratio** | $(verdict "$only_ratio" 1)"
    else
        # A file system in memory (or a system without the counter) counts
        # no written bytes: no figure, and no verdict.
        row usbpeer "$label" written_bytes "" B "<= $limit" "not measurable here"
        row usbpeer "$label" wanted_only_written_bytes "" B "<= $only_limit" "not measurable here"
        normal_cells="– | – | – | – | not measurable here"
        only_cells="– | $(mib "$only_limit") | – | not measurable here"
    fi
    row usbpeer "$label" wanted_only_left_in_backup_folder "$left" B "" ""
    row usbpeer "$label" wanted_only_output_identical "$identical" "" "1" "$([ "$identical" = 1 ] && echo met || echo MISSED)"
    usbpeer_bytes_md+=("| $label | $(mib "$backup") ($(mib "$pages")) | $(calc "$meta / 1048576" 1) | $(calc "$want / 1048576" 1) | $normal_cells | $only_cells | $(calc "$left / 1048576" 1) | $([ "$identical" = 1 ] && echo yes || echo **no**) |")
}

# System calls per file of the same kind of backup, by the reference host
# and by the library (syscalls_per_file.py: strace -f -ff of one pair, the
# calls of each side's threads divided by the files the device sent). The
# counts do not depend on the machine's load; no timing is taken under
# strace.
usbcalls_md=()
usbcalls_label=
usb_syscalls() { # files, bytes, attachments, generated files
    local files=$1 bytes=$2 attachments=$3 generated=$4
    local program="$top/build/bench-usb/bench/bench_usb_peer" line side
    [ -x "$program" ] || { say "system calls: bench_usb_peer not built, skipped"; return; }
    command -v strace >/dev/null || { say "system calls: strace is missing (Debian package strace), skipped"; return; }
    need_space $(( bytes * 4 ))
    make_image "$work/image" --files "$files" --bytes "$bytes" --attachments "$attachments" >/dev/null
    rm -rf "$work/peer"
    mkdir -p "$work/peer"
    say "system calls per file over the hard peer: $generated generated files"
    line=$(python3 "$top/bench/syscalls_per_file.py" "$program" "$work/image" "$work/peer" "$generated" 2>/dev/null | tail -1)
    rm -rf "$work/peer" "$work/image"
    if [ "$(field skipped "$line")" = 1 ] || [ -z "$(field files "$line")" ]; then
        say "  not counted (idevicebackup2 missing or the run failed)"
        return
    fi
    say "  $line"
    local label="$(field files "$line") files, system calls per file"
    local kind
    for side in reference library; do
        for kind in total stat stat_failed access rename open unlink close write read fcntl lseek mkdir other; do
            row usbpeer "$label" "${side}_$kind" "$(field "${side}_$kind" "$line")" "calls/file" "" ""
        done
        usbcalls_md+=("| $side | $(field "${side}_total" "$line") | $(field "${side}_stat" "$line") ($(field "${side}_stat_failed" "$line")) | $(field "${side}_access" "$line") | $(field "${side}_rename" "$line") | $(field "${side}_open" "$line") | $(field "${side}_unlink" "$line") | $(field "${side}_write" "$line") | $(field "${side}_read" "$line") | $(field "${side}_fcntl" "$line") | $(field "${side}_lseek" "$line") | $(field "${side}_other" "$line") |")
    done
    usbcalls_label="$label"
}

# A second extraction over the hard peer: with the device unchanged, and
# after about 20 MiB of new messages and attachments (changeSampleDevice),
# against the first and against the reference host's own incremental backup
# of the same change; three runs, each on a fresh image, in the normal mode
# and keeping the wanted files only (the host program's default). The load
# average at each run's start goes beside it, as other work on the machine
# moves these times.
usbinc_md=()
usbpace_md=()
usb_incremental() { # files, bytes, attachments, mode (normal or wanted-only), [MB/s, runs]
    local files=$1 bytes=$2 attachments=$3 mode=$4 rate=${5:-} count=${6:-3}
    local program="$top/build/bench-usb/bench/bench_usb_incremental" i line
    local flags=() section=usbpeer
    [ "$mode" = wanted-only ] && flags=(--wanted-only)
    [ -n "$rate" ] && flags+=(--rate-mbps "$rate") && section=usbpace
    if [ $build = 1 ]; then
        # Asked for on its own, the paced case finds the build folder unmade.
        [ -f "$top/build/bench-usb/build.ninja" ] \
            || cmake -S "$top" -B "$top/build/bench-usb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DUSERDB_WERROR=ON -DUSERDB_BUILD_TESTS=ON >"$top/build/bench-usb.configure.log" 2>&1 \
            || { cat "$top/build/bench-usb.configure.log" >&2; exit 1; }
        cmake --build "$top/build/bench-usb" --target bench_usb_incremental >/dev/null 2>&1 || true
    fi
    [ -x "$program" ] || { say "incremental: not built (no libimobiledevice), skipped"; return; }
    need_space $(( bytes * 5 ))
    local label="$files files, $(mib "$bytes") MiB, $mode${rate:+, $rate MB/s}"
    for i in $(seq "$count"); do
        say "incremental over the hard peer: $label, run $i"
        make_image "$work/image" --files "$files" --bytes "$bytes" --attachments "$attachments" >/dev/null
        rm -rf "$work/peer"
        mkdir -p "$work/peer"
        local load
        load=$(cut -d' ' -f1 /proc/loadavg)
        measure "$program" "$work/image" "$work/peer" "${flags[@]}"
        rm -rf "$work/peer" "$work/image"
        line=$last_line
        if [ "$(field skipped "$line")" = 1 ]; then
            say "  idevicebackup2 is not installed (libimobiledevice-utils), skipped"
            return
        fi
        say "  $line"
        local first same changed unchanged_ratio changed_ratio ref_ratio written limit identical
        first=$(field first_ms "$line")
        same=$(field unchanged_ms "$line")
        changed=$(field changed_ms "$line")
        unchanged_ratio=$(field unchanged_to_first "$line")
        changed_ratio=$(field changed_to_first "$line")
        ref_ratio=$(field changed_to_reference_incremental "$line")
        written=$(field unchanged_written_bytes "$line")
        limit=$(field unchanged_written_limit_bytes "$line")
        identical=$(field identical "$line")
        row "$section" "$label, run $i" load_average "$load" "" "" ""
        row "$section" "$label, run $i" first_ms "$first" ms "" ""
        row "$section" "$label, run $i" unchanged_ms "$same" ms "" ""
        row "$section" "$label, run $i" unchanged_to_first "$unchanged_ratio" "" "<= 0.1" "$(verdict "$unchanged_ratio" 0.1)"
        local written_cell written_verdict
        if [ "$(field writes_counted "$line")" = 1 ]; then
            written_cell="$(mib "$written") / $(mib "$limit")"
            written_verdict=$(verdict "$written" "$limit")
        else
            written_cell="– / $(mib "$limit")"
            written_verdict="not measurable here"
            written=
        fi
        row "$section" "$label, run $i" unchanged_written_bytes "$written" B "<= $limit" "$written_verdict"
        row "$section" "$label, run $i" changed_ms "$changed" ms "" ""
        row "$section" "$label, run $i" changed_to_first "$changed_ratio" "" "<= 0.15" "$(verdict "$changed_ratio" 0.15)"
        row "$section" "$label, run $i" reference_incremental_ms "$(field reference_incremental_ms "$line")" ms "" ""
        row "$section" "$label, run $i" changed_to_reference_incremental "$ref_ratio" "" "<= 1.05" "$(verdict "$ref_ratio" 1.05)"
        row "$section" "$label, run $i" changed_output_identical "$identical" "" "1" "$([ "$identical" = 1 ] && echo met || echo MISSED)"
        local md_row="| $label, run $i | $load | $first | $same | **$unchanged_ratio** | $written_cell ($written_verdict) | $changed | **$changed_ratio** | $(field reference_incremental_ms "$line") | **$ref_ratio** | $([ "$identical" = 1 ] && echo yes || echo **no**) |"
        if [ -n "$rate" ]; then usbpace_md+=("$md_row"); else usbinc_md+=("$md_row"); fi
    done
}

# --- 8. Decryption on the host ----------------------------------------------
# The same wanted files extracted from a plain and from an encrypted backup
# folder, and copied as the floor, in one run of bench_decrypt.
decrypt_md=()
decryption() { # MiB of wanted files
    say "decryption: $1 MiB of wanted files"
    need_space $(( $1 * MiB * 6 ))
    mkdir -p "$work/decrypt"
    measure "$builddir/bench/bench_decrypt" "$work/decrypt" --mib "$1" --runs "$runs"
    rm -rf "$work/decrypt"
    local line=$last_line
    local label="$1 MiB"
    local ratio
    ratio=$(field decrypt_to_plain "$line")
    row decrypt "$label" plain_ms "$(field plain_ms "$line")" ms "" ""
    row decrypt "$label" decrypt_ms "$(field decrypt_ms "$line")" ms "" ""
    row decrypt "$label" floor_ms "$(field floor_ms "$line")" ms "" ""
    row decrypt "$label" decrypt_to_plain "$ratio" "" "<= 1.3" "$(verdict "$ratio" 1.3)"
    row decrypt "$label" decrypt_to_floor "$(field decrypt_to_floor "$line")" "" "" ""
    row decrypt "$label" real_rounds_ms "$(field real_rounds_ms "$line")" ms "" ""
    decrypt_md+=("| $label | $(field plain_ms "$line") | $(field decrypt_ms "$line") | $(field floor_ms "$line") | **$ratio** | $(field decrypt_to_floor "$line") | $(field real_rounds_ms "$line") | $(verdict "$ratio" 1.3) |")
}

# --- 9. A backup folder holding many files of which few are wanted ----------
# A plain backup of many small filler files and a small library, extracted
# with extractFromBackup, against a copy of the wanted files alone, in one
# run of bench_from_backup.
frombackup_md=()
from_backup() { # filler files
    say "from a backup folder: $1 files, few wanted"
    need_space $(( $1 * 4096 * 3 ))
    mkdir -p "$work/frombackup"
    measure "$builddir/bench/bench_from_backup" "$work/frombackup" --files "$1" --runs "$runs"
    rm -rf "$work/frombackup"
    local line=$last_line
    local label="$1 files, $(field wanted_files "$line") wanted"
    local ratio
    ratio=$(field extract_to_floor "$line")
    row frombackup "$label" extract_ms "$(field extract_ms "$line")" ms "" ""
    row frombackup "$label" floor_ms "$(field floor_ms "$line")" ms "" ""
    row frombackup "$label" extract_to_floor "$ratio" "" "<= 1.2" "$(verdict "$ratio" 1.2)"
    row frombackup "$label" us_per_backup_file "$(field us_per_backup_file "$line")" us "" ""
    frombackup_md+=("| $label | $(field extract_ms "$line") | $(field floor_ms "$line") | **$ratio** | $(field us_per_backup_file "$line") | $(verdict "$ratio" 1.2) |")
}

# --- 6. The readable export -------------------------------------------------
# A generated device of many messages and attachments (cut to 4 KiB; the
# export places them in its folder and makes JPEG views of the HEIC ones) is
# extracted once, then exported into a fresh folder in each run; the
# extraction's own time is the yardstick. Medians, with the lowest and
# highest run beside them.
export_md=()
readable_export() { # messages, attachments
    local messages=$1 attachments=$2
    say "readable export: $messages messages, $attachments attachments"
    need_space $(( attachments * 4096 * 3 + messages * 4096 ))
    local image="$work/image"
    make_image "$image" --files $(( attachments + 500 )) --bytes $(( attachments * 4096 )) \
        --attachments "$attachments" --messages "$messages" --attachment-bytes 4096 >/dev/null
    measure "$harness" extract "$image" "$work/out" "$work/backup"
    local extract_ms=$last_ms
    local times=() reads=() rss=()
    for r in $(seq 1 "$runs"); do
        rm -rf "$work/export"
        sync
        measure "$builddir/bench/bench_export" "$work/out" "$work/export"
        times+=("$(field export_ms "$last_line")")
        reads+=("$(field read_ms "$last_line")")
        rss+=("$last_rss")
        say "  run $r: $last_line"
    done
    local counts=$last_line
    local t rd ratio per rss_mib t_lo t_hi per_lo per_hi rss_lo rss_hi
    t=$(median "${times[@]}")
    t_lo=$(printf '%s\n' "${times[@]}" | sort -g | head -1)
    t_hi=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
    per_lo=$(calc "$t_lo * 1000 / $messages" 1)
    per_hi=$(calc "$t_hi * 1000 / $messages" 1)
    rss_lo=$(calc "$(printf '%s\n' "${rss[@]}" | sort -g | head -1) / 1024" 0)
    rss_hi=$(calc "$(printf '%s\n' "${rss[@]}" | sort -g | tail -1) / 1024" 0)
    rd=$(median "${reads[@]}")
    rss_mib=$(calc "$(median "${rss[@]}") / 1024" 0)
    ratio=$(calc "$t / $extract_ms" 3)
    per=$(calc "$t * 1000 / $messages" 1)
    rm -rf "$work/export"
    reset_run
    rm -rf "$image"
    local label="$messages messages, $attachments attachments"
    row export "$label" extraction_ms "$extract_ms" ms "" ""
    row export "$label" read_ms "$rd" ms "" ""
    row export "$label" export_ms "$t" ms "" ""
    row export "$label" export_ms_lowest "$t_lo" ms "" ""
    row export "$label" export_ms_highest "$t_hi" ms "" ""
    row export "$label" us_per_message "$per" us "" ""
    row export "$label" peak_rss "$rss_mib" MiB "" ""
    row export "$label" peak_rss_highest "$rss_hi" MiB "" ""
    row export "$label" export_to_extraction "$ratio" "" "<= 0.5" "$(verdict "$ratio" 0.5)"
    export_md+=("| $label ($(field conversations "$counts") conversations, $(field contacts "$counts") contacts, $(field notes "$counts") notes) | $extract_ms | $rd | $t ($t_lo to $t_hi) | $per ($per_lo to $per_hi) | $rss_mib ($rss_lo to $rss_hi) | **$ratio** | $(verdict "$ratio" 0.5) |")
}

started=$(date +%s)
machine_info=$(machine)
say "$machine_info"
GiB=1073741824
MiB=1048576
if [ $quick = 1 ]; then
    if wanted throughput; then throughput "2,000 files, 64 MiB" 2000 $((64 * MiB)) 500; fi
    if wanted attachments; then attachment_scaling 1000 5000; fi
    if wanted files; then file_scaling 1000 10000; fi
    if wanted memory; then memory 2000 $((128 * MiB)) $((128 * MiB)); fi
    if wanted jobs; then several_devices 4 1000 $((16 * MiB)) 200; fi
    if wanted receiver; then receiver_alone 20000 5000; fi
    if wanted relay; then relay_download 1000; fi
    if wanted upload; then upload_parser 256 1000; fi
    if wanted export; then readable_export 10000 2000; fi
    if wanted usbpeer; then
        usb_peer 2000 $((128 * MiB)) 200 0
        usb_incremental 2000 $((128 * MiB)) 200 normal
        usb_incremental 2000 $((128 * MiB)) 200 wanted-only
        usb_syscalls 100 $((16 * MiB)) 20 2000
        usb_cancel
    fi
    if wanted decrypt; then decryption 128; fi
    if wanted frombackup; then from_backup 10000; fi
    if wanted usbpace; then
        usb_incremental 2000 $((128 * MiB)) 200 normal 32 1
        usb_incremental 2000 $((128 * MiB)) 200 wanted-only 32 1
    fi
else
    if wanted throughput; then
        throughput "20,000 files, 1 GiB" 20000 $GiB 5000
        throughput "200,000 files, 2 GiB" 200000 $((2 * GiB)) 50000
    fi
    if wanted attachments; then attachment_scaling 1000 10000 100000; fi
    if wanted files; then file_scaling 1000 200000; fi
    if wanted memory; then memory 20000 $GiB $GiB; fi
    if wanted jobs; then several_devices 4 5000 $((256 * MiB)) 1000; fi
    if wanted receiver; then receiver_alone 200000 50000; fi
    if wanted relay; then relay_download 3000; fi
    if wanted upload; then upload_parser 2048 10000; fi
    if wanted export; then
        readable_export 100000 20000
        readable_export 1000000 20000
    fi
    if wanted usbpeer; then
        usb_peer 20000 $((2 * GiB)) 2750 0
        usb_incremental 20000 $((2 * GiB)) 2750 normal
        usb_incremental 20000 $((2 * GiB)) 2750 wanted-only
        # Many small files: the per-file cost of the real-device path.
        usb_peer 100 $((16 * MiB)) 20 100000
        usb_syscalls 100 $((16 * MiB)) 20 100000
        usb_cancel
    fi
    if wanted decrypt; then decryption 1024; fi
    if wanted frombackup; then from_backup 100000; fi
    # Each run moves some 6 GiB at a USB 2 cable's rate: one of each mode.
    if wanted usbpace; then
        usb_incremental 20000 $((2 * GiB)) 2750 normal 32 1
        usb_incremental 20000 $((2 * GiB)) 2750 wanted-only 32 1
    fi
fi
elapsed=$(( $(date +%s) - started ))

{
    echo "# Extraction benchmarks ($name)"
    echo
    echo "$machine_info"
    echo "- Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$only" = usbpeer ]; then
        echo "- Release build; one run of the hard-peer case; $elapsed s in all"
    else
        echo "- Release build; $runs timed runs of each measurement, medians$(wanted usbpeer && echo " (the hard-peer case once)"); $elapsed s in all"
    fi
    if wanted throughput; then
        echo
        echo "## Throughput against the copy floor"
        echo
        echo "Wall time of a full extraction (UserDatabaseService::extractAllDb against a"
        echo "simulated device, in its own process) and of the floor (\`bench/copy_floor.sh\`:"
        echo "\`cp -r\` of the image tree into a backup folder, then of the wanted folders"
        echo "into an output tree), interleaved, after one warm-up run of each: the image"
        echo "is read from the page cache by both. Writes are not synced within the"
        echo "timed part; the sync after each run is timed apart (\"with writeback\")."
        echo
        echo "| Image | Size | Extraction ms | Floor ms | Ratio | With writeback | Peak RSS | Target <= 1.3 |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${throughput_md[@]}"
    fi
    if wanted attachments; then
        echo
        echo "## Attachment tracking"
        echo
        echo "Time of extractAllDb per attachment, attachments cut to 1 KiB and delivered"
        echo "in shuffled order (some before sms.db, some after)."
        echo
        echo "| Attachments | Extraction ms | us per attachment | Ratio to the smallest | Target <= 2 |"
        echo "| --- | --- | --- | --- | --- |"
        printf '%s\n' "${attachments_md[@]}"
    fi
    if wanted files; then
        echo
        echo "## Files per second"
        echo
        echo "Files of 2 KiB on average, 10 attachments."
        echo
        echo "| Files | Extraction ms | Files per second | us per file | Ratio to the smallest | Target <= 2 |"
        echo "| --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${files_md[@]}"
    fi
    if wanted memory; then
        echo
        echo "## Peak memory"
        echo
        echo "Maximum resident set size (/usr/bin/time -v) of an idle process (the same"
        echo "program set up for the device, not extracting) and of extractions of the same"
        echo "image with one wanted file of 1 MiB and of the big size."
        echo
        echo "| Image | Idle MiB | With 1 MiB file | With big file | Above idle | Growth from file size | Target <= 64 MiB |"
        echo "| --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${memory_md[@]}"
    fi
    if wanted jobs; then
        echo
        echo "## Several devices"
        echo
        echo "One image served as several simulated devices: extracted one after another"
        echo "on one service each (on the calling thread, and each on a thread of its own),"
        echo "against all at once as jobs of UserDbHelper (they take turns on the"
        echo "extraction mutex), polled every 5 ms; $((quick == 1 ? runs : runs * 3)) runs of each. The ratio is"
        echo "jobs against the calling thread; against threads it leaves the thread out."
        echo
        echo "| Devices | One after another ms | On threads ms | As jobs ms | Ratio | Against threads | Target <= 1.05 |"
        echo "| --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${jobs_md[@]}"
    fi
    if [ ${#parts_md[@]} -gt 0 ]; then
        echo
        echo "## The parts on their own"
        echo
        echo "One run each: the receiver fed a large backup from memory (\`bench_receiver\`),"
        echo "the file-relay download of a large simulated device"
        echo "(\`bench_file_relay_download\`), and the real-device backend taking an upload"
        echo "stream apart (\`bench_usb_upload\`)."
        echo
        echo "| Case | Measure | Value | Verdict |"
        echo "| --- | --- | --- | --- |"
        printf '%s\n' "${parts_md[@]}"
    fi
    if wanted export; then
        echo
        echo "## Readable export"
        echo
        echo "Wall time of \`bench_export\` (MessagesReader alone, then a whole ReadableExport:"
        echo "conversation pages, JSON, vCard, CSV and note pages) on the output tree of one"
        echo "extraction of the same generated device, into a fresh folder each run;"
        echo "the attachments are placed in the export (hard links where the file system"
        echo "allows) and the HEIC ones get JPEG views. The yardstick is that extraction's"
        echo "wall time: the export should go unnoticed beside it. Medians, lowest to"
        echo "highest run in brackets."
        echo
        echo "| Output tree | Extraction ms | Read messages ms | Export ms | us per message | Peak RSS MiB | Export ÷ extraction | Target <= 0.5 |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${export_md[@]}"
    fi
    if [ ${#usbpeer_md[@]} -gt 0 ]; then
        echo
        echo "## Over the hard test peer, against the reference host"
        echo
        echo "One run of \`bench_usb_peer\` per device: a generated device backed up over"
        echo "the hard test peer (TLS, odd-sized writes, one final move of every file) by"
        echo "the reference host (\`idevicebackup2 backup --full\`, a bare backup), then by"
        echo "this library twice, each a whole extraction (backup, delivery, output tree)"
        echo "into fresh folders: normally, and keeping the wanted files only. Dirty pages"
        echo "are written out between the steps, so that none pays for another's"
        echo "writeback. The target for time is the library at most 1.05 times the"
        echo "reference host; the reference host's time plus a plain copy of the wanted"
        echo "files is shown beside it. Readiness: for each category, ms from the device"
        echo "sending its last file to checkFinished() answering true (target under"
        echo "1000), and how long before the end of the extraction that was."
        echo
        echo "| Device | Reference ms | Library ms | Copy of the wanted files ms | Ratio | Target <= 1.05 | Against reference + copy | Ready after the last file, ms |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${usbpeer_md[@]}"
        echo
        echo "Bytes written to disk: the change of the process's \`write_bytes\`"
        echo "(/proc/self/io: pages as they become dirty, so a file removed before"
        echo "writeback still counts) around each of the library's extractions; the"
        echo "reference host is a child process and the in-process peer writes only to"
        echo "sockets, so neither counts. The backup is every file the device sent plus"
        echo "the metadata (Manifest.db, Manifest.plist, Status.plist, Info.plist as they"
        echo "lie in the normal run's backup folder); in brackets, the same rounded up to"
        echo "whole 4 KiB pages, the least a page-counting file system can count for it."
        echo "What this file system counts beyond the bytes themselves (directories,"
        echo "inodes, partial pages) shows in plain copies measured the same way: of the"
        echo "device's files, made last (its written bytes ÷ its bytes), and of the"
        echo "wanted files with their folders (written MiB), made after the normal run."
        echo "Wanted: the files of the normal run's output tree. Targets: the normal"
        echo "extraction at most 1.05 times the backup; the wanted-files-only one at most"
        echo "the wanted files + the metadata + 64 MiB. Also what the wanted-files-only"
        echo "run left in its backup folder, and whether its output tree is the normal"
        echo "run's, file for file and byte for byte. All sizes in MiB."
        echo
        echo "| Device | Backup (in pages) | Metadata | Wanted | Plain copy ÷ its bytes | Copy of the wanted: written | Normal: written | ÷ backup | Target <= 1.05 | Wanted only: written | Limit | ÷ limit | Target <= 1 | Left in its backup folder | Same output |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${usbpeer_bytes_md[@]}"
    fi
    if [ ${#usbcalls_md[@]} -gt 0 ]; then
        echo
        echo "## System calls per file over the hard test peer"
        echo
        echo "\`bench/syscalls_per_file.py\` ($usbcalls_label): one backup by the reference"
        echo "host and one whole extraction by the library under \`strace -f -ff\`; each"
        echo "side's calls (the reference host's process; the library's threads that"
        echo "touch its backup folder or output tree, the peer's left out) divided by the"
        echo "files the device sent. Reads, writes and the rest include the TLS traffic."
        echo
        echo "| Side | All | stat family (failing) | access | rename | open | unlink | write | read | fcntl | lseek | other |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${usbcalls_md[@]}"
    fi
    if [ ${#usbinc_md[@]} -gt 0 ]; then
        echo
        echo "## A second extraction over the hard test peer"
        echo
        echo "\`bench_usb_incremental\`, three runs on fresh images: the library's first"
        echo "(full) extraction, a second with the device unchanged (target at most 0.1 of"
        echo "the first's time, bytes written at most the records + 64 MiB), and one after"
        echo "about 20 MiB of new messages and attachments (target at most 0.15 of the"
        echo "first, and at most 1.05 times the reference host's own incremental backup of"
        echo "the same change into the folder holding its full one), its output compared"
        echo "byte for byte with a full extraction's of the changed device. Each in the"
        echo "normal mode and keeping the wanted files only; the load average at the start"
        echo "of each run beside it."
        echo
        echo "| Device, mode | Load | First ms | Unchanged ms | ÷ first | Written / limit MiB | Changed ms | ÷ first | Reference incremental ms | ÷ reference | Same output |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${usbinc_md[@]}"
    fi
    if [ ${#usbpace_md[@]} -gt 0 ]; then
        echo
        echo "## A second extraction at a USB 2 rate"
        echo
        echo "\`bench_usb_incremental --rate-mbps\`: the same runs with the hard peer's backup"
        echo "link paced to the rate given (MB of 10^6 bytes a second, both ways), for the"
        echo "reference host's backups and the library's alike. The loopback figures"
        echo "(\`--only usbpeer\`) stay the measure of the targets; these show what a user"
        echo "of a real phone waits for."
        echo
        echo "| Device, mode | Load | First ms | Unchanged ms | ÷ first | Written / limit MiB | Changed ms | ÷ first | Reference incremental ms | ÷ reference | Same output |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${usbpace_md[@]}"
    fi
    if [ ${#decrypt_md[@]} -gt 0 ]; then
        echo
        echo "## Decryption on the host"
        echo
        echo "Median wall times of \`bench_decrypt\`: the same wanted files extracted with"
        echo "\`extractFromBackup\` from a plain and from an encrypted backup folder of one"
        echo "simulated device (key bag of few rounds), and copied as a floor. The target is"
        echo "decryption at most 1.3 times the plain extraction. The last column is one"
        echo "extraction of a small backup whose key bag has a real device's rounds"
        echo "(10,000,000 then 10,000): the derivation, once per extraction."
        echo
        echo "| Wanted files | Plain ms | Encrypted ms | Copy floor ms | Encrypted ÷ plain | Encrypted ÷ floor | Real rounds ms | Target <= 1.3 |"
        echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${decrypt_md[@]}"
    fi
    if [ ${#frombackup_md[@]} -gt 0 ]; then
        echo
        echo "## A backup folder of many files, few wanted"
        echo
        echo "Median wall times of \`bench_from_backup\`: a plain backup folder extracted with"
        echo "\`extractFromBackup\`, against a copy of the wanted files alone. The target is"
        echo "the extraction at most 1.2 times that copy."
        echo
        echo "| Backup | Extraction ms | Copy of the wanted ms | ÷ copy | µs per backup file | Target <= 1.2 |"
        echo "| --- | --- | --- | --- | --- | --- |"
        printf '%s\n' "${frombackup_md[@]}"
    fi
} >"$md"
cat "$md"
say "results: $md and $csv"
