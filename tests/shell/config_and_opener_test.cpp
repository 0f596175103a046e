/*
 * Checks the built-in configuration, the opener that hands files to the desktop, and the text
 * forms of drag and drop. The configuration tests pin constants and follow the plugin JSON down to
 * the updater's key. The opener tests write small files to a temporary folder named after the
 * process id, first to see which are refused, then to start a probe application that records the
 * environment it was given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app_config.hpp"
#include "shell/window/drop_events.hpp"
#include "shell/opener.hpp"
#include "utils/base64.hpp"
#include "utils/own_environment.hpp"

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(AppConfigTest, IdentityAndTheOneWindow) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.identifier, "com.morvane.desktop");
  EXPECT_EQ(config.product_name, "morvane-desktop");
  EXPECT_EQ(config.version, "0.1.9");
  // The version is held both as text and as numbers, so these two expectations have to change
  // together.
  EXPECT_EQ(config.package_version, (SemanticVersion{0, 1, 9}));
  EXPECT_EQ(config.description, "A desktop application for managing and monitoring agent processes.");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.url, "index.html");
  EXPECT_EQ(config.window.title, "Morvane");
  EXPECT_EQ(std::pair(config.window.width, config.window.height), std::pair(1280, 720));
  EXPECT_EQ(std::pair(config.window.min_width, config.window.min_height), std::pair(1024, 576));
  EXPECT_FALSE(config.window.decorations);
  EXPECT_TRUE(config.window.drag_drop_enabled);
  EXPECT_FALSE(config.window.zoom_hotkeys_enabled);
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
}

TEST(AppConfigTest, TheUpdaterEntryNamesTheLinuxTargetAndNothingOfWindows) {
  const auto plugins = nlohmann::json::parse(app_config().plugins_json);
  const auto& updater = plugins.at("updater");
  EXPECT_EQ(updater.at("platform"), "linux");
  EXPECT_EQ(updater.at("target"), "linux-x86_64");
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array({"https://services.morvane.app/releases/desktop/stable/linux-x86_64/manifest.json"}));
  EXPECT_FALSE(updater.contains("windows"));
  EXPECT_EQ(plugins.dump().find("windows"), std::string::npos) << plugins.dump();
}

TEST(AppConfigTest, UpdaterPublicKeyIsAMinisignKeyOfOurOwn) {
  auto key = update_public_key(app_config().plugins_json);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 152u);
  // The key is wrapped twice: the outer base64 holds a text file with a comment line and a key
  // line, and the key line is base64 again. Its 42 bytes are 2 for "Ed", 8 for the key id and 32
  // for the public key.
  auto file = base64_decode(*key);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
  const auto key_line = file->substr(file->find('\n') + 1);
  auto raw = base64_decode(key_line.substr(0, key_line.find('\n')));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 42u) << "\"Ed\", key id, Ed25519 public key";
  EXPECT_TRUE(raw->starts_with("Ed"));

  // Only presence and type matter here: "abc" is accepted although it is no real key, and each
  // failure, unparsable JSON included, gives the same error text.
  const std::pair<const char*, bool> cases[] = {
      {R"({"updater":{"pubkey":"abc"}})", true},   {R"({"updater":{"pubkey":7}})", false},
      {R"({"updater":{}})", false},                {R"({"updater":"x"})", false},
      {R"({})", false},                            {"not json", false},
  };
  for (const auto& [plugins, ok] : cases) {
    auto read = update_public_key(plugins);
    EXPECT_EQ(read.has_value(), ok) << plugins;
    if (!read) {
      EXPECT_EQ(read.error(), "Missing updater public key.");
    }
  }
  EXPECT_EQ(update_public_key(R"({"updater":{"pubkey":"abc"}})").value(), "abc");
}

TEST(AppConfigTest, SemanticVersionsParseStrictly) {
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  EXPECT_TRUE(parse_semantic_version("0.1.9-beta"));
  // A suffix after a hyphen is allowed but must not be empty: "0.1.9-beta" parses and "0.1.9-"
  // does not.
  for (const char* bad : {"", "0.1", "0.1.9.1", "v0.1.9", "0.1.x", "0..9", "0.1.9-"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(OpenerTest, FilesThatCouldRunAreRefused) {
  const fs::path root = fs::temp_directory_path() / fmt::format("opener-test-{}", ::getpid());
  fs::create_directories(root);
  struct Case {
    std::string name;
    std::string content;
    bool executable_bit;
    bool runs;
  };
  // One sign is enough: the executable bit (tool), the first bytes ("#!" or the ELF mark, whatever
  // the extension), or the extension alone (the last four). The ELF text is split into two
  // literals because E is a hex digit and would otherwise join the \x7f escape.
  const Case cases[] = {
      {"notes.txt", "hello\n", false, false},
      {"picture.png", "\x89PNG\r\n\x1a\n", false, false},
      {"report.pdf", "%PDF-1.7\n", false, false},
      {"tool", "plain words\n", true, true},
      {"script.txt", "#!/bin/sh\necho hi\n", false, true},
      {"binary.dat", "\x7f" "ELF\x02\x01", false, true},
      {"launcher.desktop", "[Desktop Entry]\n", false, true},
      {"App.AppImage", "data", false, true},
      {"install.sh", "echo hi\n", false, true},
      {"run.py", "print(1)\n", false, true},
  };
  for (const auto& c : cases) {
    const fs::path path = root / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    fs::permissions(path, c.executable_bit ? fs::perms(0755) : fs::perms(0644));
    EXPECT_EQ(could_run(path.string()), c.runs) << c.name;
    // open_path is tried for refused files only; a file that passes would be handed to the
    // desktop's default application.
    if (c.runs) {
      EXPECT_EQ(open_path(path.string()).error(), "This file type cannot be opened directly.") << c.name;
    }
  }
  EXPECT_FALSE(open_path((root / "missing.txt").string()));
  EXPECT_EQ(open_url("tel:123").error(), "This address cannot be opened.");
  EXPECT_EQ(open_url("http://example.com/").error(), "This address cannot be opened.");
  fs::remove_all(root);
}

// A fake default application for text files writes the environment it got.
TEST(OpenerTest, TheApplicationStartedGetsNoneOfTheProgramsOwnVariables) {
  const fs::path root = fs::temp_directory_path() / fmt::format("opener-env-test-{}", ::getpid());
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  const fs::path out = root / "environment.txt";
  // The probe writes to a .part file and then renames it, so the wait below, which looks only for
  // the final name, cannot read a half-written environment.
  std::ofstream(root / "data" / "applications" / "morvane-env-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe\nMimeType=text/plain;\n"
      << "Exec=/bin/sh -c \"env > " << out.string() << ".part && mv " << out.string() << ".part " << out.string()
      << "\" sh %f\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/plain=morvane-env-probe.desktop\n";
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("MORVANE_TEST_PLAIN_VARIABLE", "passed", 1);
  ::unsetenv("MORVANE_TEST_OWN_VARIABLE");
  // This variable is set through set_own_variable and the plain one through setenv; the started
  // application must see the second and not the first.
  set_own_variable("MORVANE_TEST_OWN_VARIABLE", "kept-out");
  const fs::path notes = root / "notes.txt";
  std::ofstream(notes) << "hello\n";

  ASSERT_TRUE(open_path(notes.string())) << "no default application started";
  // The application runs on its own after open_path returns, so this polls up to 200 times at 25
  // ms, about five seconds. If the file never appears, the text stays empty and the first check
  // fails.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream file(out);
  const std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(environment.find("MORVANE_TEST_PLAIN_VARIABLE=passed"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("MORVANE_TEST_OWN_VARIABLE"), std::string::npos) << environment;
  fs::remove_all(root);
}

TEST(DropEventsTest, UriListsBecomeLocalPathsAndPayloads) {
  // Comment lines, other schemes and text that is no URI are skipped without failing the list. %FF
  // decodes to a byte that is not valid UTF-8, hence the replacement character.
  const std::string list =
      "# a comment\r\nfile:///home/u/a%20b.png\r\nhttps://example.com/x\r\nfile:///tmp/%FF.txt\r\n\r\nnot a uri\n";
  EXPECT_EQ(paths_from_uri_list(list),
            (std::vector<std::string>{"/home/u/a b.png", "/tmp/\xEF\xBF\xBD.txt"}));
  const std::vector<std::string> paths{"/a", "/b"};
  EXPECT_EQ(drag_payload(&paths, 10, 20.5), R"({"paths":["/a","/b"],"position":{"x":10.0,"y":20.5}})");
  // Without a path list the "paths" key is left out, not sent empty. Whole coordinates are still
  // written with a decimal point.
  EXPECT_EQ(drag_payload(nullptr, 1, 2), R"({"position":{"x":1.0,"y":2.0}})");
}

}  // namespace
}  // namespace morvane::shell
