// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls
// this at the start of every basic block, and it counts the edge from the
// previous block in the shared map that afl-fuzz reads. The map and the fork
// server come from AFL++'s runtime (afl-compiler-rt.o). Debian's GCC plugin
// for AFL++ refuses the GCC it ships beside, so the compiler's own hook is
// used instead.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous_block;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0);
  block = ((block >> 4) ^ (block << 8)) & 0xffff;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
