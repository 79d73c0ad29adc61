#!/usr/bin/env bash
# cached-step.sh: a step runs once per key; another build folder with the same
# inputs gets the same outputs without running it; a changed input or setting
# runs it again; a failed step keeps nothing.
set -euo pipefail
step=$(dirname "$0")/cached-step.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$tmp/src" "$tmp/a/out" "$tmp/b/out" "$tmp/cache"
printf 'one\n' >"$tmp/src/in.txt"
printf 'file:%s\nfile:%s\ntext:mode fast\n' "$tmp/src/in.txt" "$tmp/a/gen.txt" >"$tmp/a/key"
printf 'file:%s\nfile:%s\ntext:mode fast\n' "$tmp/src/in.txt" "$tmp/b/gen.txt" >"$tmp/b/key"
# A build file among the inputs, the same in both folders.
printf 'gen\n' >"$tmp/a/gen.txt"
printf 'gen\n' >"$tmp/b/gen.txt"
runs=$tmp/runs
# Writes a folder and a file from the input, in two commands; counts its runs.
build() {
  local bin=$1 key=${2:-$1/key}
  bash "$step" "$tmp/cache" "$key" "$tmp/src" "$bin" "$bin/out" "$bin/table.txt" -- \
    bash -c 'echo run >>"$0"; cp "$1" "$2/out/copy.txt"; printf "\x00\xff bytes\n" >"$2/out/raw.bin"' \
    "$runs" "$tmp/src/in.txt" "$bin" +++ bash -c 'cat "$0/out/copy.txt" >"$0/table.txt"' "$bin"
}
count() { [ -f "$runs" ] && wc -l <"$runs" || echo 0; }

build "$tmp/a" >/dev/null
(($(count) == 1)) || fail "the first build did not run once"
[ "$(cat "$tmp/a/table.txt")" = one ] || fail "the second command did not run after the first"
echo stale >"$tmp/b/out/old.txt"
build "$tmp/b" | grep -q "reused" || fail "the other folder did not say it reused the outputs"
(($(count) == 1)) || fail "the other folder ran the step again"
cmp "$tmp/a/out/raw.bin" "$tmp/b/out/raw.bin" || fail "reused bytes differ"
cmp "$tmp/a/table.txt" "$tmp/b/table.txt" || fail "reused file differs"
[ ! -e "$tmp/b/out/old.txt" ] || fail "a reused folder kept a file the step did not make"
[ "$tmp/b/table.txt" -nt "$tmp/src/in.txt" ] || [ "$(stat -c %Y "$tmp/b/table.txt")" -ge "$(stat -c %Y "$tmp/src/in.txt")" ] \
  || fail "a reused output is older than its input"

printf 'two\n' >"$tmp/src/in.txt"
build "$tmp/b" >/dev/null
(($(count) == 2)) || fail "a changed source did not run the step"
[ "$(cat "$tmp/b/table.txt")" = two ] || fail "a changed source gave the old output"
printf 'gen2\n' >"$tmp/b/gen.txt"
build "$tmp/b" >/dev/null
(($(count) == 3)) || fail "a changed build file did not run the step"
sed 's/mode fast/mode slow/' "$tmp/a/key" >"$tmp/a/key2"
build "$tmp/a" "$tmp/a/key2" >/dev/null
(($(count) == 4)) || fail "a changed setting did not run the step"

# A failing step keeps nothing: the next build runs it again.
before=$(ls "$tmp/cache" | wc -l)
printf 'three\n' >"$tmp/src/in.txt"
if bash "$step" "$tmp/cache" "$tmp/a/key" "$tmp/src" "$tmp/a" "$tmp/a/out" -- bash -c 'mkdir -p "$0/out"; exit 3' "$tmp/a" 2>/dev/null; then
  fail "a failing step reported success"
fi
[ "$(ls "$tmp/cache" | wc -l)" = "$before" ] || fail "a failing step left an entry"
echo "cached-step: all cases passed"
