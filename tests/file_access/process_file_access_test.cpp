/*
 * Covers the file access list of a process node from its text to its effect. The JSON codec reads
 * and writes the list, normalize_process_file_access judges its version, entries and paths, and
 * context_for_process_node turns it into a new context for that node. Contexts nest: the entries
 * of an inner node take the place of the outer ones, while read-only entries are carried inward
 * and still bind there.
 */
#include "file_access/process_file_access.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_access/detail/access_decision.hpp"
#include "file_access/file_access_context_fixture.hpp"
#include "file_access/policy_path.hpp"
#include "file_access/process_node_access.hpp"
#include "utils/json/codec.hpp"

namespace morvane::file_access::testing {
namespace {

using Mode = ProcessFileAccessMode;

// The defaults, a folder with full access, let a table row spell out only what it is about.
ProcessFileAccessEntry entry(std::string id, std::string path, std::string kind = "folder", Mode mode = Mode::Full) {
  return ProcessFileAccessEntry{std::move(id), std::move(path), std::move(kind), mode};
}

TEST(ProcessFileAccessList, EachRefusalAndWhatPasses) {
  // Ids and paths are all distinct, e0 to e63 and /data/f0 to /data/f63, so only the number of
  // entries can decide the result.
  const std::vector<ProcessFileAccessEntry> sixty_four = [] {
    std::vector<ProcessFileAccessEntry> out;
    for (int i = 0; i < 64; ++i) out.push_back(entry(fmt::format("e{}", i), fmt::format("/data/f{}", i)));
    return out;
  }();
  std::vector<ProcessFileAccessEntry> sixty_five = sixty_four;
  sixty_five.push_back(entry("e64", "/data/f64"));
  // 32,767 UTF-16 units pass the entry's own check (and then meet the path
  // rule's 4096 bytes), one more fails it; a scalar outside the basic plane
  // counts two.
  const std::string at_limit = "/" + std::string(32766, 'a');
  // 1 slash, 32,765 letters and a surrogate pair make 32,768 units, one over the limit, although
  // the string has only 32,767 scalars.
  const std::string astral_over = "/" + std::string(32765, 'a') + "\xF0\x9F\x98\x80";

  struct Case {
    std::string name;
    ProcessFileAccess access;
    // Empty when the list is expected to pass.
    std::optional<std::string> error;
  };
  // Ids are compared as written, so "a" and "a " are two ids, yet an id made of blanks alone is
  // refused. Paths are compared after normalizing, and a different kind does not make the same
  // path acceptable twice. In the last row the first entry has both an empty id and a relative
  // path: the check of its shape comes before the path rule.
  const std::vector<Case> cases = {
      {"empty list", {1, {}}, std::nullopt},
      {"64 entries", {1, sixty_four}, std::nullopt},
      {"65 entries", {1, sixty_five}, kProcessFileAccessUnsupported},
      {"version 2", {2, {}}, kProcessFileAccessUnsupported},
      {"version 0", {0, {entry("a", "/data")}}, kProcessFileAccessUnsupported},
      {"blank id", {1, {entry(" \t", "/data")}}, kProcessFileAccessInvalidEntry},
      {"id of 64 bytes", {1, {entry(std::string(64, 'i'), "/data")}}, std::nullopt},
      {"id of 65 bytes", {1, {entry(std::string(65, 'i'), "/data")}}, kProcessFileAccessInvalidEntry},
      {"same id twice", {1, {entry("a", "/one"), entry("a", "/two")}}, kProcessFileAccessInvalidEntry},
      {"ids differ by a blank", {1, {entry("a", "/one"), entry("a ", "/two")}}, std::nullopt},
      {"kind not file or folder", {1, {entry("a", "/data", "Folder")}}, kProcessFileAccessInvalidEntry},
      {"path at the limit", {1, {entry("a", at_limit)}}, std::string(kPolicyPathError)},
      {"path over the limit", {1, {entry("a", at_limit + "b")}}, kProcessFileAccessInvalidEntry},
      {"astral scalar over the limit", {1, {entry("a", astral_over)}}, kProcessFileAccessInvalidEntry},
      {"relative path", {1, {entry("a", "data")}}, std::string(kPolicyPathError)},
      {"wildcard", {1, {entry("a", "/data/*")}}, std::string(kPolicyPathError)},
      {"same path after normalizing", {1, {entry("a", "/data/x", "file"), entry("b", "/data/x/", "folder")}},
       kProcessFileAccessSamePath},
      {"paths differing in case", {1, {entry("a", "/data/X"), entry("b", "/data/x")}}, std::nullopt},
      // The first failure in list order decides.
      {"bad shape before a bad path", {1, {entry("", "relative"), entry("b", "/x")}}, kProcessFileAccessInvalidEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_process_file_access(c.access), c.error);
  }
}

TEST(ProcessFileAccessList, JsonFormRefusesUnknownKeysAndKeepsOrder) {
  // Written without spaces and in the codec's own key order, because the list is later turned back
  // into text and compared byte for byte.
  const std::string text =
      R"({"version":1,"entries":[{"id":"d","path":"/data","kind":"folder","access":"read_only"},)"
      R"({"id":"f","path":"/data/a.txt","kind":"file","access":"full"}]})";
  auto read = json::from_json_text<ProcessFileAccess>(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ(*read, (ProcessFileAccess{1, {entry("d", "/data", "folder", Mode::ReadOnly),
                                          entry("f", "/data/a.txt", "file", Mode::Full)}}));
  EXPECT_EQ(json::to_json_text(*read), text);

  // A version the check refuses still reads.
  auto two = json::from_json_text<ProcessFileAccess>(R"({"version":2,"entries":[]})");
  ASSERT_TRUE(two.has_value()) << two.error();
  // Reading and judging are separate steps: the codec takes any version number that fits, and only
  // this check limits which ones are supported.
  EXPECT_EQ(normalize_process_file_access(*two), kProcessFileAccessUnsupported);

  // Each text is paired with a fragment its error must contain, so the rest of the wording may
  // change. The versions -1 and 4294967296, which is 2^32, lie just outside the range of an
  // unsigned 32-bit number.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"version":1,"entries":[],"extra":1})", "unknown field `extra`"},
      {R"({"version":1,"entries":[{"id":"a","path":"/x","kind":"file","access":"full","mode":1}]})",
       "unknown field `mode`"},
      {R"({"version":1,"entries":[{"id":"a","path":"/x","kind":"file","access":"write"}]})", "write"},
      {R"({"version":-1,"entries":[]})", "-1"},
      {R"({"version":4294967296,"entries":[]})", "4294967296"},
      {R"({"entries":[]})", "missing field `version`"},
  };
  for (const auto& [bad, part] : refused) {
    auto failed = json::from_json_text<ProcessFileAccess>(bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_NE(failed.error().find(part), std::string::npos) << failed.error();
  }
}

class NodeContextTest : public FileAccessContextTest {};

TEST_F(NodeContextTest, NodeEntriesReplaceTheEnclosingOnesAndReadOnlyOnesAccumulate) {
  const std::string docs = make_folder("Docs");
  const std::string work = make_folder("Work");
  const std::string report = make_file("Work/report.txt");

  // The entry for work names no mode and is therefore Full, so only docs may show up among the
  // read-only entries.
  auto outer = context_for_process_node(
      context_, ProcessFileAccess{1, {entry("d", docs, "folder", Mode::ReadOnly), entry("w", work)}});
  ASSERT_TRUE(outer.has_value()) << outer.error();
  EXPECT_EQ(outer->node_entries.size(), 2u);
  EXPECT_EQ(outer->read_only_entries, (std::vector{entry("d", docs, "folder", Mode::ReadOnly)}));
  // The call builds a new context and leaves the one passed in as it was, so sibling nodes can
  // start from the same one.
  EXPECT_TRUE(context_.node_entries.empty());

  // An inner node with its own list: the outer read-only entry stays, so the
  // inner full entry on the same folder is checked for read only.
  auto inner = context_for_process_node(*outer, ProcessFileAccess{1, {entry("r", report, "file"), entry("d2", docs)}});
  ASSERT_TRUE(inner.has_value()) << inner.error();
  EXPECT_EQ(inner->node_entries, (std::vector{entry("r", report, "file"), entry("d2", docs)}));
  EXPECT_EQ(inner->read_only_entries, outer->read_only_entries);
  // Write is refused because of the inherited read-only entry for the folder above, though the
  // node's own entry grants it. The file a.txt is never created; the check works on a path that
  // does not exist.
  EXPECT_EQ(check_process_node_access(*inner, docs + "/a.txt", FileAccessTier::Write, false).error(),
            fmt::format(fmt::runtime(kNodeReadOnly), docs + "/a.txt"));

  // Without a list the node has no entries of its own.
  auto bare = context_for_process_node(*outer, std::nullopt);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->node_entries.empty());
  EXPECT_EQ(bare->read_only_entries.size(), 1u);
}

TEST_F(NodeContextTest, RefusesABadListAMissingEntryOrOnePolicyDenies) {
  const std::string open = make_folder("Open");
  const std::string managed = make_folder("Managed");
  // The policy allows no more than Read on this folder, which the last two calls approach from
  // both sides.
  active_policy("ent", managed, FileAccessTier::Read);

  EXPECT_EQ(context_for_process_node(context_, ProcessFileAccess{2, {entry("a", open)}}).error(),
            kProcessFileAccessUnsupported);
  // A listed folder has to exist when the context is made; the message names the kind and path of
  // the missing one.
  EXPECT_EQ(context_for_process_node(context_, ProcessFileAccess{1, {entry("a", at("Gone"))}}).error(),
            fmt::format(fmt::runtime(kNodeEntryUnavailable), "folder", at("Gone")));
  // The entry for open passes, but one denied entry refuses the whole list. Full access is checked
  // as a request to delete, hence that word in the message.
  EXPECT_EQ(context_for_process_node(context_, ProcessFileAccess{1, {entry("a", open), entry("b", managed)}}).error(),
            fmt::format(fmt::runtime(kEnterpriseDenied), "delete", managed));
  // Read-only access is what the policy allows.
  auto read_only =
      context_for_process_node(context_, ProcessFileAccess{1, {entry("b", managed, "folder", Mode::ReadOnly)}});
  EXPECT_TRUE(read_only.has_value()) << read_only.error();
}

}  // namespace
}  // namespace morvane::file_access::testing
