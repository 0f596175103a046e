/*
 * Turns path strings into open descriptors that later file operations can hold on to.
 * pin_existing_path normalizes the requests, adds their ancestors to one ordered map and walks it
 * from the root, so a parent's pin is already stored when pin_path_handle opens a child relative
 * to it. That walk depends on PathComponentLess, which orders both the wanted paths and the
 * finished pins. A descriptor has one owner at a time, passing from Descriptor to PathPin to
 * PinnedPaths.
 */
#include "file_access/pinned_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "file_access/policy_path.hpp"
#include "utils/system_error_text.hpp"

namespace morvane::file_access {
namespace {


// Closes the descriptor on the early returns of pin_path_handle; after release() it holds -1 and
// its destructor closes nothing.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string parent_path_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A slash at index 0 needs its own case: cutting "/x" there would give an empty string, and
  // pin_existing_path would then ask for an empty path.
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool path_exists_no_follow(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool is_pinned_regular_file(const PinnedPaths& pins, const std::string& path) {
  const PathPin* pin = pins.find(path);
  struct stat status {};
  // Asks the held descriptor, not the name, so the answer concerns the pinned object even if the
  // name has since passed to another one.
  return pin != nullptr && ::fstat(pin->fd(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string leaf_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::expected<PathPin, std::string> pin_path_handle(const std::string& path, FileAccessTier tier,
                                                    const PathPin* parent) {
  int fd = -1;
  if (path == "/") {
    fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (parent != nullptr) {
    fd = ::openat(parent->fd(), leaf_name_of(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(fmt::format(fmt::runtime(kCannotPin), path, system_error_text(errno)));
  Descriptor held(fd);

  struct stat status {};
  if (::fstat(held.get(), &status) != 0) return std::unexpected(system_error_text(errno));
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so links have to be refused
  // here. Folders skip the link count test because their count can exceed one without any alias.
  if (S_ISLNK(status.st_mode) || (!S_ISDIR(status.st_mode) && status.st_nlink != 1)) {
    return std::unexpected(fmt::format(fmt::runtime(kReparseOrHardlink), path));
  }

  // The kernel reports where the held object really stands, with links in parent components
  // resolved. If /a/l points to /b, then /a/l/f reads back as /b/f and is refused below.
  const std::string link = "/proc/self/fd/" + std::to_string(held.get());
  std::string real(4096 + 1, '\0');
  const ssize_t length = ::readlink(link.c_str(), real.data(), real.size());
  if (length < 0) return std::unexpected(system_error_text(errno));
  // readlink cuts a long result silently, so a completely filled buffer counts as a mismatch.
  if (static_cast<std::size_t>(length) >= real.size() || real.compare(0, length, path) != 0 ||
      static_cast<std::size_t>(length) != path.size()) {
    return std::unexpected(fmt::format(fmt::runtime(kPathAlias), path));
  }
  return PathPin(held.release(), tier, static_cast<unsigned long>(status.st_dev),
                 static_cast<unsigned long>(status.st_ino));
}

std::expected<std::string, std::string> normalize_policy_path(std::string_view path) {
  auto valid = validate_policy_path(path);
  if (!valid) return valid;
  // The validation refuses relative paths and "." / ".." already; kept as
  // its own gate so that a looser validation can never let traversal through.
  if (valid->empty() || valid->front() != '/' || valid->find("/./") != std::string::npos ||
      valid->find("/../") != std::string::npos || valid->ends_with("/.") || valid->ends_with("/..")) {
    return std::unexpected(std::string(kTraversalRequired));
  }
  return valid;
}

bool PathComponentLess::operator()(const std::string& a, const std::string& b) const {
  // "/" sorts below every other byte, so comparing with it mapped to 0
  // orders component by component. Paths share long prefixes: the equal run
  // is skipped eight bytes at a time, and only a differing byte is mapped.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    while (i + 8 <= n) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) break;
      i += 8;
    }
    // The eight-byte skip can end exactly at n, where no common byte is left to compare.
    if (i == n) break;
    if (a[i] == b[i]) continue;
    // Wider than a byte, so that 0xFF does not wrap onto "/".
    const unsigned x = a[i] == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(a[i])) + 1u;
    const unsigned y = b[i] == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(b[i])) + 1u;
    // "/a/b" and "/a-b" first differ at index 2: "/" maps to 0 and "-" (0x2D) to 46, so "/a/b"
    // comes first. Plain byte order would put "/a-b" first.
    return x < y;
  }
  return a.size() < b.size();
}

PathPin& PathPin::operator=(PathPin&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    tier_ = other.tier_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

PathPin::~PathPin() {
  if (fd_ >= 0) ::close(fd_);
}

const PathPin* PinnedPaths::find(const std::string& path) const {
  auto found = pins_.find(path);
  return found == pins_.end() ? nullptr : &found->second;
}

std::vector<std::string> PinnedPaths::paths() const {
  std::vector<std::string> out;
  out.reserve(pins_.size());
  for (const auto& [path, pin] : pins_) out.push_back(path);
  return out;
}

void PinnedPaths::insert(std::string path, PathPin pin) { pins_.insert_or_assign(std::move(path), std::move(pin)); }

std::optional<PathPin> PinnedPaths::take(const std::string& path) {
  auto found = pins_.find(path);
  if (found == pins_.end()) return std::nullopt;
  PathPin pin = std::move(found->second);
  // The moved-from pin holds -1, so erasing the entry leaves the caller's descriptor open.
  pins_.erase(found);
  return pin;
}

void PinnedPaths::erase_below(const std::string& path) {
  // The added slash keeps "/ab" out when "/a" is given. "/" already ends in one, and the size test
  // below then spares the pin of "/" itself.
  const std::string prefix = path == "/" ? path : path + "/";
  std::erase_if(pins_, [&](const auto& entry) { return entry.first.size() > prefix.size() && entry.first.starts_with(prefix); });
}

std::expected<PinnedPaths, std::string> pin_existing_path(const std::vector<PinRequest>& requests) {
  std::map<std::string, FileAccessTier, PathComponentLess> wanted;
  auto want = [&](const std::string& path, FileAccessTier tier) {
    auto [it, inserted] = wanted.emplace(path, tier);
    // A path wanted twice keeps the stronger tier, whatever the order: requesting /a for more than
    // Read and also /a/b leaves /a at its own tier, although /a/b asks for it with Read.
    if (!inserted && !tier_at_least(it->second, tier)) it->second = tier;
  };
  for (const PinRequest& request : requests) {
    auto path = normalize_policy_path(request.path);
    if (!path) return std::unexpected(std::move(path.error()));
    want(*path, request.tier);
    for (std::string ancestor = *path; ancestor != "/";) {
      ancestor = parent_path_of(ancestor);
      want(ancestor, FileAccessTier::Read);
    }
  }

  PinnedPaths pins;
  // Parents come before their children: below a missing folder nothing is
  // looked for.
  std::unordered_set<std::string> missing;
  for (const auto& [path, tier] : wanted) {
    // With /a/b absent, /a/b/c is marked missing without an lstat, and the mark carries on to its
    // own children.
    if (path != "/" && missing.contains(parent_path_of(path))) {
      missing.insert(path);
      continue;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      // Absence alone is skipped; another error, such as a file standing where a folder is needed,
      // fails the whole call.
      if (errno == ENOENT) {
        missing.insert(path);
        continue;
      }
      return std::unexpected(fmt::format(fmt::runtime(kPathUnavailable), path, system_error_text(errno)));
    }
    // The parent is pinned by now: had it been missing, this path was skipped above, and had
    // pinning it failed, the call had ended.
    auto pin = pin_path_handle(path, tier, path == "/" ? nullptr : pins.find(parent_path_of(path)));
    if (!pin) return std::unexpected(std::move(pin.error()));
    pins.insert(path, std::move(*pin));
  }
  return pins;
}

}  // namespace morvane::file_access
