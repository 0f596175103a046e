/*
 * Starts the built program on a prepared data folder with unfinished enterprise sync generations
 * and checks what start-up makes of them. A generation has a database row and may have a staging
 * folder, whose markers name a skill being put in place and tell whether an older one was moved
 * aside. The row's status decides whether a marker is acted on. The tests write rows and folders
 * first, then start and stop the program, and read the results last.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "headless_program.hpp"

namespace morvane::app {
namespace {

namespace fs = std::filesystem;
using testing::Database;
using testing::Program;
using testing::TempFolder;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Builds the JSON by hand. The target goes in unescaped, so its path must not contain quotes or
// backslashes.
std::string marker(const fs::path& target, bool had_previous) {
  return std::string("{\"had_previous\":") + (had_previous ? "true" : "false") + ",\"target\":\"" + target.string() +
         "\"}";
}

// One row for each status that start-up treats differently. Only G2 was never committed.
const char* kGenerations =
    "INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at, committed_at, error) "
    "VALUES ('G1', 'E', 'K1', 'current', 't', 't', NULL), ('G2', 'E', 'K2', 'staging', 't', NULL, NULL), "
    "('G3', 'E', 'K3', 'retiring', 't', 't', NULL)";

TEST(EnterpriseRecoveryHeadlessTest, StartUpFailsAbandonedGenerationsAndSettlesTheirStagingFolders) {
  TempFolder home;
  const fs::path data = testing::prepared_data_folder(home, kGenerations);
  const fs::path skills = data / "files" / "skills";
  const fs::path staging = data / "files" / "enterprise" / "staging";
  // G1 is current: its marker is never read, so the committed skill stays.
  write(skills / "kept" / "SKILL.md", "committed");
  write(staging / "G1" / "k" / "1" / "skill-promotion.json", marker(skills / "kept", false));
  // G2 was cut off after moving the previous skill aside.
  write(skills / "beta" / "SKILL.md", "half-installed");
  write(staging / "G2" / "b" / "1" / "previous-skill" / "SKILL.md", "previous beta");
  write(staging / "G2" / "b" / "1" / "skill-promotion.json", marker(skills / "beta", true));
  // G3 was current before G1: its promotion stands, and a rollback from its
  // marker would remove a skill in use.
  write(skills / "gamma" / "SKILL.md", "installed by G3, kept by G1");
  write(staging / "G3" / "c" / "1" / "skill-promotion.json", marker(skills / "gamma", false));
  // Neither a plain file nor a symbolic link is a generation's folder, so both must stay, and
  // nothing behind the link may be deleted.
  write(staging / "stray.txt", "a plain file");
  write(home.path() / "outside" / "precious.txt", "whole");
  fs::create_directory_symlink(home.path() / "outside", staging / "linked");

  {
    Program program(home);
    EXPECT_EQ(program.ask("list_conversations")["ok"], true) << program.raw() << program.stderr_text();
    // Stopped before the checks, so nothing is still writing the folders or the database when they
    // are read.
    program.stop();
  }
  EXPECT_EQ(read(skills / "kept" / "SKILL.md"), "committed");
  EXPECT_EQ(read(skills / "beta" / "SKILL.md"), "previous beta");
  EXPECT_FALSE(fs::exists(staging / "G1"));
  EXPECT_FALSE(fs::exists(staging / "G2"));
  EXPECT_EQ(read(skills / "gamma" / "SKILL.md"), "installed by G3, kept by G1");
  EXPECT_FALSE(fs::exists(staging / "G3"));
  EXPECT_EQ(read(staging / "stray.txt"), "a plain file");
  EXPECT_TRUE(fs::is_symlink(staging / "linked"));
  EXPECT_EQ(read(home.path() / "outside" / "precious.txt"), "whole");

  Database db(data);
  // Joins the rows as id=status/error, with a null error as empty text. Only G2 changes, from
  // staging to failed.
  EXPECT_EQ(db.text("SELECT group_concat(id || '=' || status || '/' || COALESCE(error, ''), ';') FROM "
                    "(SELECT * FROM enterprise_sync_generations ORDER BY id)"),
            "G1=current/;G2=failed/Recovered abandoned enterprise staging generation on startup.;G3=retiring/");
}

TEST(EnterpriseRecoveryHeadlessTest, AnUnreadableMarkerIsReportedAndKeptWithoutStoppingTheStart) {
  TempFolder home;
  const fs::path data = testing::prepared_data_folder(home, kGenerations);
  const fs::path folder = data / "files" / "enterprise" / "staging" / "G2" / "b" / "1";
  // The marker belongs to G2, whose staging status is what makes start-up read it.
  write(folder / "skill-promotion.json", "{not json");

  Program program(home);
  EXPECT_EQ(program.ask("list_conversations")["ok"], true) << program.raw() << program.stderr_text();
  program.stop();
  // Compared only up to the colon, so the wording of the parse error itself is left open.
  const std::string line = "[enterprise] phase=startup_staging_recovery status=failed error=Failed to parse '" +
                           (folder / "skill-promotion.json").string() + "': ";
  EXPECT_NE(program.stderr_text().find(line), std::string::npos) << program.stderr_text();
  EXPECT_EQ(read(folder / "skill-promotion.json"), "{not json");
}

}  // namespace
}  // namespace morvane::app
