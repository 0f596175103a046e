#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "child_process.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::app {
namespace {

using testing::ChildProcess;
using testing::TempFolder;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testing::kBound;
using testing::kProgram;

// Named apart from the headless helpers' data_folder, which a unity batch may bring in.
std::string program_data_folder(const TempFolder& home) { return (home.path() / "com.morvane.desktop").string(); }

TEST(ProcessTest, PrintsItsVersionAndRefusesUnknownOptions) {
  TempFolder home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "morvane 0.1.9\n"},
      {{"--frobnicate"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ChildProcess child(kProgram, c.args, {{"XDG_DATA_HOME", home.path().string()}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(kBound), c.status);
    EXPECT_EQ(child.stdout_text(), c.out);
  }
  EXPECT_FALSE(fs::exists(program_data_folder(home))) << "no data folder for a run that serves nothing";
}

TEST(ProcessTest, HeadlessShellAnswersAndShutsDownInOrderAtEndOfInput) {
  // Without a display, no option falls back to the headless shell.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "(no option)" : args.front());
    TempFolder home;
    ChildProcess child(kProgram, args,
                       {{"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(child.started());
    child.write("{\"id\":1,\"cmd\":\"no_such\"}\n");
    EXPECT_EQ(child.read_line(kBound), R"({"id":1,"ok":false,"error":"Command no_such not found"})");
    child.write("{broken\n{\"id\":2,\"cmd\":\"Get_settings\",\"args\":{}}\n");
    auto broken = child.read_line(kBound);
    ASSERT_TRUE(broken.has_value());
    EXPECT_EQ(broken->rfind(R"({"id":null,"ok":false,"error":"Invalid request: )", 0), 0u) << *broken;
    EXPECT_EQ(child.read_line(kBound), R"({"id":2,"ok":false,"error":"Command Get_settings not found"})");
    child.close_stdin();

    EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), "") << "diagnostics belong on standard error";
    EXPECT_NE(child.stderr_text().find("[storage] phase=kernel_shutdown "), std::string::npos) << child.stderr_text();
    // A start with nothing to recover takes no write: the writer's set-up
    // stays off the way to the first answer.
    EXPECT_NE(child.stderr_text().find(" writes=0 "), std::string::npos) << child.stderr_text();

    const fs::path data = program_data_folder(home);
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(data / "morvane-v05.sqlite"));
    // The WAL was emptied on the way out (SQLite may also remove the file).
    const fs::path wal = data / "morvane-v05.sqlite-wal";
    if (fs::exists(wal)) {
      EXPECT_EQ(fs::file_size(wal), 0u);
    }
  }
}

// A browser profile that a killed program left goes once the first answer
// is out, while the program runs on, or on the way out of a program that
// answered nothing.
TEST(ProcessTest, ALeftBrowserProfileGoesAfterTheFirstAnswerOrAtTheEnd) {
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "one request" : "no request");
    TempFolder home;
    const fs::path temp = home.path() / "tmp";
    const fs::path left = temp / "morvane-browser-left";
    fs::create_directories(left);
    std::ofstream(left / "owner.lock").put('\n');
    ChildProcess child(kProgram, {"--headless"},
                       {{"XDG_DATA_HOME", home.path().string()},
                        {"TMPDIR", temp.string()},
                        {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", ""},
                        {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}});
    ASSERT_TRUE(child.started());
    if (asks) {
      child.write("{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n");
      auto answer = child.read_line(kBound);
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
      for (int i = 0; i < 1000 && fs::exists(left); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(fs::exists(left)) << "still there with the program running";
    }
    child.close_stdin();
    EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
    EXPECT_FALSE(fs::exists(left));
  }
}

// Bytes that are not UTF-8, wherever they stand in a line, never reach an
// answer as they are: every answer parses as strict JSON.
TEST(ProcessTest, EveryAnswerToBytesThatAreNotUtf8IsValidJson) {
  TempFolder home;
  ChildProcess child(kProgram, {"--headless"},
                     {{"XDG_DATA_HOME", home.path().string()}, {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}});
  ASSERT_TRUE(child.started());
  const std::vector<std::string> lines = {
      "{\"id\":2,\"cmd\":\"save_skill\",\"args\":{\"name\":\"\xff\xfe\"}}",
      "{\"id\":3,\"cmd\":\"save_skill\",\"args\":{\"\x80name\":1}}",
      "{\"id\":4,\"cmd\":\"get_settings\",\"args\":{\"x\":\"\xe2\x82\"}}",
      "{\"id\":5,\"cmd\":\"\xc0\xaf\"}",
      "\xff{\"id\":6}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    child.write(line + "\n");
    const auto answer = child.read_line(kBound);
    ASSERT_TRUE(answer.has_value());
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(*answer)) << *answer;
    EXPECT_EQ(parsed.at("ok"), false) << *answer;
    EXPECT_TRUE(parsed.at("error").is_string()) << *answer;
  }
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
}

// A first start killed while it creates the database (one transaction for
// the schema, then the switch to WAL), or at any moment around it, leaves a
// data folder the next start opens and answers from.
TEST(ProcessTest, AFirstStartKilledAtAnyMomentLeavesAFolderTheNextStartOpens) {
  for (int delay_ms = 0; delay_ms <= 40; delay_ms += 4) {
    SCOPED_TRACE(delay_ms);
    TempFolder home;
    {
      ChildProcess first(kProgram, {"--headless"}, {{"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", ""}});
      ASSERT_TRUE(first.started());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_TRUE(first.signal(SIGKILL));
      first.wait_exit(kBound);
    }
    ChildProcess next(kProgram, {"--headless"}, {{"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", ""}});
    ASSERT_TRUE(next.started());
    next.write("{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n");
    const auto settings = next.read_line(kBound);
    ASSERT_TRUE(settings.has_value()) << next.stderr_text();
    EXPECT_EQ(settings->rfind(R"({"id":1,"ok":true,)", 0), 0u) << *settings;
    next.close_stdin();
    EXPECT_EQ(next.wait_exit(kBound), 0) << next.stderr_text();
  }
}

TEST(ProcessTest, HeadlessShellShutsDownInOrderOnAnEndSignal) {
  struct Case {
    std::string name;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"SIGHUP", {SIGHUP}},
      // A second signal during the shutdown changes nothing.
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home;
    ChildProcess child(kProgram, {"--headless"},
                       {{"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(child.started());
    child.write("{\"id\":1,\"cmd\":\"no_such\"}\n");
    ASSERT_EQ(child.read_line(kBound), R"({"id":1,"ok":false,"error":"Command no_such not found"})");
    // Standard input stays open: only the signal ends the shell.
    for (int signal : c.signals) ASSERT_TRUE(child.signal(signal));

    EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), "");
    EXPECT_NE(child.stderr_text().find("[storage] phase=kernel_shutdown "), std::string::npos) << child.stderr_text();
    const fs::path data = program_data_folder(home);
    EXPECT_TRUE(fs::exists(data / "morvane-v05.sqlite"));
    const fs::path wal = data / "morvane-v05.sqlite-wal";
    if (fs::exists(wal)) {
      EXPECT_EQ(fs::file_size(wal), 0u);
    }
  }
}

TEST(ProcessTest, AnEndSignalWithABacklogAnswersEveryRequestReadOnce) {
  // The program may stop reading while requests are still being written.
  std::signal(SIGPIPE, SIG_IGN);
  TempFolder home;
  ChildProcess child(kProgram, {"--headless"},
                     {{"XDG_DATA_HOME", home.path().string()}, {"MORVANE_TEST_CREDENTIAL_STORE", "memory"}});
  ASSERT_TRUE(child.started());
  const int requests = 3000;
  std::string input;
  for (int i = 0; i < requests; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"get_settings\"}\n";
  std::thread writer([&] { child.write(input); });
  auto first = child.read_line(kBound);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(child.signal(SIGINT));
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
  writer.join();

  std::string all = *first + "\n" + child.stdout_text();
  std::map<long, int> answered;
  int cancelled = 0;
  const std::string cancelled_text = R"(task \d+ was cancelled)";
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an unfinished line";
    const auto answer = nlohmann::json::parse(all.substr(at, end - at));
    at = end + 1;
    ++answered[answer.at("id").get<long>()];
    if (answer.at("ok").get<bool>()) continue;
    EXPECT_TRUE(morvane::testing::whole_match(answer.at("error").get<std::string>(), cancelled_text)) << answer.dump();
    ++cancelled;
  }
  ASSERT_FALSE(answered.empty());
  // Requests are read in order: every one up to the last answered was read,
  // and each is answered exactly once.
  const long highest = answered.rbegin()->first;
  for (long id = 0; id <= highest; ++id) EXPECT_EQ(answered[id], 1) << "request " << id;
  EXPECT_GT(cancelled, 0) << "the backlog was run instead of cancelled";
  EXPECT_NE(child.stderr_text().find("[storage] phase=kernel_shutdown "), std::string::npos) << child.stderr_text();
}

TEST(ProcessTest, HeadlessAndVersionRunsLoadNoWindowLibrary) {
  // The window, and what the program loads only on first use: the HTTP
  // engine's libcurl (with its TLS stack), the Secret Service's libsecret,
  // the opener's GIO, the publisher check's OpenSSL, the spreadsheet
  // writer's libxlsxwriter (with minizip).
  const std::vector<std::string> deferred_libraries = {
      "libgtk-3",          "libgdk-3",          "libwebkit2gtk",   "libjavascriptcoregtk", "libmorvane_window",
      "libcurl",           "libgnutls",         "libsecret",       "libgio",               "libmorvane_net",
      "libmorvane_secrets", "libmorvane_desktop", "libssl",         "libcrypto",            "libmorvane_cms",
      "libxlsxwriter",     "libminizip",        "libmorvane_xlsx"};
  TempFolder home;
  {
    // The loader lists every library it maps.
    ChildProcess child(kProgram, {"--version"}, {{"XDG_DATA_HOME", home.path().string()}, {"LD_DEBUG", "libs"}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(kBound), 0);
    EXPECT_NE(child.stderr_text().find("calling init"), std::string::npos) << "the loader reported nothing";
    for (const auto& library : deferred_libraries) {
      EXPECT_EQ(child.stderr_text().find(library), std::string::npos) << "--version loaded " << library;
    }
  }
  // A display named or not, --headless never loads the window.
  ChildProcess child(kProgram, {"--headless"}, {{"XDG_DATA_HOME", home.path().string()}, {"DISPLAY", ":0"}});
  ASSERT_TRUE(child.started());
  child.write("{\"id\":1,\"cmd\":\"no_such\"}\n");
  ASSERT_EQ(child.read_line(kBound), R"({"id":1,"ok":false,"error":"Command no_such not found"})");
  child.write("{\"id\":2,\"cmd\":\"get_settings\",\"args\":{}}\n");
  const auto settings = child.read_line(kBound);
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->rfind(R"({"id":2,"ok":true,)", 0), 0u) << *settings;
  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::stringstream mapped;
  mapped << maps.rdbuf();
  ASSERT_NE(mapped.str().find("libc.so"), std::string::npos) << "the mapping was not read";
  for (const auto& library : deferred_libraries) {
    EXPECT_EQ(mapped.str().find(library), std::string::npos) << "--headless mapped " << library;
  }
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
}

TEST(ProcessTest, AnExistingDataFolderOpenToOthersIsMadeOwnerOnly) {
  TempFolder home;
  const fs::path data = program_data_folder(home);
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ChildProcess child(kProgram, {"--headless"}, {{"XDG_DATA_HOME", home.path().string()}});
  ASSERT_TRUE(child.started());
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(kBound), 0) << child.stderr_text();
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ProcessTest, ASecondInstanceOnTheSameDataFolderFailsAndLeavesTheFirstAlone) {
  TempFolder home;
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", home.path().string()}};
  ChildProcess first(kProgram, {"--headless"}, env);
  ASSERT_TRUE(first.started());
  // An answer means the first instance has finished its set-up.
  first.write("{\"id\":1,\"cmd\":\"ping\"}\n");
  ASSERT_EQ(first.read_line(kBound), R"({"id":1,"ok":false,"error":"Command ping not found"})");

  ChildProcess second(kProgram, {"--headless"}, env);
  ASSERT_TRUE(second.started());
  second.write("{\"id\":1,\"cmd\":\"ping\"}\n");
  second.close_stdin();
  auto status = second.wait_exit(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(second.stdout_text(), "") << "a failed set-up answers nothing";
  const std::string& err = second.stderr_text();
  EXPECT_NE(err.find("[quality] phase=panic thread_id="), std::string::npos) << err;
  EXPECT_NE(err.find(" message=Failed to setup app: "), std::string::npos) << err;
  // The database's ownership lock refused it.
  EXPECT_NE(err.find("'database.lock'"), std::string::npos) << err;

  first.write("{\"id\":2,\"cmd\":\"ping\"}\n");
  EXPECT_EQ(first.read_line(kBound), R"({"id":2,"ok":false,"error":"Command ping not found"})");
  first.close_stdin();
  EXPECT_EQ(first.wait_exit(kBound), 0) << first.stderr_text();
}

}  // namespace
}  // namespace morvane::app
