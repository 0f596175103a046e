#pragma once

// An OpenAI Responses history written message by message: what each message
// adds to the body's "input" list, as text and as its share of the request's
// shape line, so that a turn can keep what earlier turns wrote and write only
// the messages that are new.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "model/records/model_content.hpp"

namespace morvane::model {

// What the request-shape line reads of a run of input items.
struct OpenAiInputShape {
  std::size_t items = 0;
  std::size_t chars = 0;  // of the items' texts
  std::uint64_t media_count = 0;
  std::uint64_t media_chars = 0;
  std::string shapes;            // "role:part types" of each item, joined by ","
  std::string media_by_message;  // each item's image count, joined by ","

  void add_item(const nlohmann::json& item);
  // The items of `later` after these.
  void append(const OpenAiInputShape& later);
};

struct OpenAiInputPiece {
  std::string text;  // the items' compact texts joined by ","
  // Just past each item in `text`; most messages write one or two items, and
  // a long history keeps a piece for each of its events.
  boost::container::small_vector<std::size_t, 2> item_ends;
  OpenAiInputShape shape;
};

// Nothing when the message cannot be written on its own: a client tool search
// reaches across messages, and inline media make the estimate read the body.
std::optional<OpenAiInputPiece> openai_input_piece(const Content& message);

// Whether any of the message's provider items is a tool search call.
bool has_tool_search_call(const Content& message);

}  // namespace morvane::model
