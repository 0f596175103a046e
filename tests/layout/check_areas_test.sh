#!/usr/bin/env bash
# The area check passes on a sound tree and fails, naming the file, on an
# upward include, an include of another area's detail/ and an upward link.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_tree() {
  local dir=$tmp/$1
  mkdir -p "$dir/cmake" "$dir/src/low/detail" "$dir/src/high"
  echo 'set(MORVANE_AREAS low high)' > "$dir/cmake/MorvaneArea.cmake"
  echo 'int inner();' > "$dir/src/low/detail/inner.hpp"
  printf '#include "low/detail/inner.hpp"\nint low();\n' > "$dir/src/low/low.hpp"
  printf '#include "low/low.hpp"\n' > "$dir/src/high/high.cpp"
  echo 'morvane_area(low DEPS morvane_utils)' > "$dir/src/low/CMakeLists.txt"
  echo 'morvane_area(high DEPS morvane_low)' > "$dir/src/high/CMakeLists.txt"
  echo "$dir"
}

source "$(dirname "$0")/expect_fail.sh"

"$check" "$(make_tree sound)" >/dev/null && echo "ok sound"

dir=$(make_tree upward)
printf '#include "high/high.hpp"\n' > "$dir/src/low/low.cpp"
expect_fail upward "src/low/low.cpp: includes high/high.hpp of high, an area above low"

dir=$(make_tree detail)
printf '#include "low/detail/inner.hpp"\n' >> "$dir/src/high/high.cpp"
expect_fail detail "src/high/high.cpp: includes low/detail/inner.hpp, internal to low"

dir=$(make_tree link)
echo 'morvane_area(low DEPS morvane_high)' > "$dir/src/low/CMakeLists.txt"
expect_fail link "src/low/CMakeLists.txt: links morvane_high, not below low"

dir=$(make_tree unlisted)
mkdir -p "$dir/src/stray"
expect_fail unlisted "src/stray/: not an area listed in MORVANE_AREAS"
