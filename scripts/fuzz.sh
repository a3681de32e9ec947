#!/bin/sh
# Runs every libFuzzer target of a fuzzing build (make fuzz) for SECONDS
# each, all at once, and fails when any of them finds something.
#
#   sh scripts/fuzz.sh BUILD_DIR [SECONDS]
#
# Each target starts from its seed corpus fuzz/corpus/TOPIC (read only) and
# keeps what it learns in BUILD_DIR/fuzz-corpus/TOPIC; a failing input is
# saved in BUILD_DIR/fuzz-artifacts/TOPIC/ and its log is printed.
set -eu

build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
fuzz_dir=$here/fuzz

targets=
for source in "$fuzz_dir"/*_fuzz.cc; do
  name=$(basename "$source" .cc)
  if [ ! -x "$build/$name" ]; then
    echo "fuzz.sh: $build/$name is missing (build with -DLAUNCHER_FUZZ=ON)" >&2
    exit 1
  fi
  targets="$targets $name"
done

pids=
for name in $targets; do
  topic=${name%_fuzz}
  corpus=$build/fuzz-corpus/$topic
  artifacts=$build/fuzz-artifacts/$topic/
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  # Inputs long enough to cross the readers' buffers and limits, and no
  # longer: the pid file's first line is cut at 4096 bytes and a quoted log
  # line at 300; the properties reader's buffer is 16 bytes in the fuzzing
  # build, so short inputs, which run fastest and whose every byte a
  # mutation is likely to hit, already cross it.
  case $topic in
    properties|number_keys) max_len=32 ;;
    main_args) max_len=64 ;;
    log_quote) max_len=1024 ;;
    process) max_len=9000 ;;
    *) max_len=4096 ;;
  esac
  dict=
  [ -f "$fuzz_dir/$topic.dict" ] && dict=-dict=$fuzz_dir/$topic.dict
  # Comparisons made visible: with -use_value_profile=1 an input that
  # brings a comparison closer to holding (fewer differing bits) counts as
  # progress, so the fuzzer gets past a comparison with a particular byte,
  # such as a key's, by steps instead of by chance alone; -mutate_depth=1
  # tries each step alone, where by default up to four more mutations
  # stacked on it would mostly undo it.
  "$build/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
    -rss_limit_mb=2048 -use_value_profile=1 -mutate_depth=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts" $dict "$corpus" "$fuzz_dir/corpus/$topic" \
    >"$build/fuzz-logs/$topic.log" 2>&1 &
  pids="$pids $!:$topic"
done

failed=0
for entry in $pids; do
  pid=${entry%%:*}
  topic=${entry#*:}
  if wait "$pid"; then
    log=$build/fuzz-logs/$topic.log
    runs=$(awk '$1 == "stat::number_of_executed_units:" { print $2 }' "$log")
    rate=$(awk '$1 == "stat::average_exec_per_sec:" { print $2 }' "$log")
    echo "fuzz $topic: ok, ${runs:-?} inputs in ${seconds} s (${rate:-?} a second)"
  else
    failed=1
    echo "fuzz $topic: FAILED; log $build/fuzz-logs/$topic.log:"
    tail -n 60 "$build/fuzz-logs/$topic.log"
    ls "$build/fuzz-artifacts/$topic/"
  fi
done
exit $failed
