// Workspace patch text, parsed into file operations and the paths they touch.

#include "fuzz_input.hpp"
#include "file_access/workspace_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  auto operations = file_access::parse_workspace_patch(input.rest());
  if (!operations) return 0;
  (void)file_access::patch_touched_paths(*operations);
  return 0;
}
