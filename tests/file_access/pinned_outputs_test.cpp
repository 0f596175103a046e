/*
 * Exercises the calls that create, overwrite, rename and delete files through a set of pins, on a
 * real folder tree supplied by the fixture. A test first takes its pins with pin_existing_path,
 * then hands the same PinnedPaths to the operation under test, which adds, moves or drops entries
 * in it. Outcomes are read back both from the pin set and from the disk. Several tests change the
 * tree after pinning and before the call, so that order is part of what they prove.
 */
#include "file_access/pinned_outputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "file_access/file_access_fs_fixture.hpp"

namespace morvane::file_access::testing {
namespace {

namespace fs = std::filesystem;

class PinnedOutputTest : public FileAccessFsTest {
 protected:
  // Uses EXPECT because a gtest ASSERT returns void and cannot stand in a function with a result.
  // After a failed pin the test goes on with an empty set, so later expectations may fail as a
  // consequence of this one.
  PinnedPaths pin(const std::string& path, FileAccessTier tier = FileAccessTier::Read) {
    auto pins = pin_existing_path({{path, tier}});
    EXPECT_TRUE(pins.has_value()) << pins.error();
    return pins ? std::move(*pins) : PinnedPaths{};
  }

  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  static std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST_F(PinnedOutputTest, CreatesMissingFoldersOneByOneAndPinsThem) {
  const std::string out = make_folder("Out");
  PinnedPaths pins = pin(out);
  // Neither Out/a nor Out/a/b exists yet. One call has to make both, and each gets a pin of its
  // own.
  ASSERT_TRUE(create_pinned_folder(pins, at("Out/a/b")).has_value());
  EXPECT_TRUE(fs::is_directory(at("Out/a/b")));
  EXPECT_TRUE(pins.contains(at("Out/a")));
  EXPECT_TRUE(pins.contains(at("Out/a/b")));
  // Already pinned: nothing to do.
  EXPECT_TRUE(create_pinned_folder(pins, at("Out/a")).has_value());

  // The file and the link appear after the pins were taken, so the call first meets them on disk.
  // The link leads to root_, which means that following it would leave a folder at root_/b; the
  // last check looks for exactly that.
  make_file("Out/file", "x");
  fs::create_directory_symlink(root_, at("Out/link"));
  EXPECT_EQ(create_pinned_folder(pins, at("Out/file/b")).error(), kParentNotDirectory);
  EXPECT_EQ(create_pinned_folder(pins, at("Out/link/b")).error(), kParentNotDirectory);
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(PinnedOutputTest, WritesNewFilesAndOverwritesOnlyPinnedOnes) {
  const std::string folder = make_folder("W");
  PinnedPaths pins = pin(folder);
  // W/sub does not exist yet, and this is the one write here that passes true, false; the missing
  // folder is created along with the file. The overwriting calls below pass false, true instead.
  ASSERT_TRUE(write_new_file_pinned(pins, at("W/sub/new.txt"), "hello", true, false).has_value());
  EXPECT_EQ(text_of(at("W/sub/new.txt")), "hello");
  EXPECT_TRUE(pins.contains(at("W/sub/new.txt")));

  // A second new write of the same name fails: creation is exclusive.
  EXPECT_FALSE(write_new_file_pinned(pins, at("W/sub/new.txt"), "again", false, false).has_value());
  // An overwrite replaces the file whole, keeping its mode, and the pin
  // follows the new file.
  ::chmod(at("W/sub/new.txt").c_str(), 0640);
  // Copied before the overwrite, because afterwards the pin under this path describes the new file
  // and the old number could no longer be read from it.
  const unsigned long inode = pins.find(at("W/sub/new.txt"))->inode();
  ASSERT_TRUE(write_new_file_pinned(pins, at("W/sub/new.txt"), "hi", false, true).has_value());
  EXPECT_EQ(text_of(at("W/sub/new.txt")), "hi");
  struct stat status {};
  ASSERT_EQ(::stat(at("W/sub/new.txt").c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits for the comparison
  // with 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // A different inode shows that a new file took over the name, instead of the old one being
  // rewritten.
  EXPECT_NE(status.st_ino, inode);
  EXPECT_EQ(pins.find(at("W/sub/new.txt"))->inode(), status.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(at("W/sub")), fs::directory_iterator()), 1) << "no temporary left";

  // An existing file that was never pinned is not overwritten.
  const std::string other = make_file("W/other.txt", "keep");
  // Only W was pinned when other.txt was made, so permission to overwrite is not enough: the file
  // itself has to be in the pin set.
  EXPECT_FALSE(write_new_file_pinned(pins, other, "lost", false, true).has_value());
  EXPECT_EQ(text_of(other), "keep");
}

// Counterpart to the overwrite above, where the inode changes. A replacement file would belong to
// the calling user, so keeping a foreign owner means writing into the existing inode; both the
// inode and the owner must stay as they were.
TEST_F(PinnedOutputTest, AFileOfAnotherOwnerIsRewrittenInPlace) {
  const std::string folder = make_folder("O");
  const std::string file = make_file("O/theirs.txt", "old text");
  if (::chown(file.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing a file's owner needs root";
  PinnedPaths pins = pin(file, FileAccessTier::Write);
  const unsigned long inode = pins.find(file)->inode();
  // The new text has 3 bytes and the old one 8, so the comparison below also fails if the old tail
  // is not cut off.
  ASSERT_TRUE(write_new_file_pinned(pins, file, "new", false, true).has_value());
  EXPECT_EQ(text_of(file), "new");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_ino, inode);
  EXPECT_EQ(status.st_uid, 65534u);
}

TEST_F(PinnedOutputTest, NewOutputFolderNeedsPinnedParent) {
  const std::string folder = make_folder("A");
  PinnedPaths pins = pin(folder);
  // The parent A/x is neither on disk nor pinned, and it is not created on the way, unlike the
  // missing levels in create_pinned_folder.
  EXPECT_EQ(pin_new_output_folder(pins, at("A/x/y")).error(), kOutputParentUnpinned);
  ASSERT_TRUE(pin_new_output_folder(pins, at("A/x")).has_value());
  // The parent was pinned for Read only, yet the folder made by this call is held at Delete.
  EXPECT_EQ(pins.find(at("A/x"))->tier(), FileAccessTier::Delete);
  // The same call a second time fails because the folder now exists; it does not hand back the pin
  // already held.
  EXPECT_FALSE(pin_new_output_folder(pins, at("A/x")).has_value());
  // f.bin does not exist before this call and holds "data" after it: the call writes the given
  // bytes below the newly pinned folder.
  ASSERT_TRUE(cleanup_partial_output(pins, at("A/x/f.bin"), "data").has_value());
  EXPECT_EQ(text_of(at("A/x/f.bin")), "data");
}

TEST_F(PinnedOutputTest, DeleteDropsThePinEvenWhenItFails) {
  const std::string folder = make_folder("D");
  make_file("D/inside.txt");
  PinnedPaths pins = pin(folder, FileAccessTier::Delete);
  // The pin is consumed by the attempt, whatever its result. A caller who wants to try again has
  // to pin the path anew, otherwise the second call ends with kRemovalNeedsPin, although the
  // folder is still there.
  EXPECT_FALSE(delete_pinned_path(pins, folder).has_value());  // not empty
  EXPECT_FALSE(pins.contains(folder));
  EXPECT_EQ(delete_pinned_path(pins, folder).error(), kRemovalNeedsPin);
  EXPECT_TRUE(fs::exists(folder));

  const std::string file = at("D/inside.txt");
  // A fresh set is taken, since pins holds no entry for this file: it was made for the folder
  // alone.
  PinnedPaths file_pins = pin(file, FileAccessTier::Delete);
  ASSERT_TRUE(delete_pinned_path(file_pins, file).has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PinnedOutputTest, DeleteRefusesANameThatNoLongerHoldsThePinnedFile) {
  const std::string file = make_file("D/a.txt", "pinned");
  PinnedPaths pins = pin(file, FileAccessTier::Delete);
  // After these two steps the pin still stands for the file now called moved.txt, while its old
  // name belongs to another file. Deleting by name alone would remove the newcomer, so the call
  // has to compare the two and refuse; both files survive.
  fs::rename(file, at("D/moved.txt"));
  make_file("D/a.txt", "newcomer");
  EXPECT_FALSE(delete_pinned_path(pins, file).has_value());
  EXPECT_EQ(text_of(file), "newcomer");
  EXPECT_TRUE(fs::exists(at("D/moved.txt")));
}

TEST_F(PinnedOutputTest, RenameForgetsChildPinsAndKeepsTheSourceKey) {
  const std::string source = make_folder("R/old");
  make_file("R/old/a.txt");
  // The child is pinned along with its folder so that the rename has a child entry to forget: its
  // path no longer exists once the folder has moved.
  auto pins = pin_existing_path({{at("R/old/a.txt"), FileAccessTier::Read}, {source, FileAccessTier::Delete}});
  ASSERT_TRUE(pins.has_value()) << pins.error();
  ASSERT_TRUE(rename_pinned_path(*pins, source, at("R/new")).has_value());
  EXPECT_FALSE(pins->contains(at("R/old/a.txt")));
  // The entry stays under the old path although the folder is now at R/new, so callers keep
  // looking it up by the source name.
  EXPECT_TRUE(pins->contains(source));
  EXPECT_TRUE(fs::exists(at("R/new/a.txt")));

  make_folder("R/taken");
  const std::string second = make_folder("R/second");
  PinnedPaths more = pin(second, FileAccessTier::Delete);
  // The destination is an empty folder, which a plain POSIX rename would silently replace. The
  // call must refuse it.
  EXPECT_EQ(rename_pinned_path(more, second, at("R/taken")).error(), kMoveDestinationExists);
  PinnedPaths none = pin(at("R"));
  EXPECT_EQ(rename_pinned_path(none, at("R/missing"), at("R/x")).error(), kMoveNeedsPinnedSource);
}

// A component swapped for a link after the pins were taken is never
// followed: the write fails and the link's target stays untouched.
TEST_F(PinnedOutputTest, ComponentSwappedForALinkIsNeverFollowed) {
  const std::string outside = make_folder("outside");
  const std::string granted = make_folder("granted/sub");
  // x.txt does not exist, so pinning stops at granted/sub. That folder is the pinned component
  // which the next two steps swap for a link.
  PinnedPaths pins = pin(at("granted/sub/x.txt"), FileAccessTier::Write);
  ASSERT_TRUE(pins.contains(granted));
  fs::rename(granted, at("granted/sub-old"));
  fs::create_directory_symlink(outside, granted);

  EXPECT_FALSE(write_new_file_pinned(pins, at("granted/sub/x.txt"), "data", false, false).has_value());
  EXPECT_FALSE(create_pinned_folder(pins, at("granted/sub/deeper")).has_value());
  EXPECT_TRUE(fs::is_empty(outside));
  // The folder that was really pinned stays empty too: the calls fail outright and do not write
  // into it under its new name.
  EXPECT_TRUE(fs::is_empty(at("granted/sub-old")));
}

}  // namespace
}  // namespace morvane::file_access::testing
