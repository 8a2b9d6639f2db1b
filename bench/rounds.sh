# Timing in rounds, for the benchmarks that compare tav with another program.
# Sourced, not run.
#
#   add KEY LABEL PREPARE COMMAND...
#       a command to time, under KEY; PREPARE is a shell command run, untimed,
#       before each run ("" for none), in the current directory.
#   run_rounds RUNS
#       runs the commands RUNS times over, each command once per round in the
#       order added (later commands may read what earlier ones wrote), so a
#       slow spell of a shared machine falls on all of them alike; then prints
#       per command the best wall time, the best CPU time (user + system) and
#       the largest peak RSS over the rounds.
#   ratio LABEL A B [TARGET]
#       wall and CPU time of KEY A over KEY B.
# The figures stay in the arrays wall, cpu_time and peak, by KEY.

declare -A wall cpu_time peak label_of command_of prepare_of
keys=()

add() {
  local key=$1
  keys+=("$key")
  label_of[$key]=$2
  prepare_of[$key]=$3
  shift 3
  command_of[$key]=$(printf '%q ' "$@")
}

run_rounds() {
  local rounds=$1 key seconds user sys kib cpu times start
  times=$(mktemp)
  for _ in $(seq "$rounds"); do
    for key in "${keys[@]}"; do
      if [ -n "${prepare_of[$key]}" ]; then eval "${prepare_of[$key]}"; fi
      # The wall time comes from the shell's clock, finer than time's.
      start=$EPOCHREALTIME
      eval "/usr/bin/time -f '%U %S %M' -o \"\$times\" ${command_of[$key]} >/dev/null"
      seconds=$(awk "BEGIN{print $EPOCHREALTIME - $start}")
      read -r user sys kib < "$times"
      cpu=$(awk "BEGIN{print $user + $sys}")
      if [ -z "${wall[$key]:-}" ] || awk "BEGIN{exit !($seconds < ${wall[$key]})}"; then
        wall[$key]=$seconds
      fi
      if [ -z "${cpu_time[$key]:-}" ] || awk "BEGIN{exit !($cpu < ${cpu_time[$key]})}"; then
        cpu_time[$key]=$cpu
      fi
      if [ "$kib" -gt "${peak[$key]:-0}" ]; then peak[$key]=$kib; fi
    done
  done
  rm -f "$times"
  for key in "${keys[@]}"; do
    printf '%-36s %8.3f s wall %8.2f s cpu %10d KiB peak\n' "${label_of[$key]}" \
      "${wall[$key]}" "${cpu_time[$key]}" "${peak[$key]}"
  done
}

ratio() {
  awk -v l="$1" -v wa="${wall[$2]}" -v wb="${wall[$3]}" -v ca="${cpu_time[$2]}" \
    -v cb="${cpu_time[$3]}" -v t="${4:-}" 'BEGIN{
      printf "%-40s %6.2fx wall %6.2fx cpu", l, wa / wb, ca / cb
      if (t != "") printf "   (target <= %s)", t
      printf "\n" }'
}
