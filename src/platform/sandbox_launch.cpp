#include "platform/sandbox_launch.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::platform {
namespace {

// The top-level folders that merged-/usr systems keep as links into /usr.
constexpr const char* kUsrLinks[] = {"/bin", "/lib", "/lib32", "/lib64", "/libx32", "/sbin"};
// What dynamically linked programs and TLS clients read outside /usr.
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache", "/etc/ssl"};

void add(std::vector<std::string>& out, std::initializer_list<std::string> items) {
  out.insert(out.end(), items);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::vector<std::string> sandbox_options(const SandboxSpec& spec, int executable_fd, int seccomp_fd) {
  std::vector<std::string> out{"--unshare-all"};
  if (spec.share_network) out.push_back("--share-net");
  add(out, {"--die-with-parent", "--clearenv"});
  for (const auto& [name, value] : spec.environment) add(out, {"--setenv", name, value});
  add(out, {"--ro-bind", "/usr", "/usr"});
  for (const char* link : kUsrLinks) {
    struct stat info {};
    if (::lstat(link, &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      add(out, {"--symlink", std::string(target, static_cast<std::size_t>(n)), link});
    } else if (S_ISDIR(info.st_mode)) {
      add(out, {"--ro-bind", link, link});
    }
  }
  for (const char* file : kSystemFiles) add(out, {"--ro-bind-try", file, file});
  add(out, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  const std::string fd_text = std::to_string(executable_fd);
  if (spec.executable_is_data) {
    add(out, {"--perms", "0555", "--ro-bind-data", fd_text, spec.executable_target});
  } else {
    add(out, {"--ro-bind-fd", fd_text, spec.executable_target});
  }
  for (const SandboxBind& bind : spec.binds) add(out, {bind.writable ? "--bind" : "--ro-bind", bind.path, bind.path});
  add(out, {"--chdir", spec.working_dir, "--seccomp", std::to_string(seccomp_fd)});
  return out;
}

std::expected<int, std::string> sandbox_seccomp_filter() {
  scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) return std::unexpected(fmt::format(fmt::runtime(kSeccompFailed), "seccomp_init"));
  struct Release {
    scmp_filter_ctx context;
    ~Release() { ::seccomp_release(context); }
  } release{context};
  int rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fork), 0);
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(vfork), 0);
  if (rc == 0)
    rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  if (rc == 0) rc = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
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

std::expected<PipedChild, std::string> launch_sandbox(const SandboxSpec& spec) {
  if (::access(kBubblewrapPath, X_OK) != 0)
    return std::unexpected(fmt::format(fmt::runtime(kBubblewrapMissing), kBubblewrapPath));
  auto filter = sandbox_seccomp_filter();
  if (!filter) return std::unexpected(std::move(filter.error()));
  const ScopedFd seccomp_fd(*filter);
  const ScopedFd args_fd(::memfd_create("morvane-sandbox-args", MFD_CLOEXEC));
  if (!args_fd.valid()) return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), system_error_text(errno)));
  std::string args_data;
  for (const std::string& option : sandbox_options(spec, spec.executable_fd, seccomp_fd.get())) {
    args_data += option;
    args_data.push_back('\0');
  }
  if (auto written = write_all(args_fd.get(), args_data); !written)
    return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), written.error()));
  if (::lseek(args_fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected(fmt::format(fmt::runtime(kSandboxSetupFailed), system_error_text(errno)));

  std::vector<std::string> argv{"bwrap", "--args", std::to_string(args_fd.get()), "--", spec.executable_target};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  auto child = spawn_piped_child({.program = kBubblewrapPath,
                                  .argv = std::move(argv),
                                  .environment = {},
                                  .working_dir = std::nullopt,
                                  .inherited_fds = {args_fd.get(), seccomp_fd.get(), spec.executable_fd},
                                  .data_limit_bytes = spec.data_limit_bytes,
                                  .no_new_privileges = true});
  if (!child) return std::unexpected(fmt::format(fmt::runtime(kSandboxStartFailed), child.error()));
  return child;
}

}  // namespace morvane::platform
