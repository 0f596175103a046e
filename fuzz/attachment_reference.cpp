// Attachment references and stored attachment paths: a parsed reference
// names two plain segments that rebuild a reference parsing the same, and a
// stored path that resolves stays below the files root.

#include <string>

#include "fuzz_input.hpp"
#include "workspace/attachment_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const fuzz::FuzzInput input(data, size);
  const auto text = input.rest();
  if (auto parsed = workspace::parse_attachment_reference(text)) {
    for (const auto& part : {parsed->conversation_id, parsed->attachment_id}) {
      if (part.empty() || part.find('/') != std::string::npos || part.find("..") != std::string::npos)
        fuzz::property_violated("a parsed reference holds a segment that is not plain");
    }
    const std::string rebuilt =
        std::string(workspace::kReferenceScheme) + parsed->conversation_id + "/" + parsed->attachment_id;
    auto again = workspace::parse_attachment_reference(rebuilt);
    if (!again || again->conversation_id != parsed->conversation_id || again->attachment_id != parsed->attachment_id)
      fuzz::property_violated("a rebuilt reference does not parse the same");
  }
  const std::filesystem::path root = "/files";
  if (auto resolved = workspace::resolve_attachment_storage_path(root, text)) {
    const auto normal = resolved->lexically_normal();
    const auto relative = normal.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
      fuzz::property_violated("a stored attachment path resolves outside the files root");
  }
  return 0;
}
