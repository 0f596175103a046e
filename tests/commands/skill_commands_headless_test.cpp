/*
 * These tests run the skill commands in a separate program process and check both its answers and
 * what it leaves behind. Commands go in through Program; the tests then look at the skills folder
 * directly and open the database once the program has stopped. They also plant files, links and
 * rows behind the program's back to see how it treats a state it did not create. A later Program
 * on the same home folder picks up what an earlier one stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/headless_program.hpp"
#include "utils/base64.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"

namespace morvane::commands::skill_commands_headless_test {
namespace {

using app::testing::Database;
using app::testing::Program;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces what the file held. The stream is a temporary, so it is
// closed at the end of the statement and the bytes are on hand before the next command is sent.
void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The process's peak resident size, in bytes.
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The line gives the peak in kibibytes, hence the factor of 1024. Dropping the six characters of
  // the label leaves leading blanks, which stoull skips, and it stops at the unit. Without such a
  // line the result is 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class SkillCommandsHeadless : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / "com.morvane.desktop"; }
  // canonical throws when the folder does not exist, so call this only after a program has created
  // it. It also resolves links, so that paths built from it match those the program prints in its
  // messages.
  fs::path root() const { return fs::canonical(data() / "files" / "skills"); }

  // Sends a command that should succeed and returns its value. A refusal is recorded with the raw
  // answer but does not stop the test.
  json value(Program& program, const std::string& command, const json& args) {
    json answer = program.ask(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << program.raw();
    return answer["value"];
  }
  // The counterpart for refusals. An error that is not a string is returned as JSON text, so a
  // comparison fails readably and does not throw.
  std::string error(Program& program, const std::string& command, const json& args) {
    json answer = program.ask(command, args);
    EXPECT_EQ(answer["ok"], false) << command << ": " << program.raw();
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
  }
  json save(Program& program, json input) { return value(program, "save_skill", {{"input", std::move(input)}}); }

  // Outlives each Program created in a test body, which is what lets a test stop one and start
  // another on the same data.
  TempFolder home_;
};

TEST_F(SkillCommandsHeadless, SkillsAreSavedRenamedForkedAndGuarded) {
  Program program(home_);
  // The id is made from the name: "My Skill!" becomes my-skill. As the two differ, the skill
  // carries a diagnostic but is still saved. In the file, the blank lines at the start of the body
  // are gone and a final newline is added.
  const json created = save(program, {{"name", "My Skill!"}, {"description", "Does things"}, {"body", "\n\n# Steps"},
                                      {"enabled", true}});
  EXPECT_EQ(created["id"], "my-skill");
  EXPECT_EQ(created["diagnostics"], json::array({"Skill name 'My Skill!' does not match folder 'my-skill'."}));
  EXPECT_EQ(created["managedBy"], nullptr);
  const fs::path skill_md = root() / "my-skill" / "SKILL.md";
  EXPECT_EQ(read_file(skill_md), "---\nname: \"My Skill!\"\ndescription: \"Does things\"\n---\n# Steps\n");

  // The same name without an id makes a new skill and never overwrites the first; the taken folder
  // name gets the suffix -1.
  const json again = save(program, {{"name", "My Skill!"}, {"description", "Does things"}, {"body", ""},
                                    {"enabled", true}});
  EXPECT_EQ(again["id"], "my-skill-1");
  // Giving the id edits the existing skill. The changed name moves its folder from my-skill-1 to
  // beta, and the hash from the previous answer shows that the file has not changed since.
  const json renamed = save(program, {{"id", "my-skill-1"}, {"name", "Beta"}, {"description", "B"}, {"body", "b"},
                                      {"enabled", false}, {"expectedSha256", again["contentSha256"]}});
  EXPECT_EQ(renamed["id"], "beta");
  EXPECT_EQ(renamed["enabled"], false);
  EXPECT_FALSE(fs::exists(root() / "my-skill-1"));
  // A fork starts enabled even though beta, its source, is disabled.
  const json fork = value(program, "fork_skill", {{"id", "beta"}});
  EXPECT_EQ(fork["id"], "beta-local");
  EXPECT_EQ(fork["name"], "Beta local");
  EXPECT_EQ(fork["enabled"], true);

  // One malformed SKILL.md fails every listing until it is mended.
  write_file(root() / "broken" / "SKILL.md", "# Title\n");
  EXPECT_EQ(error(program, "list_skills", json::object()),
            "Failed to parse '" + (root() / "broken" / "SKILL.md").string() +
                "': SKILL.md must start with YAML frontmatter delimiter '---'.");
  fs::remove_all(root() / "broken");
  // Written straight to disk to show that the count comes from the folder. The scripts folder
  // itself does not count, so run.py and notes.md make 2.
  write_file(root() / "beta" / "scripts" / "run.py", "print(1)\n");
  write_file(root() / "beta" / "notes.md", "n\n");
  const json listed = value(program, "list_skills", json::object());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Beta");
  // Pins the number of keys in a listed skill, so adding or removing one has to be done here as
  // well.
  EXPECT_EQ(listed[0].size(), 15u);
  // The person's list counts a skill's files beside its SKILL.md.
  EXPECT_EQ(listed[0]["resourceCount"], 2);
  EXPECT_EQ(listed[1]["resourceCount"], 0);

  // One character over the limit of 128.
  EXPECT_EQ(error(program, "save_skill", {{"input", {{"name", std::string(129, 'n')}, {"description", "d"},
                                                     {"body", ""}, {"enabled", true}}}}),
            "Skill name cannot exceed 128 characters.");
  EXPECT_EQ(error(program, "get_skill", {{"id", "My-Skill"}}), "Skill id is not safe.");
  const std::string before = read_file(skill_md);
  // Has the length of a real SHA-256 in hex but cannot match the file, so the save is refused for
  // its hash and not for its form. The file must stay byte for byte as it was.
  const std::string stale(64, 'a');
  EXPECT_EQ(error(program, "save_skill", {{"input", {{"id", "my-skill"}, {"name", "X"}, {"description", "d"},
                                                     {"body", "new"}, {"enabled", true},
                                                     {"expectedSha256", stale}}}}),
            "File changed before write. expectedSha256=" + stale + ", actualSha256=" + sha256_hex(before) + ".");
  EXPECT_EQ(read_file(skill_md), before);
  EXPECT_EQ(value(program, "delete_skill", {{"id", "beta-local"}}), nullptr);
  EXPECT_FALSE(fs::exists(root() / "beta-local"));
  program.stop();

  // Opened after the program has stopped. The rename left no row for my-skill-1 and the deletion
  // none for beta-local; beta keeps its disabled state.
  Database db(data());
  EXPECT_EQ(db.text("SELECT group_concat(skill_id || '=' || enabled, ',') FROM (SELECT * FROM skill_settings "
                    "ORDER BY skill_id)"),
            "beta=0,my-skill=1");
}

// Follows a resource through creation and replacement, where the hash must be absent for a new
// file and must match for an existing one, then checks the path rules and the size and count
// limits.
TEST_F(SkillCommandsHeadless, ResourcesAreWrittenUnderOptimisticHashes) {
  Program program(home_);
  save(program, {{"name", "Res"}, {"description", "R"}, {"body", "b"}, {"enabled", true}});
  // Takes the input by value so it can add the skill id, and returns the whole answer because the
  // callers look at both ok and error.
  const auto write = [&](json input) {
    input["skillId"] = "res";
    return program.ask("write_skill_resource", {{"input", input}});
  };
  json answer = write({{"path", "a.txt"}, {"content", "one"}, {"expectedSha256", "x"}});
  EXPECT_EQ(answer["error"], "Cannot use expectedSha256 when creating a new resource.");
  answer = write({{"path", "a.txt"}, {"content", "one"}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  EXPECT_EQ(answer["value"], (json{{"path", "a.txt"}, {"kind", "file"}, {"sizeBytes", 3},
                                   {"sha256", sha256_hex("one")}}));
  // The file exists now, so leaving out the hash is refused; otherwise a caller unaware of the
  // file would overwrite it.
  EXPECT_EQ(write({{"path", "a.txt"}, {"content", "two"}})["error"], "expectedSha256 cannot be empty.");
  std::string upper = sha256_hex("one");
  // The hash is accepted in upper case too, so the comparison ignores case. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(write({{"path", "a.txt"}, {"content", "two"}, {"expectedSha256", upper}})["ok"], true) << program.raw();
  EXPECT_EQ(write({{"path", "C:/x"}, {"content", ""}})["error"], "Skill resource path 'C:/x' is not safe.");
  // With createParents false a missing folder is an error. The docs/a.txt write below leaves the
  // option out, and its folder is created.
  EXPECT_EQ(write({{"path", "sub/x.txt"}, {"content", ""}, {"createParents", false}})["error"],
            "Skill resource parent folder does not exist.");
  EXPECT_EQ(write({{"path", "SKILL.md"}, {"content", ""}})["error"], "Use the skill editor to modify SKILL.md.");
  // A folder where a file was meant, and a folder moved into itself, are named as such.
  ASSERT_EQ(write({{"path", "docs/a.txt"}, {"content", "a"}})["ok"], true) << program.raw();
  EXPECT_EQ(write({{"path", "docs"}, {"content", "x"}})["error"], "Skill resource is not a file.");
  // The target lies inside the folder being moved. The two checks that follow make sure the
  // refusal came before anything was touched: the file is in place and inner was not created.
  EXPECT_EQ(error(program, "rename_skill_resource",
                  {{"input", {{"skillId", "res"}, {"path", "docs"}, {"newPath", "docs/inner/docs"}}}}),
            "A skill resource folder cannot be moved into itself.");
  EXPECT_EQ(read_file(root() / "res" / "docs" / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(root() / "res" / "docs" / "inner"));

  // 16 MiB is 16,777,216 bytes, and this is one more. The limit concerns the decoded bytes, as the
  // base64 text is about a third longer.
  const std::string big = base64_encode(std::string(16'777'217, 'z'));
  EXPECT_EQ(error(program, "write_skill_resource_binary",
                  {{"input", {{"skillId", "res"}, {"path", "big.bin"}, {"contentBase64", big}}}}),
            "Skill resource cannot exceed 16 MB.");
  const fs::path folder = root() / "res";
  // 512 KiB is 524,288 bytes. One byte more is refused for text editing; after the resize the file
  // is exactly at the limit and is read.
  write_file(folder / "text.txt", std::string(524'289, 't'));
  EXPECT_EQ(error(program, "read_skill_resource", {{"skillId", "res"}, {"path", "text.txt"}}),
            "Skill resource is too large to edit as text.");
  fs::resize_file(folder / "text.txt", 524'288);
  EXPECT_EQ(value(program, "read_skill_resource", {{"skillId", "res"}, {"path", "text.txt"}})["sha256"],
            sha256_hex(std::string(524'288, 't')));

  fs::remove(folder / "text.txt");
  fs::remove(folder / "a.txt");
  // With 600 files the listing has to stop at 500. Each path must be strictly less than the next,
  // which proves both the sorting and the absence of duplicates.
  for (int i = 0; i < 600; ++i) write_file(folder / ("f" + std::to_string(i)), "");
  const json resources = value(program, "list_skill_resources", {{"skillId", "res"}});
  ASSERT_EQ(resources.size(), 500u);
  for (std::size_t i = 1; i < resources.size(); ++i) {
    EXPECT_LT(resources[i - 1]["path"].get<std::string>(), resources[i]["path"].get<std::string>());
    EXPECT_NE(resources[i]["path"], "SKILL.md");
  }
  program.stop();
}

// Takes a managed skill through an expired sync, a fresh one and a changed file. The rows an
// organization's sync would leave are inserted by hand, so no server is involved.
TEST_F(SkillCommandsHeadless, ManagedSkillsAreVerifiedQuarantinedAndReadOnly) {
  {
    // A first run sets up the database and the skills folder that the test fills next. It is
    // stopped before the rows are written.
    Program program(home_);
    program.ask("list_skills");
    program.stop();
  }
  const fs::path folder = root() / "managed-one";
  const std::string skill_md = "---\nname: managed-one\ndescription: From the organization\n---\nDo it.\n";
  write_file(folder / "SKILL.md", skill_md);
  // The hash and size must describe exactly the bytes written above, since the skill is checked
  // against them. Changing the text without going through skill_md would make every later step
  // fail.
  const json manifest = {{"id", "art-1"},
                         {"installed_files", json::array({{{"path", "SKILL.md"},
                                                           {"sha256", sha256_hex(skill_md)},
                                                           {"size_bytes", skill_md.size()}}})}};
  // Puts the connection and the artifact back to a known state with the given sync time. The
  // deletes come first, so a second call replaces the rows and also clears an error status left by
  // the run before. Values are pasted between single quotes, so none of them may contain one.
  const auto seed = [&](const std::string& last_sync) {
    Database db(data());
    db.exec("DELETE FROM enterprise_artifacts; DELETE FROM enterprise_connections;");
    db.exec("INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, "
            "status, last_sync_at, updated_at) VALUES ('active', 'ent', 'Org', 'u', 'u@org', 'member', 'active', '" +
            last_sync + "', '" + last_sync + "')");
    db.exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
            "folder_path, manifest_json, status, updated_at) VALUES ('art-1', 'ent', 'skill', 'r1', 'managed-one', "
            "'skill', 'managed-one', '" + folder.string() + "', '" + manifest.dump() + "', 'installed', 'now')");
  };
  const auto ago = [](std::chrono::seconds seconds) {
    return *format_utc_timestamp(std::chrono::system_clock::now() - seconds);
  };

  // 72 hours are 259,200 seconds, so this sync is one second too old.
  seed(ago(std::chrono::seconds(259'201)));
  {
    Program program(home_);
    // The first listing fails and records the error; the second then succeeds and shows the skill
    // with that status. The order of the two calls matters.
    EXPECT_EQ(error(program, "list_skills", json::object()),
              "Managed resource exceeded the 72-hour offline trust grace period; reconnect and sync before use.");
    const json listed = value(program, "list_skills", json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["syncStatus"], "error");
    program.stop();
  }
  seed(ago(std::chrono::seconds(60)));
  Program program(home_);
  const json listed = value(program, "list_skills", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["managed"], true);
  EXPECT_EQ(listed[0]["managedBy"], "enterprise");
  const std::string read_only = "Enterprise-managed skills are read-only in desktop.";
  EXPECT_EQ(error(program, "save_skill", {{"input", {{"id", "managed-one"}, {"name", "managed-one"},
                                                     {"description", "d"}, {"body", ""}, {"enabled", true}}}}),
            read_only);
  EXPECT_EQ(error(program, "delete_skill", {{"id", "managed-one"}}), read_only);
  EXPECT_EQ(error(program, "write_skill_resource",
                  {{"input", {{"skillId", "managed-one"}, {"path", "x.txt"}, {"content", ""}}}}),
            read_only);
  // Read-only covers the content. Whether the skill is enabled remains the person's own choice and
  // can still be changed.
  EXPECT_EQ(value(program, "set_skill_enabled", {{"input", {{"id", "managed-one"}, {"enabled", false}}}})["enabled"],
            false);
  // Forking works while the skill is intact and gives a local copy under its own id. That copy is
  // the second entry in the listings below.
  EXPECT_EQ(value(program, "fork_skill", {{"id", "managed-one"}})["id"], "managed-one-local");
  // A changed file blocks the skill until the next sync.
  write_file(folder / "SKILL.md", skill_md + "more\n");
  const std::string blocked =
      "Managed skill 'art-1' failed integrity verification: Managed resource files are missing, extra, or "
      "modified; execution is blocked until the next successful enterprise sync.";
  EXPECT_EQ(error(program, "get_skill", {{"id", "managed-one"}}), blocked);
  // It stays blocked as that says: listed with its error, served to no one.
  for (int i = 0; i < 2; ++i) {
    const json later = value(program, "list_skills", json::object());
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]["id"], "managed-one");
    EXPECT_EQ(later[0]["syncStatus"], "error");
    EXPECT_EQ(later[0]["lastSyncError"], blocked);
    EXPECT_EQ(later[0]["diagnostics"].back(), blocked);
    EXPECT_EQ(error(program, "get_skill", {{"id", "managed-one"}}), blocked);
    EXPECT_EQ(error(program, "fork_skill", {{"id", "managed-one"}}), blocked);
  }
  program.stop();
  Database db(data());
  // The error is stored in the artifact's row, not just held in memory, so it outlasts the
  // program.
  EXPECT_EQ(db.text("SELECT status FROM enterprise_artifacts WHERE artifact_id='art-1'"), "error");
}

// Covers two links that lead out of the skills folder, one for a whole skill folder and one for a
// single SKILL.md, and then field values that could break the frontmatter.
TEST_F(SkillCommandsHeadless, SavesStayInsideTheSkillsFolderAndReadBackAsEntered) {
  Program program(home_);
  save(program, {{"name", "linkmd"}, {"description", "d"}, {"body", ""}, {"enabled", true}});
  const fs::path outside = home_.path() / "outside";
  write_file(outside / "SKILL.md", "---\nname: ext\ndescription: outside\n---\nmine\n");
  write_file(outside / "file.md", "---\nname: linkmd\ndescription: outside file\n---\nmine\n");
  fs::create_directory_symlink(outside, root() / "ext");
  // The saved file has to go first, as a link cannot be created where a file already exists.
  fs::remove(root() / "linkmd" / "SKILL.md");
  fs::create_symlink(outside / "file.md", root() / "linkmd" / "SKILL.md");
  const std::string outside_text = "Resolved path is outside the allowed folder.";
  // Both links must be refused with the same message, and the files they point to are compared
  // afterwards to show that nothing was written through them.
  for (const std::string id : {"ext", "linkmd"}) {
    EXPECT_EQ(error(program, "save_skill", {{"input", {{"id", id}, {"name", id}, {"description", "x"}, {"body", "evil"},
                                                       {"enabled", true}}}}),
              outside_text)
        << id;
  }
  EXPECT_EQ(read_file(outside / "SKILL.md"), "---\nname: ext\ndescription: outside\n---\nmine\n");
  EXPECT_EQ(read_file(outside / "file.md"), "---\nname: linkmd\ndescription: outside file\n---\nmine\n");

  // What a field holds is written so that it reads back as entered.
  const json odd = save(program, {{"name", "Odd \"one\" \\ x"}, {"description", "d\nname: evil"}, {"body", "b"},
                                  {"enabled", true}});
  EXPECT_EQ(odd["id"], "odd-one-x");
  const json back = value(program, "get_skill", {{"id", "odd-one-x"}});
  EXPECT_EQ(back["name"], "Odd \"one\" \\ x");
  EXPECT_EQ(back["description"], "d\nname: evil");
  program.stop();
}

TEST_F(SkillCommandsHeadless, ResourcePathsWithControlCharactersAreRefused) {
  Program program(home_);
  save(program, {{"name", "res"}, {"description", "d"}, {"body", ""}, {"enabled", true}});
  write_file(root() / "res" / "keep" / "x", "kept");
  write_file(root() / "res" / "res" / "a.md", "original");
  // The explicit lengths keep the zero byte inside the string. Cut off at that byte, the first two
  // paths would name the folder keep and the file res/a.md, which both exist, so a truncated path
  // would hit real files.
  for (const std::string path : {std::string("keep\0/x", 6), std::string("res/a.md\0.txt", 13), std::string("a\nb")}) {
    // Recursive deletion is allowed here, so only the path check stands between the command and
    // the whole folder.
    EXPECT_EQ(error(program, "delete_skill_resource", {{"input", {{"skillId", "res"}, {"path", path}, {"recursive", true}}}}),
              "Skill resource path '" + path + "' is not safe.");
    EXPECT_EQ(error(program, "write_skill_resource", {{"input", {{"skillId", "res"}, {"path", path}, {"content", "x"}}}}),
              "Skill resource path '" + path + "' is not safe.");
  }
  EXPECT_EQ(read_file(root() / "res" / "keep" / "x"), "kept");
  EXPECT_EQ(read_file(root() / "res" / "res" / "a.md"), "original");
  program.stop();
}

TEST_F(SkillCommandsHeadless, SkillFilesOverOneMebibyteAreRefusedAndListedWithTheirError) {
  Program program(home_);
  const std::string too_large = "SKILL.md cannot exceed 1 MiB.";
  // The body alone is 2 MiB, over the limit. The refused save must not leave an empty folder
  // behind either.
  EXPECT_EQ(error(program, "save_skill", {{"input", {{"name", "big"}, {"description", "d"}, {"body", std::string(2 << 20, 'b')},
                                                     {"enabled", true}}}}),
            too_large);
  EXPECT_FALSE(fs::exists(root() / "big"));

  {
    // Written directly because a save would refuse it: a valid frontmatter followed by 60 blocks
    // of 1 MiB. The block scope closes the stream, so the file is complete before it is listed.
    fs::create_directories(root() / "huge");
    std::ofstream out(root() / "huge" / "SKILL.md", std::ios::binary);
    out << "---\nname: huge\ndescription: Very long\n---\n";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 60; ++i) out << block;
  }
  const std::uint64_t before = peak_rss(program.pid());
  const json listed = value(program, "list_skills", json::object());
  ASSERT_EQ(listed.size(), 1u);
  // The name still comes from the frontmatter, although the skill is listed only with its error
  // and cannot be fetched.
  EXPECT_EQ(listed[0]["name"], "huge");
  EXPECT_EQ(listed[0]["diagnostics"], json::array({too_large}));
  EXPECT_EQ(error(program, "get_skill", {{"id", "huge"}}), too_large);
  // The peak never falls, so even a short-lived copy of the file would show. Growth has to stay
  // under 16 MiB, which loading all 60 MiB would exceed.
  EXPECT_LT(peak_rss(program.pid()), before + (16u << 20));
  // The person can still remove it.
  value(program, "delete_skill", {{"id", "huge"}});
  program.stop();
}

}  // namespace
}  // namespace morvane::commands::skill_commands_headless_test
