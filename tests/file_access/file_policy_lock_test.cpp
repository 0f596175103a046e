/*
 * Checks the shared and exclusive modes of the file policy lock by running the blocked side on
 * another thread. A short wait that times out shows that a caller is blocked, and a wait of up to
 * ten seconds shows that it gets in after a release or a poisoning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "file_access/file_policy_lock.hpp"

namespace morvane::file_access {
namespace {

using namespace std::chrono_literals;

TEST(FilePolicyLock, WriterWaitsForReadersWhileNewReadersStillEnter) {
  FilePolicyLock lock;
  auto first = lock.read();
  ASSERT_TRUE(first.has_value());

  std::atomic<bool> written{false};
  // The guard dies when the lambda returns, so the future carries just the outcome and the lock is
  // free again afterwards.
  auto writer = std::async(std::launch::async, [&] {
    auto guard = lock.write();
    written = guard.has_value();
    return guard.has_value();
  });
  // The writer cannot get in while a reader holds the lock...
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  // ...but another reader can.
  auto second = std::async(std::launch::async, [&] { return lock.read().has_value(); });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  // The writer was already waiting when the second reader got in, so a waiting writer does not
  // hold up new readers.
  EXPECT_FALSE(written);

  { auto released = std::move(*first); }
  // The block above moved the guard into a local that died at its closing brace, and that released
  // the last read hold.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST(FilePolicyLock, ReaderWaitsForWriterAndGuardsMove) {
  FilePolicyLock lock;
  std::optional<FilePolicyWriteGuard> moved;
  {
    auto writer = lock.write();
    ASSERT_TRUE(writer.has_value());
    moved.emplace(std::move(*writer));
  }
  // The moved-from guard released nothing.
  auto reader = std::async(std::launch::async, [&] { return lock.read().has_value(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  // Dropping the guard that was moved out of the block is what ends the write lock and lets the
  // reader in.
  moved.reset();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reader.get());

  // Several read guards on one thread at once.
  auto a = lock.read();
  auto b = lock.read();
  EXPECT_TRUE(a && b);
}

TEST(FilePolicyLock, PoisonedLockRefusesBothModesAndWakesWaiters) {
  FilePolicyLock lock;
  auto held = lock.read();
  ASSERT_TRUE(held.has_value());
  // Returns the whole result, not a flag, so that the error text can be checked.
  auto writer = std::async(std::launch::async, [&] { return lock.write(); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  // The read guard is still held here, so the writer can wake only because of the poisoning.
  lock.poison();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto woken = writer.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error(), "File policy lock poisoned.");
  EXPECT_EQ(lock.read().error(), "File policy lock poisoned.");
  EXPECT_EQ(lock.write().error(), "File policy lock poisoned.");
}

TEST(FilePolicyLock, ProcessLockIsOneLock) {
  auto read = file_policy_read_lock();
  ASSERT_TRUE(read.has_value());
  auto writer = std::async(std::launch::async, [] { return file_policy_write_lock().has_value(); });
  // If the two free functions used separate locks, the writer would finish at once instead of
  // timing out.
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  { auto released = std::move(*read); }
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

}  // namespace
}  // namespace morvane::file_access
