#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace morvane::bench {

// A failed step stops the benchmark program: its figures would mean nothing.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class T>
void check(const T& result, const char* what) {
  if (result) return;
  if constexpr (requires { result.error().message; }) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", what, result.error().c_str());
  }
  std::abort();
}

}  // namespace morvane::bench
