#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace morvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether two texts (digests, tokens) are equal, in a time that does not
// depend on where they first differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// The digest of a file's content, read in 8192-byte pieces so that it is
// never held whole; the system's text when it cannot be opened or read.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// For input that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // A hash that goes on from what this one has read so far.
  Sha256 fork() const;
  // Ends this hash; update must not be called afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace morvane
