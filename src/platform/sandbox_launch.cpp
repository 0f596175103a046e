/*
 * Starts programs under bubblewrap in one of two ways: a closed sandbox with its own file tree,
 * system call filter and limits, or a plain command that only gets its own PID namespace. Each way
 * builds an option list and passes it to one shared starter, which spawns bubblewrap and waits for
 * the pid of the namespace's first process. Pipes then hold bubblewrap back while the id maps are
 * written and the network helper is attached, in that order, because the helper may have to enter
 * through the mapped user namespace. A failure after the spawn kills and reaps bubblewrap before
 * the error is returned.
 */
#include "platform/sandbox_launch.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/sandbox_network.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::platform {
namespace {

constexpr int kReportSeconds = 30;

// The top-level folders that merged-/usr systems keep as links into /usr.
constexpr const char* kUsrLinks[] = {"/bin", "/lib", "/lib32", "/lib64", "/libx32", "/sbin"};
// What dynamically linked programs and TLS clients read outside /usr.
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache", "/etc/ssl"};
// What name lookups read besides the resolver's address.
constexpr const char* kNameFiles[] = {"/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf"};

void add(std::vector<std::string>& out, std::initializer_list<std::string> items) {
  out.insert(out.end(), items);
}

// A write may take only part of the bytes, so the view shrinks by what was accepted until it is
// empty. Empty input succeeds without a write.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// bubblewrap's report of the pid of the first process of the new PID
// namespace: {"child-pid": N, ...}; 0 when it reported none.
pid_t reported_child_pid(int fd) {
  std::string text;
  // Set once, so that a report arriving in small pieces shares one time limit instead of
  // restarting it with each piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReportSeconds);
  char buffer[512];
  // The report is taken as complete at its first closing brace, so it is expected to be one flat
  // object; the size bound ends the loop if no brace comes.
  while (text.size() < 4096 && text.find('}') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t key = text.find("\"child-pid\"");
  if (key == std::string::npos) return 0;
  std::size_t at = text.find(':', key);
  if (at == std::string::npos) return 0;
  ++at;
  while (at < text.size() && text[at] == ' ') ++at;
  pid_t pid = 0;
  // from_chars stops at the first character that is no digit: in {"child-pid": 4711} the scan
  // passes the colon and the blank, and 4711 is read up to the brace. A number too large for pid_t
  // sets an error and gives 0 like a missing key.
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), pid);
  return error == std::errc() && pid > 0 ? pid : 0;
}

// What bubblewrap said before it gave up, for the error text.
std::string bubblewrap_error(int fd) {
  std::string text;
  char buffer[512];
  // Reads to the end of the pipe, so the writers must be gone first or this would wait for them;
  // `abandon` kills the process group before it calls here. The bound is tested before each read,
  // so the text can reach 2047 + 512 = 2559 bytes.
  while (text.size() < 2048) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string(kNoNamespaceReport) : text;
}

// What both launch functions hand to `start_bubblewrap`. `options` travel through the memory file,
// while `command` and `args` stand on bubblewrap's command line. Descriptor numbers are already
// written into `options`, so each of those descriptors must also be listed in `inherited_fds`.
struct BubblewrapStart {
  std::vector<std::string> options;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::vector<int> inherited_fds;
  std::optional<std::uint64_t> data_limit_bytes;
  std::optional<std::uint64_t> file_size_limit_bytes;
  bool outbound_network = false;
};

// The data limit, or the size of a program copied in as data when that is
// larger: bubblewrap writes that copy under the same limit.
std::uint64_t file_size_limit(const SandboxSpec& spec) {
  struct stat info {};
  // With a data limit of 64 MiB and a copied program of 90 MiB the result is 90 MiB; a 10 MiB
  // program leaves it at 64 MiB. If fstat fails, the data limit stands.
  if (spec.executable_is_data && ::fstat(spec.executable_fd, &info) == 0 &&
      static_cast<std::uint64_t>(info.st_size) > spec.data_limit_bytes)
    return static_cast<std::uint64_t>(info.st_size);
  return spec.data_limit_bytes;
}

// The sandbox's user and group ids the program's own, inside as outside.
std::expected<void, std::string> write_own_maps(pid_t pid) {
  const std::string folder = fmt::format("/proc/{}/", pid);
  // The order matters: without privileges the kernel accepts a gid_map only after setgroups has
  // been denied. For user 1000 the uid line is "1000 1000 1", which maps that single id to itself.
  const std::pair<const char*, std::string> files[] = {{"setgroups", "deny"},
                                                       {"uid_map", fmt::format("{0} {0} 1", ::getuid())},
                                                       {"gid_map", fmt::format("{0} {0} 1", ::getgid())}};
  for (const auto& [name, text] : files) {
    const ScopedFd fd(::open((folder + name).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(system_error_text(errno));
    if (auto written = write_all(fd.get(), text); !written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

// Ends a started bubblewrap and reports why.
std::unexpected<std::string> abandon(PipedChild& child, const std::string& why) {
  ::kill(-child.pid, SIGKILL);
  // Reaps the killed process so that no zombie is left, and retries when a signal interrupts the
  // wait.
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // An empty `why` means that bubblewrap itself gave up, so its standard error is the explanation.
  // This must come after the kill, which lets the pipe reach its end, and before the descriptors
  // are closed.
  std::string said = why.empty() ? bubblewrap_error(child.err) : why;
  // The struct holds plain descriptor numbers that nothing else closes. A network helper is not
  // ended here: whoever calls with one running must stop it first.
  for (int fd : {child.in, child.out, child.err, child.namespace_pidfd})
    if (fd >= 0) ::close(fd);
  return std::unexpected(fmt::format(fmt::runtime(kSandboxStartFailed), said));
}

// bubblewrap with its options read from a memory file (so that values such
// as secret variables never show in the process list), the pid of the new
// namespace's first process reported on a pipe and held as a pidfd. With a
// network, the server is held back until the helper has attached it.
std::expected<PipedChild, std::string> start_bubblewrap(BubblewrapStart start) {
  if (::access(kBubblewrapPath, X_OK) != 0)
    return std::unexpected(fmt::format(fmt::runtime(kBubblewrapMissing), kBubblewrapPath));
  // Tested before anything is created, so an unusable network costs no cleanup.
  if (start.outbound_network)
    if (auto usable = sandbox_network_available(); !usable) return std::unexpected(std::move(usable.error()));
  const ScopedFd args_fd(::memfd_create("morvane-sandbox-args", MFD_CLOEXEC));
  if (!args_fd.valid()) return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), system_error_text(errno)));
  // Not as root, the helper can join the sandbox's network namespace only
  // through a user namespace whose maps this program writes itself.
  const bool own_maps = start.outbound_network && ::geteuid() != 0;
  int info[2] = {-1, -1}, block[2] = {-1, -1}, userns[2] = {-1, -1};
  if (::pipe2(info, O_CLOEXEC) != 0 || (start.outbound_network && ::pipe2(block, O_CLOEXEC) != 0) ||
      (own_maps && ::pipe2(userns, O_CLOEXEC) != 0)) {
    // Saved first because close may change errno. The `userns` pipe is missing from the loop
    // because it is created last: if its creation fails, it has no ends to close.
    const int error = errno;
    for (int fd : {info[0], info[1], block[0], block[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), system_error_text(error)));
  }
  // Ours: the info read end and the block write ends; bubblewrap's: the others.
  const ScopedFd info_read(info[0]), block_write(block[1]), userns_write(userns[1]);
  // Each number is replaced by -1 as it is closed, so a second call cannot close a descriptor that
  // has since been given to something else.
  const auto close_theirs = [&] {
    for (int* fd : {&info[1], &block[0], &userns[0]})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  };
  // These options can only be added now, since they name the pipe ends by number. The spawn keeps
  // inherited descriptors at the same numbers, so the text stays true inside bubblewrap.
  start.options.insert(start.options.end(), {"--info-fd", std::to_string(info[1])});
  if (block[0] >= 0) start.options.insert(start.options.end(), {"--block-fd", std::to_string(block[0])});
  if (own_maps) start.options.insert(start.options.end(), {"--unshare-user", "--userns-block-fd", std::to_string(userns[0])});
  std::string args_data;
  for (const std::string& option : start.options) {
    args_data += option;
    // bubblewrap splits the --args data at NUL bytes, so values may hold blanks or newlines
    // without quoting.
    args_data.push_back('\0');
  }
  auto written = write_all(args_fd.get(), args_data);
  // The child shares this file offset, which the writes left at the end; without the rewind
  // bubblewrap would read no options at all.
  if (written && ::lseek(args_fd.get(), 0, SEEK_SET) != 0) written = std::unexpected(system_error_text(errno));
  if (!written) {
    close_theirs();
    return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), written.error()));
  }

  // The process list shows only this much: the descriptor number, the command and its arguments.
  std::vector<std::string> argv{"bwrap", "--args", std::to_string(args_fd.get()), "--", start.command};
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  // The memory file and the pipes were made close-on-exec, so they reach bubblewrap only by being
  // listed here.
  start.inherited_fds.insert(start.inherited_fds.end(), {args_fd.get(), info[1]});
  for (int fd : {block[0], userns[0]})
    if (fd >= 0) start.inherited_fds.push_back(fd);
  auto child = spawn_piped_child({.program = kBubblewrapPath,
                                  .argv = std::move(argv),
                                  .environment = std::move(start.environment),
                                  .working_dir = std::nullopt,
                                  .inherited_fds = std::move(start.inherited_fds),
                                  .data_limit_bytes = start.data_limit_bytes,
                                  .file_size_limit_bytes = start.file_size_limit_bytes,
                                  .no_new_privileges = true});
  // Were the info write end still open here, a bubblewrap that died early would not end the pipe,
  // and the wait for its report would run to the full time limit.
  close_theirs();  // only bubblewrap holds them now
  if (!child) return std::unexpected(fmt::format(fmt::runtime(kSandboxStartFailed), child.error()));
  const pid_t inner = reported_child_pid(info_read.get());
  // Unlike the bare pid, the pidfd keeps naming this process even after it has ended and its
  // number is in use again.
  child->namespace_pidfd = inner > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, inner, 0)) : -1;
  // Covers both a missing report and a failed pidfd_open; the empty reason makes `abandon` quote
  // bubblewrap's own message.
  if (child->namespace_pidfd < 0) return abandon(*child, {});
  const char go = 1;
  if (own_maps) {
    if (auto mapped = write_own_maps(inner); !mapped) return abandon(*child, mapped.error());
    // Releases bubblewrap from --userns-block-fd. The maps must be in place by now, because setup
    // inside the namespace goes on with the ids they define.
    if (::write(userns_write.get(), &go, 1) != 1) return abandon(*child, system_error_text(errno));
  }
  if (start.outbound_network) {
    // The server has not run yet: bubblewrap waits on --block-fd until the byte below, so the
    // program never sees a namespace without its network.
    auto helper = attach_sandbox_network(inner);
    if (!helper) return abandon(*child, helper.error());
    child->helper_pid = *helper;
    if (::write(block_write.get(), &go, 1) != 1) {
      const int error = errno;
      ::kill(child->helper_pid, SIGKILL);
      // The helper is a separate child in its own process group, so the kill in `abandon` does not
      // reach it; it is ended and reaped here.
      while (::waitpid(child->helper_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return abandon(*child, system_error_text(error));
    }
  }
  return child;
}

}  // namespace

// bubblewrap carries out file system options in the order given, so a later entry lies over an
// earlier one: system folders first, then /tmp, the program and the requested binds, and the
// read-only remounts last. The tmpfs size is raised to at least 4096 because zero is no usable
// limit for a tmpfs.
std::vector<std::string> sandbox_options(const SandboxSpec& spec, int executable_fd, int seccomp_fd, int resolver_fd) {
  std::vector<std::string> out{"--unshare-all"};
  add(out, {"--die-with-parent", "--clearenv"});
  // Comes after --clearenv, which would otherwise wipe these values too.
  for (const auto& [name, value] : spec.environment) add(out, {"--setenv", name, value});
  add(out, {"--ro-bind", "/usr", "/usr"});
  for (const char* link : kUsrLinks) {
    struct stat info {};
    // lstat looks at the entry itself, where stat would follow the link and report a folder. Names
    // the host lacks are left out.
    if (::lstat(link, &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminating NUL, hence the explicit length. If /bin points to "usr/bin",
      // this gives --symlink usr/bin /bin, which leads into the /usr bound above.
      add(out, {"--symlink", std::string(target, static_cast<std::size_t>(n)), link});
    } else if (S_ISDIR(info.st_mode)) {
      add(out, {"--ro-bind", link, link});
    }
  }
  // The -try form skips a source that does not exist, so a host without one of these still starts
  // the sandbox.
  for (const char* file : kSystemFiles) add(out, {"--ro-bind-try", file, file});
  // Names resolve through the helper's resolver: the host's own may be a
  // loopback address that the sandbox cannot reach.
  if (spec.outbound_network) {
    for (const char* file : kNameFiles) add(out, {"--ro-bind-try", file, file});
    add(out, {"--ro-bind-data", std::to_string(resolver_fd), "/etc/resolv.conf"});
  }
  // Every writable folder of the server's own is one size-limited tmpfs.
  add(out, {"--proc", "/proc", "--dev", "/dev", "--size", std::to_string(std::max<std::uint64_t>(spec.temp_limit_bytes, 4096)),
            "--tmpfs", "/tmp"});
  if (!spec.private_temp.empty()) add(out, {"--symlink", "/tmp", spec.private_temp});
  const std::string fd_text = std::to_string(executable_fd);
  if (spec.executable_is_data) {
    // --perms applies to the next option only, so it must stand directly before --ro-bind-data.
    add(out, {"--perms", "0555", "--ro-bind-data", fd_text, spec.executable_target});
  } else {
    add(out, {"--ro-bind-fd", fd_text, spec.executable_target});
  }
  // Placed after the tmpfs, so a bind below /tmp stays visible instead of being covered by it.
  // --remount-ro does not reach into mounts below its target, so writable binds and /tmp stay
  // writable.
  for (const SandboxBind& bind : spec.binds) add(out, {bind.writable ? "--bind" : "--ro-bind", bind.path, bind.path});
  // The root and /dev (whose /dev/shm would be memory of no one's count)
  // read-only once everything is in place.
  add(out, {"--remount-ro", "/dev", "--remount-ro", "/"});
  add(out, {"--chdir", spec.working_dir, "--seccomp", std::to_string(seccomp_fd)});
  return out;
}

// Allows by default and refuses the listed calls. The caller owns the returned descriptor, which
// is rewound and ready for bubblewrap to read.
std::expected<int, std::string> sandbox_seccomp_filter() {
  scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) return std::unexpected(fmt::format(fmt::runtime(kSeccompFailed), "seccomp_init"));
  // Frees the filter context on every return below, including the successful one.
  struct Release {
    scmp_filter_ctx context;
    ~Release() { ::seccomp_release(context); }
  } release{context};
  int rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0);
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0);
  // Matches when the CLONE_THREAD bit of the flags is 0, so a new process gets EPERM while a new
  // thread passes.
  if (rc == 0)
    rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // clone3 passes its flags in a structure in memory, which a seccomp filter cannot read, so
  // threads and processes cannot be told apart here.
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(memfd_create), 0);
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(shmget), 0);
  for (const scmp_datum_t type : {scmp_datum_t{MAP_SHARED}, scmp_datum_t{MAP_SHARED_VALIDATE}}) {
    // The mask keeps just the sharing bits and MAP_ANONYMOUS. MAP_SHARED_VALIDATE has the bits of
    // both MAP_SHARED and MAP_PRIVATE, so it needs a rule of its own; a private anonymous mapping
    // matches neither, and ordinary allocation goes on working.
    const scmp_datum_t mask = MAP_ANONYMOUS | MAP_SHARED | MAP_PRIVATE;
    if (rc == 0)
      rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, mask, MAP_ANONYMOUS | type));
  }
  // libseccomp returns negative errno values, so the sign is turned before the text is looked up.
  // After a first failure the remaining rules are skipped and `rc` keeps that error.
  if (rc != 0) return std::unexpected(fmt::format(fmt::runtime(kSeccompFailed), system_error_text(-rc)));
  const int fd = ::memfd_create("morvane-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format(fmt::runtime(kSeccompFailed), system_error_text(errno)));
  rc = ::seccomp_export_bpf(context, fd);
  if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format(fmt::runtime(kSeccompFailed), system_error_text(rc != 0 ? -rc : errno)));
  }
  return fd;
}

// The host's root is bound writable, with /dev bound again by --dev-bind so that device files can
// be used. A new /proc replaces the host's, so that it shows the new PID namespace.
std::vector<std::string> contained_command_options(const ContainedCommand& command) {
  return {"--unshare-pid", "--die-with-parent", "--bind", "/", "/", "--dev-bind", "/dev", "/dev",
          "--proc", "/proc", "--chdir", command.working_dir};
}

std::expected<PipedChild, std::string> launch_sandbox(const SandboxSpec& spec) {
  auto filter = sandbox_seccomp_filter();
  if (!filter) return std::unexpected(std::move(filter.error()));
  const ScopedFd seccomp_fd(*filter);
  // Without a network the descriptor stays -1, and `sandbox_options` then never uses its number.
  const ScopedFd resolver_fd(spec.outbound_network ? ::memfd_create("morvane-resolv-conf", MFD_CLOEXEC) : -1);
  if (spec.outbound_network) {
    auto written = resolver_fd.valid() ? write_all(resolver_fd.get(), fmt::format("nameserver {}\n", kNetworkResolver))
                                       : std::unexpected(system_error_text(errno));
    if (written && ::lseek(resolver_fd.get(), 0, SEEK_SET) != 0) written = std::unexpected(system_error_text(errno));
    if (!written) return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), written.error()));
  }
  // `spec.executable_fd` stays the caller's to close; the filter and resolver files close when
  // this function returns, by which time bubblewrap has its own copies.
  std::vector<int> inherited{seccomp_fd.get(), spec.executable_fd};
  if (resolver_fd.valid()) inherited.push_back(resolver_fd.get());
  return start_bubblewrap({.options = sandbox_options(spec, spec.executable_fd, seccomp_fd.get(), resolver_fd.get()),
                           .command = spec.executable_target,
                           .args = spec.args,
                           .environment = {},
                           .inherited_fds = std::move(inherited),
                           .data_limit_bytes = spec.data_limit_bytes,
                           .file_size_limit_bytes = file_size_limit(spec),
                           .outbound_network = spec.outbound_network});
}

std::expected<PipedChild, std::string> launch_contained_command(const ContainedCommand& command) {
  // No --clearenv is among these options, so the environment given to bubblewrap passes on to the
  // command. `outbound_network` false means only that no helper is started: the options unshare no
  // network namespace, so the command keeps the host's network.
  return start_bubblewrap({.options = contained_command_options(command),
                           .command = command.program,
                           .args = command.args,
                           .environment = command.environment,
                           .inherited_fds = {},
                           .data_limit_bytes = std::nullopt,
                           .file_size_limit_bytes = std::nullopt,
                           .outbound_network = false});
}

}  // namespace morvane::platform
