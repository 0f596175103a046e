#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <mutex>
#include <vector>

#include "app/event_emitter.hpp"
#include "app/invocation.hpp"

namespace morvane::app::testing {

// Every wait in these tests ends after this long.
inline constexpr std::chrono::seconds kWait{10};

// A fresh folder under the system temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("morvane-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One call and the answer it receives; counts how often it was answered.
class PendingCall {
 public:
  PendingCall() : state_(std::make_shared<State>()) { future_ = state_->promise.get_future(); }

  Invocation invocation(std::string command, Payload payload = nlohmann::json::object()) {
    Invocation call;
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.responder = [state = state_](Answer answer) {
      if (state->answers++ == 0) state->promise.set_value(std::move(answer));
    };
    return call;
  }

  // The answer, or nothing when none came within the bounded wait.
  std::optional<Answer> wait() {
    if (!cached_) {
      if (future_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
      cached_ = future_.get();
    }
    return cached_;
  }

  bool answered() const { return future_.valid() ? future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready : true; }
  int answer_count() const { return state_->answers.load(); }

 private:
  struct State {
    std::promise<Answer> promise;
    std::atomic<int> answers{0};
  };
  std::shared_ptr<State> state_;
  std::future<Answer> future_;
  std::optional<Answer> cached_;
};

// Keeps every event as "name payload".
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(event) + " " + payload_json);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace morvane::app::testing
