// The lines an MCP server writes to its stdout, as the client reads them
// while it waits for the reply to request 1 (tools/list): each line is
// skipped, refused or taken as the reply, and a reply's result is read as a
// page of tools with their effects.

#include <string>

#include "fuzz_input.hpp"
#include "mcp/mcp_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::FuzzInput input(data, size);
  while (!input.rest().empty()) {
    auto reply = mcp::read_mcp_reply_line(input.line(), 1, "tools/list");
    if (!reply) continue;
    if (!*reply) {
      fuzz::show("refused: " + reply->error());
      return 0;
    }
    const auto instructions = mcp::mcp_instructions(**reply);
    (void)mcp::mcp_protocol_label(**reply);
    auto page = mcp::read_mcp_tool_page(**reply, "fuzz", instructions);
    if (!page) {
      fuzz::show("refused: " + page.error());
      return 0;
    }
    fuzz::show("read: " + std::to_string(page->tools.size()) + " tools");
    for (const auto& tool : page->tools) {
      if (tool.effect != "read_only" && tool.effect != "may_write" && tool.effect != "destructive")
        fuzz::property_violated("a tool's effect is none of the three");
    }
    return 0;
  }
  fuzz::show("no reply to request 1");
  return 0;
}
