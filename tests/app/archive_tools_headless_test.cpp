/*
 * Drives the archive tools from end to end: a scripted model server asks for tool calls, the
 * running application carries them out on real files, and the tests read both the answers sent
 * back to the model and the files on disk. Replies are queued before the message that starts a
 * run, since the server hands them out as the application asks. Writes pause the run until they
 * are approved. Archives are built byte by byte or with the system's tools, so that damaged,
 * oversized and hostile-looking ones can be tried. Two tests also watch the peak memory of the
 * application's process, and the last one kills it during an extraction.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "chat_program.hpp"
#include "documents/archives/archive_fixtures.hpp"
#include "documents/archives/method_fixtures.hpp"

namespace morvane::app::testing {
namespace {

using namespace morvane::documents::testing;
namespace fs = std::filesystem;

const json kArchiveRunConfig = {{"streamingEnabled", false}};

// A conversation whose agent calls archive tools in the application's own
// files folder, which every run may read and write.
class ArchiveToolsHeadless : public ::testing::Test {
 protected:
  // The program is started on the temporary home, which therefore has to be declared, and so
  // constructed, before it.
  ArchiveToolsHeadless() : program_(home_) {}

  void SetUp() override {
    files_ = home_.path() / "com.morvane.desktop" / "files";
    conversation_ = program_.new_conversation();
    program_.save_endpoint(server_);
  }
  void TearDown() override { program_.stop(); }

  std::string at(const std::string& name) const { return (files_ / name).string(); }

  // Runs one turn that makes the calls in order, then answers; the text the
  // model got back for each call.
  std::vector<std::string> run_calls(const std::vector<std::pair<std::string, json>>& calls) {
    // The server counts requests over its whole life, so a test that calls this several times
    // needs the count from before this run.
    const std::size_t before = server_.request_count();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      server_.enqueue(tool_call_reply(calls[i].first, calls[i].second, call_id(i)));
    }
    // The queue holds one reply for each call and then the closing answer. Three calls thus make
    // four requests, because each tool result goes back to the model in a request of its own.
    server_.enqueue(answer_reply("Done"));
    // Taken before the message is sent, so that no progress event of this run falls before the
    // mark.
    std::size_t mark = program_.mark();
    program_.value("send_message", {{"conversationId", conversation_}, {"content", "Work on archives"},
                                    {"runConfig", kArchiveRunConfig}});
    // Every write waits for the user, who approves it.
    for (std::size_t step = 0; step <= calls.size(); ++step) {
      const json progress =
          program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
      // Moved on before the approval, so that the next wait does not find the same "waiting" event
      // again. Each call can pause the run at most once here, which is why the loop allows one
      // step for each call and one for the end.
      mark = program_.mark();
      if (progress["status"] != "waiting") {
        EXPECT_EQ(progress["status"], "completed") << progress;
        break;
      }
      program_.value("approve_pending_write", {{"conversationId", conversation_}});
    }
    EXPECT_EQ(server_.request_count(), before + calls.size() + 1);
    // The last request carries the outputs of all the calls of this run, so reading that one body
    // is enough.
    return call_outputs(server_.requests().back().body, calls.size());
  }

  // Ids go on counting through the test. If the first run makes three calls, they are call_1 to
  // call_3, and the next run begins at call_4.
  std::string call_id(std::size_t i) const { return "call_" + std::to_string(next_call_ + i); }

  // Reading the outputs is what moves next_call_ on. It must happen once for each run, after the
  // ids of that run were handed out.
  std::vector<std::string> call_outputs(const std::string& body, std::size_t count) {
    std::vector<std::string> outputs = function_call_outputs(body, next_call_, count);
    next_call_ += count;
    return outputs;
  }

  TempFolder home_;
  FakeProviderServer server_;
  ChatProgram program_;
  fs::path files_;
  std::string conversation_;
  std::size_t next_call_ = 1;
};

TEST_F(ArchiveToolsHeadless, ListingPagesThroughAnArchive) {
  std::vector<ZipItem> items;
  // With 250 entries, a listing without a limit ends at offset 100, and one from offset 200 holds
  // the last 50 and has no next offset.
  for (int i = 0; i < 250; ++i) items.push_back(stored("e" + std::to_string(i) + ".txt", "x"));
  write_file(files_ / "big.zip", zip_of(items));
  const auto outputs = run_calls({
      {"internal.archives.list", {{"path", at("big.zip")}}},
      {"internal.archives.list", {{"path", at("big.zip")}, {"offset", 200}}},
      {"internal.archives.list", {{"path", at("big.zip")}, {"limit", 0}}},
  });
  ASSERT_NE(outputs[0].find(R"("entries":[{"kind":"file","path":"e0.txt","size":1},)"), std::string::npos)
      << outputs[0].substr(0, 400);
  // The matched text spans several fields, so it depends on the keys being written in alphabetical
  // order.
  EXPECT_NE(outputs[0].find(R"("nextOffset":100,"path":")" + at("big.zip") + R"(","totalEntries":250})"),
            std::string::npos);
  EXPECT_NE(outputs[0].find(R"("summary":"Archive operation completed.")"), std::string::npos) << outputs[0].substr(0, 400);
  EXPECT_NE(outputs[0].find(R"("toolEffect":"read_only")"), std::string::npos);
  EXPECT_NE(outputs[1].find(R"("nextOffset":null)"), std::string::npos);
  EXPECT_NE(outputs[1].find(R"({"kind":"file","path":"e249.txt","size":1}])"), std::string::npos);
  std::size_t records = 0;
  // Each record has one "kind" key, so counting the keys counts the records. Inside this loop `at`
  // is a position and hides the fixture's function of that name.
  for (std::size_t at = 0; (at = outputs[1].find(R"("kind":)", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 50u);
  EXPECT_NE(outputs[2].find("limit must be between 1 and 200."), std::string::npos) << outputs[2];
}

TEST_F(ArchiveToolsHeadless, RefusedExtractionsLeaveNothingAtTheDestination) {
  ZipItem link = stored("link", "target");
  // The file type bits 0120000 say symbolic link; 0777 are its permissions.
  link.unix_mode = 0120777;
  ZipItem bad_crc = stored("ok.txt", "payload");
  // Flipping one bit is enough to make the recorded checksum differ from that of the content.
  bad_crc.crc ^= 1;
  ZipItem encrypted = stored("secret.txt", "payload");
  // Bit 0 of a ZIP entry's flags marks it as encrypted. The data itself stays plain, so the
  // refusal has to come from the flag.
  encrypted.flags = 1;
  // A good entry comes before the bad one, here and in the link and checksum archives, so a tool
  // that wrote entries as it met them would leave a file behind.
  write_file(files_ / "evil.zip", zip_of({stored("fine.txt", "ok"), stored("../evil.txt", "x")}));
  write_file(files_ / "case.zip", zip_of({stored("Readme.md", "a"), stored("README.md", "b")}));
  write_file(files_ / "nul.zip", zip_of({stored("nul.txt", "x")}));
  write_file(files_ / "link.zip", zip_of({stored("a.txt", "a"), link}));
  write_file(files_ / "crc.zip", zip_of({stored("first.txt", "1"), bad_crc}));
  write_file(files_ / "encrypted.zip", zip_of({encrypted}));
  // A NUL inside a name, in a ZIP name, a TAR name field and a GNU long name.
  const std::string nul_name("a\0b.txt", 7);
  write_file(files_ / "nul-name.zip", zip_of({stored(nul_name, "x")}));
  write_file(files_ / "nul-name.tar", tar_of({{nul_name, false, "x"}}));
  // 120 letters and the seven bytes make a name of 127, more than the 100 bytes a TAR name field
  // can hold.
  write_file(files_ / "nul-long.tar", tar_of({{std::string(120, 'l') + nul_name, false, "x"}}));
  write_file(files_ / "short.txt", "x");
  // The pax option makes tar write a global header record in front of the file, an entry type that
  // is neither a file nor a folder.
  ASSERT_EQ(run("cd '" + files_.string() + "' && tar --format=pax --pax-option=comment=x -cf global.tar short.txt"), 0);
  // The raw strings hold two backslashes: the refusal spells the NUL as an escape, and that
  // backslash is escaped once more in the JSON output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"evil.zip", "Unsafe archive path: ../evil.txt"},
      {"case.zip", "Archive has duplicate or case-colliding paths."},
      {"nul.zip", "Archive contains reserved Windows path component 'nul.txt'."},
      {"link.zip", "Archive links and special files are unsupported."},
      {"global.tar", "Archive links and special files are unsupported."},
      {"crc.zip", "Invalid or unreadable archive data: "},
      {"encrypted.zip", "Cannot read ZIP entry (encrypted archives are unsupported): "},
      {"nul-name.zip", R"(Unsafe archive path: a\\u0000b.txt)"},
      {"nul-name.tar", R"(Unsafe archive path: a\\u0000b.txt)"},
      {"nul-long.tar", std::string(R"(Unsafe archive path: )") + std::string(120, 'l') + R"(a\\u0000b.txt)"},
  };
  // One refusal per run: a run ends after a few failed calls in a row.
  for (const auto& [archive, refusal] : cases) {
    const auto outputs = run_calls(
        {{"internal.archives.extract", {{"path", at(archive)}, {"destinationPath", at(archive + ".out")}}}});
    EXPECT_NE(outputs[0].find(refusal), std::string::npos) << archive << ": " << outputs[0];
    // symlink_status does not follow links, so even a dangling link at the destination would count
    // as something left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(files_ / (archive + ".out")))) << archive;
  }
  // From inside "evil.zip.out" the name "../evil.txt" leads here, one folder up.
  EXPECT_FALSE(fs::exists(files_ / "evil.txt"));
}

TEST_F(ArchiveToolsHeadless, EveryMethodAndTwoGzipMembersExtractToTheSourceBytes) {
  const std::string content = sample_bytes(200'000);
  const auto zips = method_zips(files_, content);
  const std::string tar = tar_of({{"a.txt", false, content}, {"b.txt", false, "bee"}});
  // The cut at 70,000 bytes falls within a.txt, which is 200,000 bytes long. A reader that stopped
  // after the first gzip member would lose the rest of a.txt and the whole of b.txt.
  write_file(files_ / "first", tar.substr(0, 70'000));
  write_file(files_ / "second", tar.substr(70'000));
  ASSERT_EQ(run("cd '" + files_.string() + "' && gzip -c first > two.tar.gz && gzip -c second >> two.tar.gz"), 0);
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& [method, path] : zips) {
    calls.push_back({"internal.archives.extract", {{"path", path.string()}, {"destinationPath", at(method + ".d")}}});
  }
  calls.push_back({"internal.archives.extract", {{"path", at("two.tar.gz")}, {"destinationPath", at("two.d")}}});
  const auto outputs = run_calls(calls);
  for (const auto& [method, _] : zips) {
    // Compared inside EXPECT_TRUE, so that a failure does not print 200,000 bytes twice.
    EXPECT_TRUE(read_file(files_ / (method + ".d") / "data.bin") == content) << method;
  }
  EXPECT_TRUE(read_file(files_ / "two.d" / "a.txt") == content) << outputs.back();
  EXPECT_EQ(read_file(files_ / "two.d" / "b.txt"), "bee");
}

TEST_F(ArchiveToolsHeadless, EntryAndByteLimits) {
  // The "./" entry and 4,095 files make 4,096 entries, which pass; one file more is refused. The
  // listing then reports 4,095, because "./" names the root itself and is not listed.
  std::vector<TarItem> items{{"./", true, ""}};
  for (int i = 0; i < 4095; ++i) items.push_back({"f" + std::to_string(i), false, ""});
  write_file(files_ / "full.tar", tar_of(items));
  items.push_back({"f4095", false, ""});
  write_file(files_ / "over.tar", tar_of(items));
  // Each half is 32 MiB, so the archive expands to exactly 64 MiB, the 67,108,864 bytes expected
  // below.
  const std::string half(33'554'432, 'h');
  write_file(files_ / "exact.tar", tar_of({{"a", false, half}, {"b", false, half}}));
  {
    const int fd = ::open(at("huge.zip").c_str(), O_CREAT | O_WRONLY, 0600);
    // Sets the length to 128 MiB and one byte without writing any data. The length alone must
    // bring the refusal, as there is no archive inside.
    ASSERT_EQ(::ftruncate(fd, 134'217'729), 0);
    ::close(fd);
  }
  const auto outputs = run_calls({
      {"internal.archives.list", {{"path", at("over.tar")}}},
      {"internal.archives.list", {{"path", at("full.tar")}}},
      {"internal.archives.list", {{"path", at("huge.zip")}}},
      {"internal.archives.extract", {{"path", at("exact.tar")}, {"destinationPath", at("exact")}}},
  });
  EXPECT_NE(outputs[0].find("Archive exceeds the entry limit."), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[1].find(R"("totalEntries":4095)"), std::string::npos) << outputs[1].substr(0, 300);
  EXPECT_NE(outputs[2].find("Archive exceeds the byte limit."), std::string::npos) << outputs[2];
  EXPECT_NE(outputs[3].find(R"("expandedBytes":67108864)"), std::string::npos) << outputs[3];
  EXPECT_EQ(fs::file_size(files_ / "exact" / "b"), 33'554'432u);
}

TEST_F(ArchiveToolsHeadless, CreatedArchivesPassTheSystemTools) {
  fs::create_directories(files_ / "docs" / "img");
  // Written in a different order from the one expected in the archive: A.txt must still come
  // before b.txt, so the order cannot come from the order of creation.
  write_file(files_ / "docs" / "b.txt", "bravo");
  write_file(files_ / "docs" / "A.txt", "alpha");
  write_file(files_ / "docs" / "img" / "x.png", "png");
  write_file(files_ / "taken.zip", "already here");
  fs::create_directories(files_ / "linked");
  // A link inside a source folder must stop the whole creation, even though its target is an
  // ordinary file in the same files folder.
  fs::create_symlink(files_ / "docs" / "A.txt", files_ / "linked" / "alias.txt");
  const auto outputs = run_calls({
      {"internal.archives.create", {{"destinationPath", at("docs.tar.gz")}, {"sources", {at("docs")}}}},
      {"internal.archives.create", {{"destinationPath", at("docs.zip")}, {"sources", {at("docs")}}}},
      {"internal.archives.create", {{"destinationPath", at("taken.zip")}, {"sources", {at("docs")}}}},
      {"internal.archives.create", {{"destinationPath", at("linked.zip")}, {"sources", {at("linked")}}}},
  });
  // The five are the two folders, docs and docs/img, and the three files in them.
  EXPECT_NE(outputs[0].find(R"("entries":5)"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[0].find(R"("toolEffect":"write")"), std::string::npos) << outputs[0];
  // The explicit length keeps the zero bytes in the string. The header's time field is zero, so it
  // says nothing of when the archive was made.
  EXPECT_EQ(read_file(files_ / "docs.tar.gz").substr(0, 10),
            std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
  const std::string listing = command_output("cd '" + files_.string() + "' && tar -tvf docs.tar.gz");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = listing.substr(start, end - start);
    // Keeps the ten characters of type and permissions and the name, and drops the owner and size
    // between them. The searched text is 17 characters long, hence the offset. An entry with any
    // other time would not match it, and its line would come out wrong.
    lines.push_back(line.substr(0, 10) + " " + line.substr(line.find("1970-01-01 00:00 ") + 17));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"drwxr-xr-x docs", "-rw-r--r-- docs/A.txt", "-rw-r--r-- docs/b.txt",
                                             "drwxr-xr-x docs/img", "-rw-r--r-- docs/img/x.png"}))
      << listing;
  EXPECT_EQ(run("cd '" + files_.string() + "' && unzip -tq docs.zip >/dev/null"), 0);
  const std::string names = command_output("cd '" + files_.string() + "' && unzip -Z1 docs.zip");
  // Folders are entries of their own in the ZIP, told apart by their trailing slash, and each
  // comes before what it contains.
  EXPECT_EQ(names, "docs/\ndocs/A.txt\ndocs/b.txt\ndocs/img/\ndocs/img/x.png\n");
  EXPECT_NE(outputs[2].find("Archive destination already exists. Choose a new path."), std::string::npos)
      << outputs[2];
  // The refusal must leave the file that was there untouched, not replace it or empty it.
  EXPECT_EQ(read_file(files_ / "taken.zip"), "already here");
  EXPECT_NE(outputs[3].find("Reparse points and hardlink aliases are unavailable: '" + at("linked/alias.txt") + "'"),
            std::string::npos)
      << outputs[3];
  // The refused creation leaves no partial archive under the requested name.
  EXPECT_FALSE(fs::exists(files_ / "linked.zip"));
}

// A 4,000-file, 60 MiB folder is archived a file at a time, and a 2 GB
// file is refused by its length, both in bounded memory.
TEST_F(ArchiveToolsHeadless, LargeArchivesStayInBoundedMemory) {
  constexpr std::uint64_t kBound = 64 * 1024 * 1024;
  // 4,000 times 15,728 bytes is 62,912,000, just under 60 MiB before the number at the head of
  // each file is added.
  const std::string text = sample_bytes(15'728);
  for (int i = 0; i < 4000; ++i) {
    // A hundred files go to each folder: file 3999 lands in d39. The 40 folders, the 4,000 files
    // and "tree" itself give the 4,041 entries expected below.
    const fs::path folder = files_ / "tree" / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    // Every file differs, so that nothing could be shared between them.
    write_file(folder / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + text);
  }
  ASSERT_EQ(run("truncate -s 2G '" + at("huge.zip") + "'"), 0);
  // A peak never falls, so what the calls add can only be seen against a value taken just before
  // them.
  const std::uint64_t before = peak_rss(program_.child().pid());
  const auto outputs = run_calls({
      {"internal.archives.create", {{"destinationPath", at("tree.zip")}, {"sources", {at("tree")}}}},
      {"internal.archives.list", {{"path", at("huge.zip")}}},
      // A directory far longer than the end of the file read first.
      {"internal.archives.list", {{"path", at("tree.zip")}, {"offset", 4040}}},
  });
  const std::uint64_t after = peak_rss(program_.child().pid());
  // Offset 4040 leaves only the last of the 4,041 entries. Names are ordered as text, so d9 comes
  // after d39 and f999 is the last in it. Its size is the 15,728 bytes and the three digits "999".
  EXPECT_NE(outputs[2].find(R"([{"kind":"file","path":"tree/d9/f999.txt","size":15731}],"nextOffset":null)"),
            std::string::npos)
      << outputs[2];
  EXPECT_NE(outputs[2].find(R"("totalEntries":4041)"), std::string::npos) << outputs[2];
  EXPECT_NE(outputs[0].find(R"("entries":4041)"), std::string::npos) << outputs[0].substr(0, 400);
  EXPECT_NE(outputs[1].find("Archive exceeds the byte limit."), std::string::npos) << outputs[1];
  EXPECT_LT(after - before, kBound) << "peak " << after << " from " << before;
  EXPECT_EQ(run("cd '" + files_.string() + "' && unzip -tq tree.zip >/dev/null"), 0);
  // Unpacks one file from the end of the numbering with the system's tool and compares it whole,
  // digits included.
  EXPECT_EQ(command_output("cd '" + files_.string() + "' && unzip -p tree.zip tree/d39/f3999.txt"),
            "3999" + text);
}

// An XZ stream of `content` whose block header declares the LZMA2
// dictionary size byte `dictionary` (40: 4 GiB - 1), its header CRC mended.
std::string xz_declaring(const std::string& content, std::uint8_t dictionary) {
  std::string xz(lzma_stream_buffer_bound(content.size()), '\0');
  // The encoder writes from this position and leaves it at the end of the stream, so it must start
  // at zero; the buffer is then cut to it.
  std::size_t size = 0;
  lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                          content.size(), reinterpret_cast<std::uint8_t*>(xz.data()), &size, xz.size());
  xz.resize(size);
  // The stream header takes 12 bytes and the first block header follows. Its first byte holds its
  // size in units of four, less one: a value of 2 means (2 + 1) * 4 = 12 bytes.
  const std::size_t header = 12, header_size = (static_cast<std::uint8_t>(xz[header]) + 1) * 4;
  // The LZMA2 filter id and a property length of one come right before the dictionary byte, hence
  // the offset of 2 below.
  const std::size_t filter = xz.find("\x21\x01", header);
  EXPECT_LT(filter, header + header_size);
  xz[filter + 2] = static_cast<char>(dictionary);
  // The checksum covers the block header without its own last four bytes and is stored lowest byte
  // first. Left as it was, the header would be refused as damaged before its dictionary size
  // counted.
  const std::uint32_t crc = lzma_crc32(reinterpret_cast<const std::uint8_t*>(xz.data() + header), header_size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[header + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

// A dictionary declared far beyond the decoders' memory limit is refused
// before anything of that size is taken, for LZMA (whose raw decoder takes
// no limit) as for XZ.
TEST_F(ArchiveToolsHeadless, DecodersRefuseDictionariesOverTheirMemoryLimit) {
  // Half the decoders' 128 MiB limit and far below the declared 4 GiB, so taking memory for either
  // dictionary would show.
  constexpr std::uint64_t kBound = 64 * 1024 * 1024;
  // Version 9.20, five property bytes: lc/lp/pb, then a dictionary of 4 GiB - 1.
  const std::string lzma = std::string("\x09\x14\x05\x00\x5D\xFF\xFF\xFF\xFF", 9) + std::string(64, '\0');
  // Method 14 is LZMA in a ZIP. The 64 zero bytes only stand in the place of data, as the refusal
  // must come from the properties before them.
  write_file(files_ / "lzma-dict.zip", zip_of({{"data.bin", lzma, 14, 0, 1 << 20}}));
  const std::string content = sample_bytes(4096);
  // Method 95 is XZ. The checksum and size are those of the real content, so the declared
  // dictionary is the only thing to object to.
  write_file(files_ / "xz-dict.zip",
             zip_of({{"data.bin", xz_declaring(content, 40), 95, documents::detail::crc32_of(content), content.size()}}));
  const std::uint64_t before = peak_rss(program_.child().pid());
  for (const std::string archive : {"lzma-dict.zip", "xz-dict.zip"}) {
    const auto outputs = run_calls(
        {{"internal.archives.extract", {{"path", at(archive)}, {"destinationPath", at(archive + ".out")}}}});
    EXPECT_NE(outputs[0].find("data needs more than the decoder memory limit of 128 MiB"), std::string::npos)
        << archive << ": " << outputs[0];
    EXPECT_FALSE(fs::exists(files_ / (archive + ".out"))) << archive;
  }
  const std::uint64_t after = peak_rss(program_.child().pid());
  EXPECT_LT(after - before, kBound) << "peak " << after << " from " << before;
}

// A listing reads the names and sizes only: an entry whose body is damaged
// is listed, and refused when it is extracted.
TEST_F(ArchiveToolsHeadless, ListingLeavesBodiesToExtraction) {
  // Only the recorded checksum is wrong; the name and the size of seven bytes are intact, and
  // those are all a listing shows.
  ZipItem bad_crc = stored("b.txt", "payload");
  bad_crc.crc ^= 1;
  write_file(files_ / "crc.zip", zip_of({stored("a.txt", "alpha"), bad_crc}));
  const auto outputs = run_calls({
      {"internal.archives.list", {{"path", at("crc.zip")}}},
      {"internal.archives.extract", {{"path", at("crc.zip")}, {"destinationPath", at("crc")}}},
  });
  EXPECT_NE(outputs[0].find(R"({"kind":"file","path":"b.txt","size":7}])"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[1].find("Invalid or unreadable archive data: CRC-32 mismatch"), std::string::npos) << outputs[1];
  // a.txt is sound and comes first, yet it must not be left behind when b.txt fails.
  EXPECT_FALSE(fs::exists(files_ / "crc"));
}

TEST_F(ArchiveToolsHeadless, SwitchedOffArchivesRefuseTheCallAndLeaveTheCatalog) {
  write_file(files_ / "one.zip", zip_of({stored("a.txt", "a")}));
  // The reply is held back, which keeps the run open between its first request and its tool call.
  // The setting is switched off in that gap, so the call comes from a run that had been offered
  // the archives.
  server_.enqueue(tool_call_reply("internal.archives.list", {{"path", at("one.zip")}}, "call_1").held());
  server_.enqueue(answer_reply("Done"));
  const std::size_t mark = program_.mark();
  program_.value("send_message", {{"conversationId", conversation_}, {"content", "List it"}, {"runConfig", kArchiveRunConfig}});
  // Waits until the request is out. Switching off any earlier could change what the run offers the
  // model.
  ASSERT_TRUE(server_.wait_for_requests(1, kBound));
  // The whole settings object is read and sent back with one field changed, so the other document
  // tools keep their values.
  json tools = program_.value("get_settings")["documentTools"];
  tools["archivesEnabled"] = false;
  program_.value("save_document_tools", {{"input", {{"expectedRevision", 0}, {"documentTools", tools}}}});
  server_.release_held();
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
  const std::string group = "Archives: create, list, and extract ZIP, TAR, and TAR.GZ";
  EXPECT_NE(server_.requests()[0].body.find(group), std::string::npos) << "the first run was offered the archives";
  // The second request carries the refused call's output. Reading it moves next_call_ to 2, which
  // matches the "call_2" used for the search below.
  const auto outputs = call_outputs(server_.requests()[1].body, 1);
  EXPECT_NE(outputs[0].find("Archives capability is disabled. Enable it in Connections."), std::string::npos)
      << outputs[0];

  // The next run (of a new conversation: a conversation keeps its first
  // instructions) neither names the group nor finds the tools by search.
  conversation_ = program_.new_conversation();
  const json search = morvane::testing::function_call("call_2", "internal_capabilities_search", {{"query", "archive"}});
  server_.enqueue(ScriptedResponse::json(200, responses_object(std::nullopt, {search}).dump()));
  server_.enqueue(answer_reply("Nothing to do"));
  const std::size_t second = program_.mark();
  program_.value("send_message",
                 {{"conversationId", conversation_}, {"content", "Again"}, {"runConfig", kArchiveRunConfig}});
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", second).is_null());
  // The first run made requests 0 and 1, so index 2 opens the second run, and the last one carries
  // the search result.
  const std::string next = server_.requests()[2].body;
  EXPECT_EQ(next.find(group), std::string::npos);
  const auto found = call_outputs(server_.requests().back().body, 1);
  // The search must have answered something; otherwise the missing tool names in the next check
  // would prove nothing.
  EXPECT_FALSE(found[0].empty());
  EXPECT_EQ(found[0].find("internal.archives."), std::string::npos) << found[0];
}

// An extraction killed while its hidden folder exists leaves, after the
// restart, either nothing at the destination or all of it: never a part.
TEST(ArchiveExtractionKillTest, AKilledExtractionLeavesNothingOrEverything) {
  // Uses no fixture, because each round starts the program twice on the same home.
  TempFolder home;
  FakeProviderServer server;
  const fs::path files = home.path() / "com.morvane.desktop" / "files";
  std::vector<ZipItem> items;
  std::vector<std::pair<std::string, std::string>> contents;
  for (int i = 0; i < 120; ++i) {
    // The 120 files come to about 36 MB, which gives the extraction enough work to be caught
    // halfway. The number in front and the growing length make each content different.
    std::string content = std::to_string(i) + sample_bytes(300'000 + i);
    const std::string name = "part" + std::to_string(i / 10) + "/file" + std::to_string(i) + ".txt";
    ZipItem item = stored(name, content);
    // Only the data and the method are replaced, by deflate. The checksum and size that stored()
    // recorded still describe the plain content.
    item.data = documents::detail::deflate_raw(content, 6);
    item.method = 8;
    items.push_back(std::move(item));
    contents.emplace_back(name, std::move(content));
  }
  const std::string archive = zip_of(items);
  int killed = 0;
  int absent = 0;  // cut before the rename: the start-up removed the hidden folder
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path destination = files / ("out" + std::to_string(round));
    {
      // The block ends the life of the killed program's object before the next one starts on the
      // same home.
      ChatProgram program(home);
      program.value("start_application_services");
      // The key lives in the process's own credential store.
      program.save_endpoint(server, true, round);
      // Written once, after the first start, and used again by the later rounds; each round has a
      // destination of its own.
      if (round == 0) write_file(files / "many.zip", archive);
      const std::string conversation = program.new_conversation();
      server.enqueue(tool_call_reply("internal.archives.extract",
                                     {{"path", (files / "many.zip").string()}, {"destinationPath", destination.string()}},
                                     "call_cut_" + std::to_string(round)));
      const std::size_t mark = program.mark();
      program.value("send_message", {{"conversationId", conversation}, {"content", "Extract"}, {"runConfig", kArchiveRunConfig}});
      ASSERT_FALSE(program.wait_event("agent-progress", [](const json& p) { return p["status"] == "waiting"; }, mark)
                       .is_null());
      program.value("approve_pending_write", {{"conversationId", conversation}});
      // Killed as soon as the hidden folder shows.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool seen = false;
      // Polls without sleeping, since the hidden folder exists only for the short time until it is
      // renamed. The deadline ends the search if it never shows.
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(files)) {
          if (entry.path().filename().string().starts_with(".morvane-extract-")) seen = true;
        }
      }
      ASSERT_TRUE(seen) << "no hidden folder came";
      // SIGKILL cannot be caught, so the program gets no chance to tidy up. Its exit is awaited
      // before the restart.
      ASSERT_TRUE(program.child().signal(SIGKILL));
      program.child().wait_exit(kBound);
      ++killed;
    }
    ChatProgram program(home);
    program.value("start_application_services");
    // The services have been started again by now, so whatever the killed run left hidden must
    // already be gone.
    for (const auto& entry : fs::directory_iterator(files)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".morvane-extract-")) << entry.path();
    }
    // A destination that exists must hold all 120 files with their full content; one missing or
    // cut file means a part was shown.
    if (fs::exists(destination)) {
      for (const auto& [name, content] : contents) {
        EXPECT_TRUE(read_file(destination / name) == content) << name;
      }
    } else {
      ++absent;
    }
    program.stop();
  }
  EXPECT_EQ(killed, 5);
  // At least one of the five kills must land before the rename, or the removal of the hidden
  // folder would never have been put to the test.
  EXPECT_GT(absent, 0) << "every kill came after the rename";
}

}  // namespace
}  // namespace morvane::app::testing
