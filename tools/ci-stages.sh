# Stages of a CI run, timed (sourced by tools/test.sh):
#   stage NAME COMMAND ARGS...         runs COMMAND as one stage
#   ctest_stage NAME DIR CTEST-ARGS... runs ctest in DIR, keeping its JUnit file
#   stages_report                      the table of wall times and the slowest tests
# A failing stage prints the report and exits with the stage's status.

_stage_names=()
_stage_secs=()
_stage_status=()
_stage_junit_dir=$(mktemp -d)
trap 'rm -rf "$_stage_junit_dir"' EXIT

stage() {
  local name=$1 start rc=0
  shift
  echo "== stage $name"
  start=${EPOCHREALTIME/./}
  # In a subshell of its own with errexit on: a function given as the stage
  # stops at its first failing command, whatever the caller's own errexit.
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  _stage_names+=("$name")
  _stage_secs+=($(((${EPOCHREALTIME/./} - start) / 1000000)))
  _stage_status+=("$rc")
  if ((rc != 0)); then
    echo "stage $name failed with status $rc"
    stages_report
    exit "$rc"
  fi
}

ctest_stage() {
  local name=$1 dir=$2
  shift 2
  stage "$name" ctest --test-dir "$dir" --output-junit "$_stage_junit_dir/$name.xml" "$@"
}

stages_report() {
  local i total=0
  echo
  echo "stage          seconds  status"
  for i in "${!_stage_names[@]}"; do
    printf '%-14s %7d  %s\n' "${_stage_names[i]}" "${_stage_secs[i]}" "${_stage_status[i]}"
    total=$((total + _stage_secs[i]))
  done
  printf '%-14s %7d  (%d min)\n' total "$total" $((total / 60))
  # ctest's JUnit files: <testcase name=... time=...> under each stage's name.
  python3 - "$_stage_junit_dir" <<'EOF'
import glob, os, sys, xml.etree.ElementTree as ET
rows = []
for path in glob.glob(os.path.join(sys.argv[1], "*.xml")):
    stage = os.path.basename(path)[:-4]
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    for case in root.iter("testcase"):
        rows.append((float(case.get("time") or 0), stage, case.get("name"), case.get("status") or ""))
if rows:
    print("\nslowest tests   seconds  stage     status")
    for t, stage, name, status in sorted(rows, reverse=True)[:10]:
        print("%-40s %7.1f  %-9s %s" % (name, t, stage, status))
EOF
}
