#include "app/headless_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/headless_request.hpp"
#include "app/request_lines.hpp"
#include "utils/async/join_error.hpp"

namespace morvane::app {

namespace {

// Requests dispatched and not yet answered. Its descriptor becomes readable
// when a slot frees up below the limit or the last answer is written, so
// that the reading loop can wait for it beside its input.
class InFlight {
 public:
  explicit InFlight(std::size_t limit) : limit_(limit), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~InFlight() {
    if (wake_ >= 0) ::close(wake_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      --count_;
      wake = count_ + 1 == limit_ || count_ == 0;
    }
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }
  bool full() const {
    std::lock_guard lock(mutex_);
    return count_ >= limit_;
  }
  bool idle() const {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }
  int fd() const { return wake_; }
  void clear_wake() {
    std::uint64_t value = 0;
    (void)!::read(wake_, &value, sizeof value);
  }

 private:
  const std::size_t limit_;
  const int wake_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, 0) > 0 && (one.revents & POLLIN) != 0;
}

std::string overlong_text(std::size_t limit) {
  return fmt::format("Invalid request: the line is longer than {} bytes", limit);
}

class Session {
 public:
  Session(HeadlessInput input, std::shared_ptr<HeadlessOutput> out, Dispatcher& dispatcher, HeadlessLimits limits)
      : input_(input),
        out_(std::move(out)),
        dispatcher_(dispatcher),
        limits_(limits),
        lines_(limits.max_line_bytes),
        in_flight_(std::make_shared<InFlight>(limits.max_in_flight)) {}

  void run() {
    while (!stopping_ && read_more()) {
    }
    if (stopping_) answer_unstarted();
    dispatcher_.close();
    wait_for_answers();
  }

 private:
  // Dispatches what has been read, within the limit, then waits for more
  // input, a free slot or a stop. False once the input has ended or a stop came.
  bool read_more() {
    bool drained = false;
    while (!in_flight_->full()) {
      // Before taking a line: a line taken is answered.
      if (readable(input_.stop_fd)) return stop();
      auto line = lines_.next();
      if (!line) {
        drained = true;
        break;
      }
      handle(*line);
    }
    if (drained && lines_.ended()) return false;
    // Nothing more is read while the limit is reached.
    pollfd fds[3] = {{in_flight_->full() ? -1 : input_.fd, POLLIN, 0},
                     {input_.stop_fd, POLLIN, 0},
                     {in_flight_->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) return errno == EINTR || errno == EAGAIN;
    if ((fds[1].revents & POLLIN) != 0) return stop();
    if (fds[2].revents != 0) in_flight_->clear_wake();
    if (fds[0].revents != 0) (void)lines_.fill(input_.fd);
    return true;
  }

  bool stop() {
    stopping_ = true;
    return false;
  }

  void handle(const RequestLines::Line& line) {
    if (line.kind == RequestLines::Line::Kind::overlong) {
      out_->write_answer(read_headless_request_id(line.text), error_answer(overlong_text(limits_.max_line_bytes)));
      return;
    }
    if (blank(line.text)) return;
    auto request = parse_headless_request(line.text);
    if (!request) {
      out_->write_answer(request.error().id, error_answer(request.error().message));
      return;
    }
    in_flight_->add();
    Invocation invocation;
    invocation.command = std::move(request->cmd);
    invocation.payload = std::move(request->args);
    invocation.responder = [out = out_, in_flight = in_flight_, id = std::move(request->id)](Answer answer) {
      out->write_answer(id, answer);
      in_flight->done();
    };
    dispatcher_.dispatch(std::move(invocation));
  }

  // On a stop: the calls not started and the lines read but not yet
  // dispatched are answered as cancelled, none of them run.
  void answer_unstarted() {
    dispatcher_.withdraw_unstarted();
    while (auto line = lines_.next()) {
      if (line->kind == RequestLines::Line::Kind::complete && blank(line->text)) continue;
      const auto cancelled = async::JoinError{async::JoinError::Kind::cancelled, async::next_task_id(), {}}.text();
      out_->write_answer(read_headless_request_id(line->text), error_answer(cancelled));
    }
  }

  // A stop while waiting for the last answers still cancels what has not started.
  void wait_for_answers() {
    while (!in_flight_->idle()) {
      pollfd fds[2] = {{stopping_ ? -1 : input_.stop_fd, POLLIN, 0}, {in_flight_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        stopping_ = true;
        dispatcher_.withdraw_unstarted();
      }
      if (fds[1].revents != 0) in_flight_->clear_wake();
    }
  }

  HeadlessInput input_;
  std::shared_ptr<HeadlessOutput> out_;
  Dispatcher& dispatcher_;
  HeadlessLimits limits_;
  RequestLines lines_;
  std::shared_ptr<InFlight> in_flight_;
  bool stopping_ = false;
};

}  // namespace

void serve_headless(HeadlessInput input, const std::shared_ptr<HeadlessOutput>& out, Dispatcher& dispatcher,
                    HeadlessLimits limits) {
  Session(input, out, dispatcher, limits).run();
}

}  // namespace morvane::app
