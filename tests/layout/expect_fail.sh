# Sourced by the layout checks' tests, which set $check and $tmp:
# expect_fail NAME TEXT runs the check on $tmp/NAME and wants it to fail
# with TEXT in its output.
expect_fail() {
  local name=$1 text=$2
  if out=$("$check" "$tmp/$name" 2>&1); then
    echo "FAIL $name: the check passed"; exit 1
  fi
  grep -qF "$text" <<<"$out" || { echo "FAIL $name: no \"$text\" in: $out"; exit 1; }
  echo "ok $name"
}
