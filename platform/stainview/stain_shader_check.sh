#!/bin/sh
# The stain shader texts under every header, checked by the reference GLSL compiler.
set -eu
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" "$dir"
n=0
for f in "$dir"/*.vert "$dir"/*.frag; do
  glslangValidator "$f" >"$dir/out" 2>&1 || { echo "rejected: $(basename "$f")"; cat "$dir/out"; exit 1; }
  n=$((n + 1))
done
[ "$n" -eq 8 ] || { echo "expected 8 texts, got $n"; exit 1; }
echo "accepted $n texts"
