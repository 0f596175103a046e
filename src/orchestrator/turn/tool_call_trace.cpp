/*
 * Publishes a runtime event about a tool call that carries a hash and a shortened preview of the
 * arguments instead of their full text. The arguments are written as compact JSON, and that text
 * feeds both the preview and a SipHash-1-3 digest. The event starts as a run diagnostic, so it is
 * scoped like the orchestrator's others.
 */
#include "orchestrator/turn/tool_call_trace.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "orchestrator/turn/run_event_scope.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator::turn {
namespace {

// The start values, the rotations and the order of the steps define the hash; changing one of them
// changes the digests of the same arguments.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the word byte by byte, so the result does not depend on the machine's byte order: bytes
// 01 02 give 0x0201. A count of 0 gives 0; more than 8 would shift past the word.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  // Keys 0 leave the initial words as they are.
  SipState state;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) state.absorb(little_endian_word(data + i, 8));
  // At most seven bytes remain, which leaves the top byte free for the length. For 13 bytes, 8 are
  // absorbed above, and this word holds the other 5 with 13 in its top byte.
  const std::uint64_t last =
      little_endian_word(data + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
  state.absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

namespace {

std::string arguments_text(const nlohmann::json& arguments) {
  // Arguments that cannot be written as JSON must not stop the trace; they all share one hash and
  // an empty preview.
  try {
    return json::write_json_compact(arguments);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string tool_arguments_hash(const nlohmann::json& arguments) {
  // The trailing 0xff byte is part of the hashed input, and leading zeros are kept so that the
  // hash is always 16 hex digits.
  return fmt::format("{:016x}", siphash13(arguments_text(arguments) + '\xff'));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  // The steady clock does not run backwards, so a start taken earlier cannot give a negative span
  // that would wrap in the cast. Part milliseconds are dropped.
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void record_tool_call_trace(const OrchestratorRun& run, std::string_view code, std::string_view status,
                            std::string_view tool_id, const tools::ToolDescriptor& descriptor,
                            const nlohmann::json& arguments, std::optional<std::uint64_t> duration_ms,
                            std::optional<std::string> error) {
  // Returns before the arguments are written or hashed, so a run without an event hub pays nothing
  // for tracing.
  if (!run.tool_services.event_hub) return;
  const std::string text = arguments_text(arguments);
  const std::string kind(tools::tool_kind_text(descriptor.kind));
  // Both conditions are needed, since the server and tool names are read through `descriptor.mcp`
  // below. Other tools report their kind as the server name.
  const bool mcp = descriptor.kind == tools::ToolKind::Mcp && descriptor.mcp;
  events::RuntimeEvent event = run_diagnostic(run, code, "tool_call", status, duration_ms);
  event.call_id = std::string(tool_id);
  event.attributes = {
      {"toolId", tool_id},
      {"toolKind", kind},
      {"toolName", mcp ? descriptor.mcp->server_name + "." + descriptor.mcp->tool_name : descriptor.name},
      {"toolEffect", descriptor.effect},
      {"serverName", mcp ? descriptor.mcp->server_name : kind},
      {"runtimeToolName", mcp ? descriptor.mcp->tool_name : descriptor.name},
      {"argumentsHash", tool_arguments_hash(arguments)},
      {"argumentsPreview", compact_text(text, arguments_preview_limit)},
      {"ok", status == "completed"},
      {"error", error ? nlohmann::json(compact_text(*error, trace_error_limit)) : nlohmann::json(nullptr)},
  };
  run.tool_services.event_hub->publish_runtime_event(std::move(event));
}

}  // namespace morvane::orchestrator::turn
