/*
 * Drives a Program through its room and upload commands and checks the answers, the database row,
 * the files left on disk and the keyring item. Each test keeps one temporary home, so a second
 * Program started on it sees what the first one stored. The program is stopped before a test opens
 * the Database or scans the data folder. Answers are compared as parsed JSON, or through raw()
 * where the order of the members or a leaked secret matters. The keyring test also swaps the
 * stored item from outside while the program runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/headless_program.hpp"
#include "utils/base64.hpp"

namespace morvane::commands::varrel_room_commands_test {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::keyring_item;
using app::testing::Program;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

// The token and the hash sit right at a limit: the test below has 31 token bytes and 63 or 65 hash
// bytes refused. A run of one letter is also easy to find again in files and answers.
const std::string kToken(32, 'T');
const std::string kKey(43, 'K');
const std::string kHash(64, 'f');
constexpr const char* kInvalid = "Varrel room credentials are invalid.";

json room(const std::string& id) {
  return {{"roomId", id}, {"roomToken", kToken}, {"key", kKey}, {"codeHash", kHash}, {"createdAt", ""}};
}

// The same room as room(), written by hand because nlohmann::json sorts its keys and would put
// codeHash first. The tests compare this text with raw output, so the order of the members counts.
std::string room_text(const std::string& id) {
  return R"({"roomId":")" + id + R"(","roomToken":")" + kToken + R"(","key":")" + kKey + R"(","codeHash":")" +
         kHash + R"(","createdAt":""})";
}

// Every byte the program left in its data folder.
std::string data_folder_bytes(const TempFolder& home) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(data_folder(home))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    // Streaming an empty file sets the fail bit on `bytes`, which does no harm because each file
    // gets a fresh stream and an empty one adds nothing.
    bytes << in.rdbuf();
    all += bytes.str();
  }
  return all;
}

TEST(VarrelRoomCommands, SavesLoadsReplacesAndRefusesThroughTheProgram) {
  TempFolder home;
  {
    // The block ends this program's life before the database and the folder are inspected below.
    Program program(home);
    EXPECT_EQ(program.ask("load_varrel_room"), json({{"id", 1}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(program.ask("save_varrel_room", {{"room", room("room-1")}})["value"], nullptr) << program.raw();
    program.ask("load_varrel_room");
    // Looks at the raw answer because parsing it would lose the member order that room_text()
    // fixes.
    EXPECT_THAT(program.raw(), ::testing::HasSubstr(R"("value":)" + room_text("room-1"))) << program.raw();

    struct Refusal {
      const char* what;
      json room;
    };
    // Changes one field of an otherwise valid room, so a refusal can come only from that field.
    auto with = [](const char* key, json value) {
      json r = room("r");
      r[key] = std::move(value);
      return r;
    };
    const Refusal refusals[] = {
        {"hash of 63", with("codeHash", std::string(63, 'f'))}, {"hash of 65", with("codeHash", std::string(65, 'f'))},
        {"token of 31", with("roomToken", std::string(31, 'T'))}, {"key of 31", with("key", std::string(31, 'K'))},
        {"blank id", with("roomId", "   ")},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.what);
      auto answer = program.ask("save_varrel_room", {{"room", r.room}});
      EXPECT_EQ(answer["ok"], false);
      // One message covers every refused room, so the answer doesn't tell which field was wrong.
      EXPECT_EQ(answer["error"], kInvalid);
    }
    // Five refused saves came in between, and the first room must still be there.
    EXPECT_EQ(program.ask("load_varrel_room")["value"]["roomId"], "room-1");

    // These arguments fail while the room is being read, before its lengths are looked at, and so
    // get a different error from the refusals above. With only `roomId` given, the first field
    // found missing is `roomToken`. The string case names the kind of value and doesn't quote the
    // text, which holds a token.
    const struct {
      json args;
      std::string error;
    } bad_args[] = {
        {{{"room", json::array()}},
         "invalid args `room` for command `save_varrel_room`: invalid length 0, expected struct VarrelRoomRecord with "
         "5 elements"},
        {{{"room", {{"roomId", "r"}}}}, "invalid args `room` for command `save_varrel_room`: missing field `roomToken`"},
        {{{"room", room_text("r")}},
         "invalid args `room` for command `save_varrel_room`: invalid type: string, expected struct VarrelRoomRecord"},
    };
    for (const auto& b : bad_args) {
      auto answer = program.ask("save_varrel_room", b.args);
      EXPECT_EQ(answer["error"], b.error);
    }

    // The positional form is taken, and a second room replaces the first.
    EXPECT_EQ(program.ask("save_varrel_room", {{"room", {"room-2", kToken, kKey, kHash, "2026-01-01"}}})["ok"], true)
        << program.raw();
    EXPECT_EQ(program.ask("load_varrel_room")["value"]["roomId"], "room-2");
    program.stop();
  }
  {
    Database db(data_folder(home));
    // Joins the row into one string so that a single comparison covers it. IFNULL is needed
    // because `||` with a NULL makes the whole result NULL. The leading 1 is the row count after
    // two saves, and the final 1 says that a load has set last_used_at.
    EXPECT_EQ(db.text("SELECT COUNT(*) || '|' || owner_type || '|' || owner_id || '|' || kind || '|' || "
                      "IFNULL(provider, 'NULL') || '|' || label || '|' || (last_used_at IS NOT NULL) FROM secret_refs"),
              "1|varrel|desktop|room|NULL|active_room|1");
  }
  const std::string bytes = data_folder_bytes(home);
  // The row refers to the room, but its token and key must not appear in any file of the data
  // folder.
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  EXPECT_EQ(bytes.find(kKey), std::string::npos);

  // A new program on the same home deletes the room the stopped one saved. A second delete, with
  // nothing left, still answers ok.
  Program program(home);
  EXPECT_EQ(program.ask("delete_varrel_room")["value"], nullptr) << program.raw();
  EXPECT_EQ(program.ask("load_varrel_room")["value"], nullptr);
  EXPECT_EQ(program.ask("delete_varrel_room")["ok"], true);
  program.stop();
}

TEST(VarrelRoomCommands, UploadedImagesGetTheirCleanedNames) {
  TempFolder home;
  TempFolder temp;
  // Points the program's temporary folder at `temp`, so the exact parent folder of an upload can
  // be checked below.
  Program program(home, {{"TMPDIR", temp.path().string()}});
  // The explicit lengths take just the leading signature bytes, 8 for PNG and 4 for JPEG, so the
  // data agrees with the MIME type sent along.
  const std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + "png body");
  const std::string jpeg = base64_encode(std::string("\xFF\xD8\xFF\xE0", 4) + "jfif");
  // Traced through the cases: in "photo (1).jpg" the space and both brackets each become `_`,
  // giving "photo__1_.jpg". The two bytes of the accented letter give one `_`, trailing dots are
  // dropped, and only the part after the last backslash is kept. A name with nothing usable falls
  // back to "varrel-image", with ".png" added for "..." but not for "" or "C:".
  const struct {
    std::string file_name;
    std::string mime;
    std::string data;
    std::string suffix;
  } cases[] = {
      {"photo (1).jpg", "image/jpeg", jpeg, "-photo__1_.jpg"},
      {"a b.png", "image/png", png, "-a_b.png"},
      {"caf\xC3\xA9.png", "image/png", png, "-caf_.png"},
      {"pic.png...", "image/png", png, "-pic.png"},
      {"..\\..\\picture.png", "image/png", png, "-picture.png"},
      {"...", "image/png", png, "-varrel-image.png"},
      {"", "image/png", png, "-varrel-image"},
      {"C:", "image/png", png, "-varrel-image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto answer =
        program.ask("write_varrel_upload_temp", {{"fileName", c.file_name}, {"mimeType", c.mime}, {"dataBase64", c.data}});
    ASSERT_EQ(answer["ok"], true) << program.raw();
    const fs::path path = answer["value"].get<std::string>();
    EXPECT_EQ(path.parent_path(), temp.path() / "morvane-varrel-uploads");
    const std::string name = path.filename().string();
    // Only the start and the end of the name are pinned; what stands between them is left open.
    EXPECT_TRUE(name.starts_with("varrel-upload-")) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  program.stop();
}

// Against a private gnome-keyring in its own D-Bus session (see this
// folder's CMakeLists.txt); the program keeps the room in the Secret Service.
class VarrelRoomKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }

  static std::vector<std::pair<std::string, std::string>> keyring_env() {
    return {{"MORVANE_TEST_CREDENTIAL_STORE", ""}};
  }

  // Swaps the secret under the same attributes, so the program's row still leads to it.
  // secret-tool reads the secret from its standard input, and pclose both ends that input and
  // waits for the exit status. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void replace_item(const std::string& id, const std::string& value) {
    ASSERT_EQ(std::system(("secret-tool clear service quillet account '" + id + "'").c_str()), 0);
    const std::string store = "secret-tool store --label=replaced service quillet account '" + id + "'";
    FILE* pipe = ::popen(store.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(value.data(), 1, value.size(), pipe);
    ASSERT_EQ(::pclose(pipe), 0);
  }

  TempFolder home_;
};

TEST_F(VarrelRoomKeyringTest, TheRoomLivesInTheKeyringAcrossRestartsUntilDeleted) {
  {
    Program program(home_, keyring_env());
    ASSERT_EQ(program.ask("save_varrel_room", {{"room", room("room-1")}})["ok"], true) << program.raw();
    program.stop();
  }
  std::string id;
  {
    Database db(data_folder(home_));
    id = db.text("SELECT id FROM secret_refs WHERE owner_type = 'varrel'");
  }
  ASSERT_FALSE(id.empty());
  // The row's id is the account name of the keyring item, which holds the whole room as compact
  // JSON.
  EXPECT_EQ(keyring_item(id), room_text("room-1"));

  Program program(home_, keyring_env());
  program.ask("load_varrel_room");
  EXPECT_THAT(program.raw(), ::testing::HasSubstr(R"("value":)" + room_text("room-1")));

  replace_item(id, R"({"roomId":"r","roomToken":")" + kToken + R"(","key":")" + kKey + R"(","createdAt":""})");
  // Reads twice to show that a failed load neither repairs nor removes the stored room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = program.ask("load_varrel_room");
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
        "Stored Varrel room is invalid: missing field `codeHash`"))
        << program.raw();
  }
  // Stores the room's JSON wrapped in a JSON string. That parses but has the wrong type, and an
  // error that quoted the value would reveal the token and the key.
  replace_item(id, json(room_text("room-1")).dump());
  auto answer = program.ask("load_varrel_room");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(program.raw().find(kToken), std::string::npos) << program.raw();
  EXPECT_EQ(program.raw().find(kKey), std::string::npos) << program.raw();

  // Deleting must work although the stored text can't be read as a room, and it has to remove both
  // the keyring item and the row.
  EXPECT_EQ(program.ask("delete_varrel_room")["value"], nullptr) << program.raw();
  EXPECT_EQ(program.ask("load_varrel_room")["value"], nullptr);
  EXPECT_EQ(keyring_item(id), "");
  EXPECT_EQ(program.ask("delete_varrel_room")["ok"], true);
  program.stop();
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs"), "0");
}

}  // namespace
}  // namespace morvane::commands::varrel_room_commands_test
