#pragma once

// The commits and pages a program adds to an SQLite write-ahead log between
// two looks, read from the frame headers: each frame is one page, and the
// last frame of a commit carries the database size. The log starts over
// (new salts) after a checkpoint; frames of the old round written after the
// last look are then not seen, so a look should come once per iteration.

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace morvane::bench {

class WalFrames {
 public:
  explicit WalFrames(std::filesystem::path wal) : wal_(std::move(wal)) {}

  // Commits and pages since the previous look.
  struct Added {
    std::uint64_t commits = 0;
    std::uint64_t pages = 0;
  };

  Added look() {
    std::ifstream in(wal_, std::ios::binary);
    unsigned char header[32];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
    const std::uint32_t page_size = be32(header + 8);
    const std::uint32_t salt1 = be32(header + 16), salt2 = be32(header + 20);
    if (salt1 != salt1_ || salt2 != salt2_) {
      salt1_ = salt1;
      salt2_ = salt2;
      next_ = 0;
      pending_ = 0;
    }
    Added added;
    for (;;) {
      unsigned char frame[24];
      in.seekg(static_cast<std::streamoff>(32 + next_ * (24 + static_cast<std::uint64_t>(page_size))));
      if (!in.read(reinterpret_cast<char*>(frame), sizeof frame)) break;
      // Frames left from an earlier round carry its salts.
      if (be32(frame + 8) != salt1 || be32(frame + 12) != salt2) break;
      ++next_;
      ++pending_;
      if (be32(frame + 4) == 0) continue;
      ++added.commits;
      added.pages += pending_;
      pending_ = 0;
    }
    return added;
  }

 private:
  static std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }

  std::filesystem::path wal_;
  std::uint32_t salt1_ = 0, salt2_ = 0;
  std::uint64_t next_ = 0;     // frames of this round already seen
  std::uint64_t pending_ = 0;  // frames seen whose commit has not come yet
};

}  // namespace morvane::bench
