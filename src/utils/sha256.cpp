/*
 * Computes SHA-256 digests with Nettle, either in one call or piece by piece through an object
 * that owns its hash state on the heap. A file is read in blocks through the piecewise form, so
 * its size does not affect the memory used.
 */
#include "utils/sha256.hpp"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "utils/hex.hpp"
#include "utils/scoped_fd.hpp"
#include "utils/system_error_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvane {

// Nettle rather than OpenSSL: a digest needs no library-wide set-up, where
// OpenSSL 3 loads its providers and their tables on the first one, about
// 2 MB in every process that hashes anything.
static_assert(SHA256_DIGEST_SIZE == std::tuple_size_v<Sha256Digest>);

struct Sha256::Context {
  sha256_ctx state{};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { sha256_init(&context_->state); }

// These are defaulted here, after Context is defined, because destroying the owned state needs the
// complete type.
Sha256::~Sha256() = default;
// A moved-from object has no state left, so it must not be updated, forked or finished unless
// another hash is assigned to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  sha256_update(&context_->state, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// Copies the running state, so a common prefix can be hashed once and continued in several ways.
Sha256 Sha256::fork() const {
  Sha256 copy;
  copy.context_->state = context_->state;
  return copy;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  // Nettle resets the state after writing the digest, so later updates begin a new message.
  sha256_digest(&context_->state, digest.size(), digest.data());
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  sha256_ctx state{};
  sha256_init(&state);
  sha256_update(&state, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  Sha256Digest digest{};
  sha256_digest(&state, digest.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Differing lengths return at once; only the contents are compared in constant time. Empty views
  // skip the call, since their data pointers may be null.
  return a.size() == b.size() && (a.empty() || memeql_sec(a.data(), b.data(), a.size()) != 0);
}

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(system_error_text(errno));
  Sha256 hash;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is repeated and does not count as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error_text(errno));
    if (got == 0) break;
    hash.update(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  return lower_hex(hash.finish());
}

}  // namespace morvane
