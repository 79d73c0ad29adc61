#!/usr/bin/env bash
# Runs a build step, or gives its outputs from an earlier run of the same step
# in another build folder of this machine (the CI's sanitizer and optimised
# trees build the same page). The key is every input's path and content and
# every text the step's output depends on, as the key list names them:
#   cached-step.sh CACHE_DIR KEY_LIST SOURCE_DIR BUILD_DIR OUTPUT... -- COMMAND ARGS... [+++ COMMAND ARGS...]...
# KEY_LIST holds one "file:PATH" or "text:TEXT" a line. Outputs (files or
# folders) lie under BUILD_DIR and are kept by their path in it; a step that
# fails keeps nothing.
set -euo pipefail
cache=$1 list=$2 src=$3 bin=$4
shift 4
outs=()
while (($#)) && [ "$1" != -- ]; do
  case $1 in
    "$bin"/?*) outs+=("${1#"$bin"/}") ;;
    *) echo "cached-step: output $1 is not under $bin" >&2; exit 2 ;;
  esac
  shift
done
shift
((${#outs[@]})) && (($#)) || { echo "usage: $0 CACHE_DIR KEY_LIST SOURCE_DIR BUILD_DIR OUTPUT... -- COMMAND..." >&2; exit 2; }

files=()
texts=()
while IFS= read -r line; do
  case $line in
    file:*) files+=("${line#file:}") ;;
    text:*) texts+=("${line#text:}") ;;
    '') ;;
    *) echo "cached-step: bad key line: $line" >&2; exit 2 ;;
  esac
done <"$list"
# Paths from the roots, so two folders of one checkout (or two clones) agree.
key=$({
  printf 'text %s\n' "${texts[@]}" "outputs ${outs[*]}"
  ((${#files[@]} == 0)) || sha256sum -- "${files[@]}" | sed -e "s|  $bin/|  <build>/|" -e "s|  $src/|  <source>/|"
} | sha256sum | cut -d' ' -f1)
entry=$cache/$key.tar

if [ -f "$entry" ]; then
  (cd "$bin" && rm -rf -- "${outs[@]}")
  # Fresh times, so the outputs are newer than the inputs that keyed them.
  tar -C "$bin" -xmf "$entry"
  touch "$entry"
  echo "cached-step: outputs of key ${key:0:12} reused"
  exit 0
fi
# The commands one after another, each word as given.
cmd=()
for word in "$@" +++; do
  if [ "$word" = +++ ]; then
    "${cmd[@]}"
    cmd=()
  else
    cmd+=("$word")
  fi
done
mkdir -p "$cache"
tmp=$(mktemp "$cache/.$key.XXXXXX")
tar -C "$bin" -cf "$tmp" -- "${outs[@]}"
mv -f "$tmp" "$entry"
# The 20 most recently used entries stay.
ls -1t "$cache"/*.tar 2>/dev/null | tail -n +21 | xargs -r rm -f --
