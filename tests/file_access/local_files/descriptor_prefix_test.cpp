/*
 * Checks reading the start of an open file up to a byte limit. Each case writes its bytes to an
 * unnamed temporary file, rewinds it and compares what comes back, which ends at whichever comes
 * first, the limit or the end of the file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file_access/local_files/descriptor_chunks.hpp"
#include "utils/scoped_fd.hpp"

namespace morvane::file_access {
namespace {

// An unnamed temporary file holding `bytes`, positioned at its start.
ScopedFd file_with(const std::string& bytes) {
  ScopedFd fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the offset at the end, where a read would find nothing.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

TEST(DescriptorPrefixTest, StopsAtTheEndOrTheLimit) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string read;
  };
  // Long enough to try a limit equal to the size, 70000, and one inside it, 65537; both must
  // return exactly that many bytes.
  const std::string long_text(70000, 'x');
  const Case cases[] = {
      {"", 10, ""},
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      {long_text, 70000, long_text},
      {long_text, 65537, long_text.substr(0, 65537)},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    ScopedFd fd = file_with(c.bytes);
    auto read = read_descriptor_prefix(fd.get(), c.limit);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.read) << c.bytes.size() << " bytes, limit " << c.limit;
  }
  // -1 is never an open descriptor, so the read fails and the system's own error text is passed
  // on.
  auto closed = read_descriptor_prefix(-1, 4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace morvane::file_access
