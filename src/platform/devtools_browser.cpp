/*
 * Starts a headless Chromium and exchanges NUL-ended JSON messages with it over two pipes. One
 * reader thread per browser forks the process, reads the replies and standard error, and reaps the
 * child in the end. A command registers an empty slot under its id, writes its message from the
 * caller's thread and sleeps until the reader fills the slot, the connection closes, the time runs
 * out or the caller cancels. Messages without an id go to the event handler on the reader thread.
 * The shared state sits behind one mutex, while a second one covers only the writing.
 */
#include "platform/devtools_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/browser_session_folder.hpp"
#include "platform/limited_process.hpp"
#include "utils/log.hpp"
#include "utils/own_environment.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of standard error kept for the failure text; older output is cut from the front.
constexpr std::size_t kStderrTail = 8192;
// Limit for the first command, which also has to cover Chromium's whole start-up.
constexpr auto kFirstAnswer = std::chrono::seconds(30);

// The last line Chromium wrote that says what went wrong, without its
// "[pid:tid:time:LEVEL:file:line] " prefix.
std::string failure_line(const std::string& tail) {
  // `best` is the last marked line and `last` the last line that is not blank, used when nothing
  // was marked.
  std::string best, last;
  std::size_t start = 0;
  while (start < tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Looked up before the prefix is cut, because the marker is part of it: "[12:34:ERROR:a.cc(5)]
    // No display" counts as marked and becomes "No display".
    const bool marked = line.find(":ERROR:") != std::string::npos || line.find(":FATAL:") != std::string::npos;
    if (line.starts_with('[')) {
      if (const auto close = line.find("] "); close != std::string::npos) line = line.substr(close + 2);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    last = line;
    // The bus is absent in containers; that is never why a launch failed.
    if (marked && line.find("Failed to connect to the bus") == std::string::npos) best = line;
  }
  if (!best.empty()) return best;
  return last.empty() ? std::string("no message") : last;
}

}  // namespace

// `mutex` guards the fields declared below it up to `default_timeout`. `write_mutex` is separate
// so that a write blocked on a full pipe does not keep the reader from taking answers. Descriptors
// start at -1, which lets the destructor run after a launch that stopped halfway.
struct DevToolsBrowser::Core {
  ChromiumLaunchOptions options;
  DevToolsEventHandler on_event;
  BrowserSessionFolder session;  // holds the profile and Chromium's temporary folders
  std::filesystem::path profile;
  pid_t pid = -1;
  int to_browser = -1;    // our end of fd 3
  int from_browser = -1;  // our end of fd 4
  int error_out = -1;     // Chromium's standard error
  int wake_read = -1;
  int wake_write = -1;
  std::thread reader;

  mutable std::mutex mutex;
  std::condition_variable answered;
  // One slot per call in flight: empty while waiting, filled by the reader, erased by the caller.
  std::map<std::int64_t, std::optional<nlohmann::json>> pending;
  std::int64_t next_id = 1;
  bool closed = false;
  std::string stderr_tail;
  Clock::time_point last_message = Clock::now();
  std::chrono::milliseconds default_timeout{30000};
  std::mutex write_mutex;

  // Wakes every waiting call. The flag changes under the mutex, so a call cannot miss it between
  // testing its condition and going to sleep.
  void mark_closed() {
    std::lock_guard lock(mutex);
    closed = true;
    answered.notify_all();
  }

  // A negative pid addresses the whole process group, so Chromium's helpers in it die too. The
  // test matters before the fork: with pid still -1, the call would signal process 1.
  void kill_group() {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }

  // Text that is not a JSON object is dropped. The handler is called after the mutex is released,
  // so it may use methods that lock it, such as connected().
  void dispatch(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    {
      std::lock_guard lock(mutex);
      last_message = Clock::now();
      if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        if (const auto slot = pending.find(id->get<std::int64_t>()); slot != pending.end()) {
          slot->second = std::move(message);
          answered.notify_all();
        }
        // An id marks an answer, never an event. If its call has already given up, there is no
        // slot and the answer is dropped here.
        return;
      }
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string() || !on_event) return;
    const auto session = message.find("sessionId");
    on_event(method->get<std::string>(), message.value("params", nlohmann::json::object()),
             session != message.end() && session->is_string() ? session->get<std::string>() : std::string());
  }

  // Reads messages and standard error until the browser is gone, then reaps it.
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    bool messages_open = true;
    while (messages_open) {
      Clock::duration idle_left;
      {
        std::lock_guard lock(mutex);
        // A call waiting for its answer is not idleness: the call's own
        // time-out bounds that wait, and a slow start or a long evaluation
        // must not be cut. The clock runs again from the last message.
        idle_left = pending.empty() ? last_message + options.idle_timeout - Clock::now()
                                    : Clock::duration(options.idle_timeout);
      }
      if (idle_left <= Clock::duration::zero()) {
        log_line("browser", kIdleBrowserTimeout);
        kill_group();
        break;
      }
      // An interrupted poll leaves `revents` at 0, so that round falls through and works out the
      // idle time anew. Poll skips a negative descriptor, which lets the loop go on with messages
      // after standard error has ended.
      pollfd fds[3] = {{from_browser, POLLIN, 0}, {error_out, POLLIN, 0}, {wake_read, POLLIN, 0}};
      // The extra millisecond makes up for the cast rounding down: with 0.4 ms left, a wait of 0
      // would make the loop spin. The cap on the next line wakes the loop at least once a minute
      // to look at the idle time again.
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle_left).count() + 1;
      const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait_ms, 60000)));
      if (ready < 0 && errno != EINTR) break;
      // The destructor wrote to the wake pipe; leave even if messages are still waiting.
      if (fds[2].revents != 0) break;
      if (error_out >= 0 && fds[1].revents != 0) {
        const ssize_t got = ::read(error_out, chunk, sizeof chunk);
        if (got > 0) {
          std::lock_guard lock(mutex);
          stderr_tail.append(chunk, static_cast<std::size_t>(got));
          // With 8000 bytes kept and 1000 new ones, the first 808 go and 8192 stay.
          if (stderr_tail.size() > kStderrTail) stderr_tail.erase(0, stderr_tail.size() - kStderrTail);
        } else if (got == 0 || errno != EINTR) {
          close_fd(error_out);
        }
      }
      if (fds[0].revents != 0) {
        const ssize_t got = ::read(from_browser, chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          messages_open = false;
        } else if (got > 0) {
          buffer.append(chunk, static_cast<std::size_t>(got));
          std::size_t start = 0;
          // A read may end in the middle of a message or hold several. From `{"id":1}`, NUL,
          // `{"me` the first part is dispatched and `{"me` stays in the buffer for the next read.
          for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1)
            dispatch(std::string_view(buffer).substr(start, end - start));
          buffer.erase(0, start);
        }
      }
    }
    // Calls still waiting are released before the slower drain and reaping below.
    mark_closed();
    // Whatever standard error still holds explains an early exit.
    while (error_out >= 0) {
      pollfd fd{error_out, POLLIN, 0};
      // A surviving helper process may hold the pipe's other end open, so end of file may not
      // come; 200 ms of silence ends the drain as well.
      if (::poll(&fd, 1, 200) <= 0) break;
      const ssize_t got = ::read(error_out, chunk, sizeof chunk);
      if (got <= 0) break;
      std::lock_guard lock(mutex);
      stderr_tail.append(chunk, static_cast<std::size_t>(got));
    }
    // The loop can end with the browser still running, and waitpid would then block; the kill
    // comes first for that reason.
    kill_group();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Forks Chromium. Runs on the reader thread: the parent-death signal
  // follows the thread that forked, and this one lives as long as the browser.
  std::expected<void, std::string> spawn() {
    // Arguments and environment are built before the fork. In a program with several threads the
    // child may only make async-signal-safe calls until execve, which rules out allocating memory
    // there.
    const std::string program = find_program("chromium");
    if (program.empty()) return std::unexpected(std::string(kChromiumNotInstalled));
    std::vector<std::string> argv_text{program,
                                       "--headless=new",
                                       "--remote-debugging-pipe",
                                       "--user-data-dir=" + profile.string(),
                                       fmt::format("--window-size={},{}", options.window_width, options.window_height),
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--metrics-recording-only",
                                       "--password-store=basic",
                                       "--use-mock-keychain"};
    if (!options.sandbox) argv_text.emplace_back("--no-sandbox");
    argv_text.insert(argv_text.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    argv_text.emplace_back("about:blank");
    // These pointers refer to the strings in `argv_text`, which must not change from here on. The
    // same holds for `envp` and `env_text`.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_without_own_variables();
    // Chromium's own temporary folders go with the session's.
    std::erase_if(env_text, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
    env_text.push_back("TMPDIR=" + session.path.string());
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int commands[2] = {-1, -1}, replies[2] = {-1, -1}, errors[2] = {-1, -1};
    const auto close_all = [&] {
      for (int* pair : {commands, replies, errors}) {
        close_fd(pair[0]);
        close_fd(pair[1]);
      }
    };
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
      // Saved first, since closing the descriptors can overwrite errno.
      const int error = errno;
      close_all();
      return std::unexpected(system_error_text(error));
    }
    // Above 4, so moving them onto 3 and 4 in the child cannot overwrite one.
    const auto lift = [](int& fd) {
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::close(fd);
      fd = high;
    };
    // Only the two ends the child moves to 3 and 4 need lifting. The move also has to be a real
    // copy: dup2 onto the same number leaves close-on-exec set, and Chromium would start without
    // the pipe.
    lift(commands[0]);
    lift(replies[1]);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      const int error = errno;
      close_all();
      if (null_fd >= 0) ::close(null_fd);
      return std::unexpected(system_error_text(error));
    }
    if (child == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the program died between the fork and the prctl above, no death signal would come any
      // more; a changed parent shows this.
      if (::getppid() != parent) ::_exit(127);
      if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
      ::dup2(errors[1], STDOUT_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      ::dup2(commands[0], 3);
      ::dup2(replies[1], 4);
      // An ignored signal and the signal mask both survive execve, so the child resets them and
      // Chromium does not inherit this program's settings.
      std::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(child, child);  // either side may win the race
    pid = child;
    if (null_fd >= 0) ::close(null_fd);
    // The parent must give up the child's ends: while it held the write end of `replies`, the
    // reader would see no end of file when Chromium exits.
    close_fd(commands[0]);
    close_fd(replies[1]);
    close_fd(errors[1]);
    to_browser = commands[1];
    from_browser = replies[0];
    error_out = errors[0];
    return {};
  }

  bool write_message(const std::string& text) {
    // Held for the whole message, because a long one may take several writes and another thread's
    // bytes must not land in between.
    std::lock_guard lock(write_mutex);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(to_browser, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // The order matters. The kill and the wake byte bring the reader out of its poll, the join waits
  // until it has reaped the child, and only then are the descriptors it used closed. The folder
  // goes last, when the browser no longer writes to it.
  ~Core() {
    kill_group();
    if (wake_write >= 0) (void)!::write(wake_write, "x", 1);
    if (reader.joinable()) reader.join();
    close_fd(to_browser);
    close_fd(from_browser);
    close_fd(error_out);
    close_fd(wake_read);
    close_fd(wake_write);
    remove_browser_session_folder(session);
  }
};

DevToolsBrowser::DevToolsBrowser(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DevToolsBrowser::~DevToolsBrowser() = default;

// Each early return drops the last reference to `core`, whose destructor undoes the steps taken so
// far. The pipes being open does not prove that Chromium runs, so success also needs an answer to
// a first command.
std::expected<std::shared_ptr<DevToolsBrowser>, std::string> DevToolsBrowser::launch(
    const ChromiumLaunchOptions& options, DevToolsEventHandler on_event) {
  auto core = std::make_shared<Core>();
  core->options = options;
  core->on_event = std::move(on_event);
  auto folder = create_browser_session_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  core->session = std::move(*folder);
  core->profile = core->session.path / "profile";
  if (::mkdir(core->profile.c_str(), 0700) != 0) return std::unexpected(system_error_text(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  core->wake_read = wake[0];
  core->wake_write = wake[1];

  auto spawned = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto started = spawned->get_future();
  // A plain pointer on purpose: a shared one held by the reader would keep Core alive, and the
  // destructor that stops the reader would not run.
  Core* raw = core.get();
  core->reader = std::thread([raw, spawned] {
    auto result = raw->spawn();
    const bool ok = result.has_value();
    spawned->set_value(std::move(result));
    if (ok) raw->read_loop();
  });
  // Waits for the fork's result. This also makes the pid and the descriptors set on the reader
  // thread visible here.
  auto result = started.get();
  if (!result) return std::unexpected(std::move(result.error()));  // ~Core joins and removes the folder

  std::shared_ptr<DevToolsBrowser> browser(new DevToolsBrowser(core));
  auto version = browser->call("Browser.getVersion", nlohmann::json::object(), {}, kFirstAnswer);
  if (!version) {
    std::string tail;
    {
      // Killing the group closes the pipe, on which the reader sets `closed`; the wait for that is
      // limited to five seconds.
      core->kill_group();
      std::unique_lock lock(core->mutex);
      core->answered.wait_for(lock, std::chrono::seconds(5), [&] { return core->closed; });
      tail = core->stderr_tail;
    }
    return std::unexpected(fmt::format(fmt::runtime(kChromiumExited), failure_line(tail)));
  }
  return browser;
}

std::expected<nlohmann::json, std::string> DevToolsBrowser::call(std::string_view method, nlohmann::json params,
                                                                 std::string_view session,
                                                                 std::chrono::milliseconds timeout,
                                                                 const async::CancellationToken* cancel) {
  Core& core = *core_;
  // Done before the lock below, since default_timeout() takes the same mutex, which is not
  // recursive.
  if (timeout.count() <= 0) timeout = default_timeout();
  nlohmann::json message = {{"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::int64_t id;
  {
    std::lock_guard lock(core.mutex);
    // The test and the new slot share one lock, so a browser that closes later still wakes this
    // call. The slot has to exist before the write, because the answer may arrive before the wait
    // begins.
    if (core.closed) return std::unexpected(std::string(kBrowserConnectionClosed));
    id = core.next_id++;
    core.pending.emplace(id, std::nullopt);
    core.last_message = Clock::now();
  }
  message["id"] = id;
  // Bytes that are not UTF-8 become replacement characters instead of throwing. JSON escapes a NUL
  // inside a string, so the one added next is the only one in the message.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  if (!core.write_message(text)) {
    std::lock_guard lock(core.mutex);
    core.pending.erase(id);
    return std::unexpected(std::string(kBrowserConnectionClosed));
  }
  async::CancelCallback on_stop;
  // Registered before the mutex is taken, as the callback locks it too. Locking there keeps a
  // cancel from slipping in between the test of the condition and the sleep.
  if (cancel != nullptr)
    on_stop = cancel->on_cancel([core = core_] {
      std::lock_guard lock(core->mutex);
      core->answered.notify_all();
    });
  const auto stopped = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  std::unique_lock lock(core.mutex);
  const bool arrived = core.answered.wait_for(
      lock, timeout, [&] { return core.pending[id].has_value() || core.closed || stopped(); });
  // Taken and erased under the lock, so an answer that comes later finds no slot.
  std::optional<nlohmann::json> answer = std::move(core.pending[id]);
  core.pending.erase(id);
  lock.unlock();
  // Reset after unlocking: a callback running at this moment may be waiting for the mutex.
  on_stop.reset();
  // An answer that did arrive wins over a cancel, and a cancel over a time-out or a closed
  // connection.
  if (!answer && stopped()) return std::unexpected(std::string(kBrowserCallCancelled));
  if (!answer) {
    if (!arrived) return std::unexpected(fmt::format(fmt::runtime(kBrowserCallTimedOut), timeout.count(), method));
    return std::unexpected(std::string(kBrowserConnectionClosed));
  }
  // Joins the protocol's message and its detail: "Invalid parameters" with data "url: string
  // expected" gives "Invalid parameters: url: string expected". Without either text the raw error
  // is returned.
  if (const auto error = answer->find("error"); error != answer->end()) {
    std::string text = error->is_object() ? error->value("message", std::string()) : std::string();
    if (error->is_object() && error->contains("data") && (*error)["data"].is_string())
      text += ": " + (*error)["data"].get<std::string>();
    return std::unexpected(text.empty() ? error->dump() : text);
  }
  return answer->value("result", nlohmann::json::object());
}

void DevToolsBrowser::set_default_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(core_->mutex);
  core_->default_timeout = timeout;
}

std::chrono::milliseconds DevToolsBrowser::default_timeout() const {
  std::lock_guard lock(core_->mutex);
  return core_->default_timeout;
}

// Turns false when the reader stops, which can be shortly before the process is reaped.
bool DevToolsBrowser::connected() const {
  std::lock_guard lock(core_->mutex);
  return !core_->closed;
}

// Needs no lock: it is set before launch() returns the handle.
pid_t DevToolsBrowser::pid() const { return core_->pid; }

// This is the session folder; Chromium's user data lies in its "profile" subfolder.
const std::filesystem::path& DevToolsBrowser::profile_folder() const { return core_->session.path; }

}  // namespace morvane::platform
