#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/event_emitter.hpp"
#include "app/invocation.hpp"

namespace morvane::app {

// Standard output of the headless shell: one compact JSON line per answer or
// event, whole lines only, from any thread.
class HeadlessOutput : public EventEmitter {
 public:
  explicit HeadlessOutput(std::FILE* out) : out_(out) {}

  // {"event":"<name>","payload":<payload>}
  void emit(std::string_view event, std::string payload_json) override;

  // {"id":<id>,"ok":true,"value":<json>} or {"id":<id>,"ok":false,"error":<json>},
  // the id written as the JSON text it was sent as.
  void write_answer(std::string_view id_json, const Answer& answer);

  // Runs `hook` once, on the thread that wrote the first answer, after it;
  // set before any answer can be written.
  void after_first_answer(std::function<void()> hook) { first_answer_hook_ = std::move(hook); }

 private:
  // One line: `head`, then `value`, then "}".
  void write_line(std::string_view head, std::string_view value);

  std::mutex mutex_;
  std::FILE* out_;
  std::function<void()> first_answer_hook_;
  std::once_flag first_answer_;
};

}  // namespace morvane::app
