# Stages of a CI run, timed (sourced by tools/test.sh):
#   stage NAME COMMAND ARGS...         runs COMMAND as one stage
#   ctest_stage NAME DIR CTEST-ARGS... runs ctest in DIR, keeping its JUnit file,
#                                      with a temporary folder of its own
#   stages_beside NAME:FUNCTION ...    runs those stages one after another in the
#                                      background, at the lowest priority
#   stages_beside_wait                 waits for them; a failed one ends the run
#   stages_report                      the table of wall times and the slowest tests
# A failing stage prints the report and exits with the stage's status.

_stage_names=()
_stage_secs=()
_stage_status=()
_stage_note=()
_stage_junit_dir=$(mktemp -d)
_stages_began=${EPOCHREALTIME/./}
_beside_pid=
# A run that ends early takes the builds beside it down with it: they run in a
# process group of their own, so compiles ninja starts meanwhile go too.
trap 'rm -rf "$_stage_junit_dir"; [ -z "$_beside_pid" ] || kill -- "-$_beside_pid" 2>/dev/null' EXIT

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
  _stage_note+=("")
  if ((rc != 0)); then
    echo "stage $name failed with status $rc"
    stages_report
    exit "$rc"
  fi
}

ctest_stage() {
  local name=$1 dir=$2
  shift 2
  # A stage whose selection matches nothing has tested nothing: that fails it.
  stage "$name" _ctest_own_tmp "$name" "$dir" --no-tests=error --output-junit "$_stage_junit_dir/$name.xml" "$@"
}

# The tests' TMPDIR is a fresh folder of the build tree; whatever they leave
# there is named (a test or a program it ran that does not clean up after
# itself) and removed, whether the tests passed or not. Sockets are made some
# 50 bytes deep in it (Chromium's, the sound server's, the pipes'), and a
# socket's path holds at most 107: from a deeper tree the folder is one of the
# system's temporary folder.
_ctest_own_tmp() {
  local name=$1 dir=$2 tmp rc=0 left
  shift 2
  tmp=$(cd "$dir" && pwd)/test-tmp
  if ((${#tmp} > 48)); then
    tmp=$(mktemp -d -t quorvel-tests.XXXXXX)
  else
    rm -rf "$tmp"
    mkdir -p "$tmp"
  fi
  TMPDIR=$tmp ctest --test-dir "$dir" "$@" || rc=$?
  mapfile -t left < <(ls -A "$tmp")
  if ((${#left[@]})); then
    echo "warning: the tests of stage $name left ${#left[@]} entries in their temporary folder: ${left[*]:0:8}$( ((${#left[@]} > 8)) && echo ' ...')"
  fi
  if ((${#left[@]})) && [ "${QUORVEL_KEEP_TEST_FILES:-}" = 1 ]; then
    echo "kept in $tmp"
    return "$rc"
  fi
  # Tests take permissions away; a process still ending may write on.
  chmod -R u+rwx "$tmp" 2>/dev/null || true
  rm -rf "$tmp" || echo "warning: $tmp could not be removed"
  return "$rc"
}

# Builds that the tests after them need run beside the test stage before them:
# at nice 19 their compiles take only what the tests leave idle. Each stage's
# output is kept in a file and printed once they are waited for.
stages_beside() {
  local dir=$_stage_junit_dir/beside
  mkdir -p "$dir"
  _beside_specs=("$@")
  set -m
  (
    set +e
    renice -n 19 -p "$BASHPID" >/dev/null
    for spec in "$@"; do
      name=${spec%%:*}
      start=${EPOCHREALTIME/./}
      # Not on the left of || : there errexit would be ignored inside.
      (set -e; "${spec#*:}") >"$dir/$name.log" 2>&1
      rc=$?
      echo "$(((${EPOCHREALTIME/./} - start) / 1000000)) $rc" >"$dir/$name.done" || exit 1
      ((rc == 0)) || exit "$rc"
    done
  ) </dev/null &
  _beside_pid=$!
  set +m
  echo "== stages ${_beside_specs[*]%%:*} beside the next stage (pid $_beside_pid)"
}

stages_beside_wait() {
  local dir=$_stage_junit_dir/beside spec name secs rc failed=0 status=0
  wait "$_beside_pid" || status=$?
  _beside_pid=
  for spec in "${_beside_specs[@]}"; do
    name=${spec%%:*}
    if [ ! -f "$dir/$name.done" ]; then
      # Killed, or ended before it: a stage that did not run has not passed,
      # unless an earlier one failed and so it was never started.
      ((failed != 0)) && break
      echo "stage $name did not run (the builds beside ended with status $status)"
      [ -f "$dir/$name.log" ] && cat "$dir/$name.log"
      ((status != 0)) || status=1
      _stage_names+=("$name")
      _stage_secs+=(0)
      _stage_status+=("$status")
      _stage_note+=("beside, did not run")
      failed=$status
      break
    fi
    read -r secs rc <"$dir/$name.done"
    echo "== stage $name (ran beside)"
    cat "$dir/$name.log"
    _stage_names+=("$name")
    _stage_secs+=("$secs")
    _stage_status+=("$rc")
    _stage_note+=("beside")
    if ((rc != 0)); then
      echo "stage $name failed with status $rc"
      failed=$rc
    fi
  done
  if ((failed != 0)); then
    stages_report
    exit "$failed"
  fi
}

stages_report() {
  local i total
  echo
  echo "stage          seconds  status"
  for i in "${!_stage_names[@]}"; do
    printf '%-14s %7d  %s %s\n' "${_stage_names[i]}" "${_stage_secs[i]}" "${_stage_status[i]}" "${_stage_note[i]}"
  done
  # Stages beside others overlap them: the total is the run's wall time.
  total=$(((${EPOCHREALTIME/./} - _stages_began) / 1000000))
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
