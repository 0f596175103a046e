#!/usr/bin/env bash
# The coroutine check passes on named lambdas, reference captures and
# lambdas nested in another's body, and fails, naming the line, on a
# by-value capture written inside a co_await expression.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/sound/src/a" "$tmp/copy/src/a" "$tmp/init/tests/a"
cat > "$tmp/sound/src/a/ok.cpp" <<'CPP'
auto job = [repo = state.repo] { run(repo); };
auto done = co_await runtime.run_blocking(std::move(job));
co_await run([this, &x] { use(x); });
co_await start([this](auto handler) { keep = [h = std::move(handler)] { h(); }; });
// co_await run([copy] {});
auto y = co_await handlers[name](x);
CPP
"$check" "$tmp/sound" >/dev/null && echo "ok sound"

source "$(dirname "$0")/expect_fail.sh"

printf 'void f() {\n  co_await run([copy] { use(copy); });\n}\n' > "$tmp/copy/src/a/bad.cpp"
expect_fail copy "src/a/bad.cpp:2: lambda [copy] inside co_await"

printf 'auto r = co_await runtime.run_blocking(\n    [repo = state.mcp]() mutable { start(repo); });\n' > "$tmp/init/tests/a/bad_test.cpp"
expect_fail init "tests/a/bad_test.cpp:1: lambda [repo = state.mcp] inside co_await"
