#!/usr/bin/env bash
# Sourced by the bench scripts: one parser for their command lines, and the builds they measure.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Prints the script's "# Usage:" line and ends it with status 2.
bench_usage() {
  sed -n 's/^# Usage: /usage: /p' "$0" >&2
  exit 2
}

# bench_args FORM... -- ARG...: reads the script's arguments into the variables FORM names; the
# script sets their defaults before the call. Then moves to the repository root. FORM words:
#   --name       a flag: name=1 when given
#   --name=      an option with a value, given as "--name VALUE"
#   --name/      the same for a path
#   name, name/  the next positional argument (a value, a path); "name!" or "name/!" must be given
#   name...      all further positional arguments, into the array name ("name.../" for paths)
# Dashes in names become underscores. Paths are made absolute against the caller's folder, so that
# a relative one means what it meant where the script was started.
bench_args() {
  local -A kind=() is_path=() given=()
  local -a positional=() required=()
  local word name rest=
  while [ "$1" != -- ]; do
    word=$1
    shift
    if [ "${word%!}" != "$word" ]; then
      word=${word%!}
      required+=("${word%/}")
    fi
    if [ "${word%/}" != "$word" ]; then
      word=${word%/}
      is_path[${word#--}]=1
    fi
    case $word in
      --*=)
        name=${word#--}
        kind[${name%=}]=value ;;
      --*)
        name=${word#--}
        if [ -n "${is_path[$name]:-}" ]; then kind[$name]=value; else kind[$name]=flag; fi ;;
      *...) rest=${word%...} ;;
      *) positional+=("$word") ;;
    esac
  done
  shift

  local -a values=()
  local value
  while [ $# -gt 0 ]; do
    case $1 in
      --*)
        name=${1#--}
        case ${kind[$name]:-} in
          flag) printf -v "${name//-/_}" 1 ;;
          value)
            [ $# -ge 2 ] || bench_usage
            value=$2
            [ -z "${is_path[$name]:-}" ] || value=$(bench_absolute "$value")
            printf -v "${name//-/_}" '%s' "$value"
            shift ;;
          *) bench_usage ;;
        esac ;;
      *)
        value=$1
        if [ ${#positional[@]} -gt 0 ]; then
          name=${positional[0]}
          positional=("${positional[@]:1}")
          [ -z "${is_path[$name]:-}" ] || value=$(bench_absolute "$value")
          printf -v "${name//-/_}" '%s' "$value"
          given[$name]=1
        elif [ -n "$rest" ]; then
          [ -z "${is_path[$rest...]:-}" ] || value=$(bench_absolute "$value")
          values+=("$value")
        else
          bench_usage
        fi ;;
    esac
    shift
  done
  for name in "${required[@]}"; do
    [ -n "${given[$name]:-}" ] || bench_usage
  done
  if [ -n "$rest" ]; then
    local -n rest_values=${rest//-/_}
    # shellcheck disable=SC2034 # a reference: fills the script's array
    rest_values=("${values[@]}")
  fi
  cd "$bench_root" || exit
}

bench_absolute() {
  case $1 in
    /*) echo "$1" ;;
    *) echo "$PWD/$1" ;;
  esac
}

# Builds the engine tool in build-bench (Release, no Qt) unless the variable tool names one.
bench_mvpatch_tool() {
  if [ -z "${tool:-}" ]; then
    cmake -S "$bench_root" -B "$bench_root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV3_BUILD_APP=OFF \
      >/dev/null
    ninja -C "$bench_root/build-bench" mvpatch_tool >/dev/null
    tool=$bench_root/build-bench/tools/mvpatch
  fi
}

# bench_build_app BUILD PROGRAM...: the programs (paths below BUILD), built as Release targets of
# their names unless every one is there.
bench_build_app() {
  local build=$1 program missing=0
  shift
  local -a targets=()
  for program in "$@"; do
    [ -x "$build/$program" ] || missing=1
    targets+=("$(basename "$program")")
  done
  if [ "$missing" = 1 ]; then
    cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" -j2 "${targets[@]}" >/dev/null
  fi
}

# bench_anon_peak PID: samples every half second, until PID ends, the anonymous memory (RssAnon)
# of PID's first child (the program that /usr/bin/time runs), and prints its peak in MiB.
bench_anon_peak() {
  local peak=0 now child
  while kill -0 "$1" 2>/dev/null; do
    child=$(pgrep -P "$1" | head -n 1 || true)
    now=$([ -z "$child" ] || sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$child/status" 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" -gt "$peak" ]; then peak=$now; fi
    sleep 0.5
  done
  echo $((peak / 1024))
}
