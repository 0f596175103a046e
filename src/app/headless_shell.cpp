#include "app/headless_shell.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/headless_request.hpp"

namespace morvane::app {

namespace {

// Requests dispatched and not yet answered.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void serve_headless(std::istream& in, const std::shared_ptr<HeadlessOutput>& out, Dispatcher& dispatcher) {
  auto in_flight = std::make_shared<InFlight>();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (blank(line)) continue;
    auto request = parse_headless_request(line);
    if (!request) {
      out->write_answer(request.error().id, error_answer(request.error().message));
      continue;
    }
    in_flight->add();
    Invocation invocation;
    invocation.command = std::move(request->cmd);
    invocation.payload = std::move(request->args);
    invocation.responder = [out, in_flight, id = std::move(request->id)](Answer answer) {
      out->write_answer(id, answer);
      in_flight->done();
    };
    dispatcher.dispatch(std::move(invocation));
  }
  in_flight->wait_idle();
}

}  // namespace morvane::app
