# What the bench scripts (startup.sh, archive.sh, relay.sh, engine.sh) share; each sources this file.
#
# Exit status of every bench script:
#   0  it measured, and every target was met
#   1  it measured, and a target was missed
#   2  it cannot measure: no binary, a missing tool, or a step that failed or gave output other
#      than the one expected, so no figure can be trusted
set -u

bench_missed=0

# Ends the bench as one that cannot measure, saying why on standard error.
bench_cannot_run() {
  echo "$*" >&2
  exit 2
}

# The median of the numbers on standard input, one a line.
bench_median() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Records whether a target holds: CONDITION is an awk expression. Prints "met" or "missed". Call
# it in the script's own shell, not in $(...), or the record is lost with the subshell.
bench_target() {
  if awk "BEGIN { exit !($1) }"; then
    echo met
  else
    bench_missed=1
    echo missed
  fi
}

# Ends the bench by the targets recorded with bench_target.
bench_exit() {
  exit $((bench_missed ? 1 : 0))
}
