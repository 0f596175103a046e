/*
 * Runs the shell's commands through a real dispatcher and checks the helpers that decide what may
 * be opened or shown. The fixture's services start with no dialog and no clipboard reader; a test
 * installs a scripted one, calls a command by name and compares the JSON answer. Paths handed out
 * by a picker or a paste are also looked up in picked_assets afterwards. The last tests call the
 * URL and asset path rules directly, with tables of input and expected result.
 */
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "shell/asset_allowlist.hpp"
#include "shell/open_scope.hpp"
#include "shell/shell_commands.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::shell {
namespace {

// Answers each dialog with scripted paths and records what it was asked.
class ScriptedDialogs : public DialogProvider {
 public:
  std::vector<std::string> pick(const DialogRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::vector<DialogRequest> requests;
  std::vector<std::string> answer;
};

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() : runtime_(async::RuntimeOptions{1, 1}), dispatcher_(table(), runtime_, app::AppHandle()) {}

  // Runs while the constructor is still initialising members and reads services_, so services_ has
  // to stay declared before dispatcher_.
  app::CommandTable table() {
    app::CommandTable commands;
    register_shell_commands(commands, services_);
    return commands;
  }

  app::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // The callback fills this local by reference, so a command must answer before dispatch
    // returns; the check below demands it.
    std::optional<app::Answer> answer;
    app::Invocation invocation{command, std::move(args), [&](app::Answer a) { answer = std::move(a); }};
    dispatcher_.dispatch(std::move(invocation));
    EXPECT_TRUE(answer) << command << " answers before dispatch returns";
    return answer.value_or(app::Answer{});
  }

  ShellServices services_;
  async::Runtime runtime_;
  app::Dispatcher dispatcher_;
};

// The pickers for one path answer null when nothing is chosen, while the picker for several
// answers an empty list.
TEST_F(ShellCommandsTest, PickersWithoutADialogAnswerNothingChosen) {
  EXPECT_EQ(call("pick_local_file"), app::ok_answer("null"));
  EXPECT_EQ(call("pick_local_files"), app::ok_answer("[]"));
  EXPECT_EQ(call("pick_local_folder"), app::ok_answer("null"));
  EXPECT_EQ(call("pick_local_executable"), app::ok_answer("null"));
}

TEST_F(ShellCommandsTest, PickersAskTheirDialogAndAnswerPathTexts) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  services_.dialogs->install(dialogs);
  // With two paths on offer, the single pickers must take the first and pick_local_files both. The
  // byte FF is not valid UTF-8, so it reaches the JSON as the replacement character, EF BF BD.
  dialogs->answer = {"/home/u/a.png", "/home/u/b\xFF.png"};

  EXPECT_EQ(call("pick_local_file"), app::ok_answer(R"("/home/u/a.png")"));
  EXPECT_EQ(call("pick_local_files"), app::ok_answer("[\"/home/u/a.png\",\"/home/u/b\xEF\xBF\xBD.png\"]"));
  EXPECT_EQ(call("pick_local_folder"), app::ok_answer(R"("/home/u/a.png")"));
  EXPECT_EQ(call("pick_local_executable"), app::ok_answer(R"("/home/u/a.png")"));
  dialogs->answer.clear();
  EXPECT_EQ(call("pick_local_files"), app::ok_answer("[]"));

  // Four pickers plus the repeated pick_local_files with nothing chosen; the table below covers
  // the first four.
  ASSERT_EQ(dialogs->requests.size(), 5u);
  const std::pair<DialogKind, std::string> asked[] = {{DialogKind::open_file, "Select file"},
                                                      {DialogKind::open_files, "Select files"},
                                                      {DialogKind::choose_folder, "Select folder"},
                                                      {DialogKind::open_file, "Select executable"}};
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    EXPECT_EQ(dialogs->requests[i].kind, asked[i].first);
    EXPECT_EQ(dialogs->requests[i].title, asked[i].second);
  }
  EXPECT_TRUE(dialogs->requests[0].filter_name.empty());
  EXPECT_EQ(dialogs->requests[3].filter_name, "Executable");
  EXPECT_EQ(dialogs->requests[3].filter_extensions, std::vector<std::string>{"exe"});

  // Picked files, and only those, may be shown on the asset scheme.
  EXPECT_TRUE(services_.picked_assets->allowed("/home/u/a.png"));
  // Approval is per path: neither a neighbour in the same folder nor the folder itself gains it.
  EXPECT_FALSE(services_.picked_assets->allowed("/home/u/other.png"));
  EXPECT_FALSE(services_.picked_assets->allowed("/home/u"));
}

class ScriptedClipboard : public ClipboardReader {
 public:
  ClipboardFiles read() override { return held; }
  ClipboardFiles held;
};

TEST_F(ShellCommandsTest, APasteAttachesTheClipboardsFilesElseItsImageStoredAsAnUpload) {
  EXPECT_EQ(call("read_clipboard_files"), app::ok_answer("[]")) << "no window, no clipboard";
  auto clipboard = std::make_shared<ScriptedClipboard>();
  services_.clipboard->install(clipboard);
  EXPECT_EQ(call("read_clipboard_files"), app::ok_answer("[]")) << "an empty clipboard";

  clipboard->held.paths = {"/home/u/notes.txt"};
  clipboard->held.png = "\x89PNG\r\n\x1a\n";  // files win over an image beside them
  EXPECT_EQ(call("read_clipboard_files"), app::ok_answer(R"(["/home/u/notes.txt"])"));
  EXPECT_TRUE(services_.picked_assets->allowed("/home/u/notes.txt"));

  const std::filesystem::path temp = std::filesystem::path(::testing::TempDir()) / "paste-upload";
  // Files left by an earlier run would upset the count of stored uploads at the end.
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp);
  ClipboardFiles image;
  // The eight-byte PNG signature followed by 24 zero bytes. This is accepted, so the check does
  // not demand a picture that can be decoded.
  image.png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  // Called directly rather than through the command, so that the upload folder lies under the
  // test's own temporary directory.
  auto stored = pasted_file_paths(image, *services_.picked_assets, temp);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE(stored->front().ends_with("pasted-image.png")) << stored->front();
  std::ifstream in(stored->front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image.png);
  EXPECT_TRUE(services_.picked_assets->allowed(stored->front()));

  // Bytes that are no PNG are refused and nothing is stored.
  image.png = "not an image";
  EXPECT_FALSE(pasted_file_paths(image, *services_.picked_assets, temp));
  // The one entry is the paste stored above; a second would mean that the refused bytes had left
  // something behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp / "morvane-varrel-uploads"), {}), 1);
  std::filesystem::remove_all(temp);
}

TEST_F(ShellCommandsTest, UploadReadsItsArgumentsInOrderBeforeWriting) {
  // mimeType is left out while the other two arguments are given, so the error must name it.
  auto missing = call("write_varrel_upload_temp", {{"fileName", "a.png"}, {"dataBase64", "AAAA"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("mimeType"), std::string::npos) << missing.json;
  EXPECT_EQ(call("write_varrel_upload_temp", {{"fileName", "a.txt"}, {"mimeType", "text/plain"}, {"dataBase64", "AAAA"}}),
            app::error_answer("Varrel uploads currently support images only."));
}

TEST_F(ShellCommandsTest, CancelDesktopUpdateCancelsTheLatestOperation) {
  EXPECT_EQ(call("cancel_desktop_update"), app::ok_answer("null")) << "nothing ever started";
  // Two operations are open together, so a cancel has to choose. It marks the second, and
  // repeating it does not move on to the first.
  auto first = services_.updates->begin_operation();
  auto second = services_.updates->begin_operation();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(call("cancel_desktop_update"), app::ok_answer("null"));
  EXPECT_EQ(call("cancel_desktop_update"), app::ok_answer("null"));
  EXPECT_TRUE(second->is_cancelled());
  EXPECT_FALSE(first->is_cancelled()) << "only the operation started last";

  // An exception leaving with_lock passes through to the caller and also poisons the lock, so the
  // next cancel answers an error instead of null.
  EXPECT_THROW((void)services_.updates->with_lock([](auto&) { throw std::runtime_error("task failed"); }),
               std::runtime_error);
  EXPECT_EQ(call("cancel_desktop_update"), app::error_answer("poisoned lock: another task failed inside"));
}

TEST(OpenScopeTest, OpensHttpsMailtoAndLoopbackHttpWithAPortOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/page", true},
      {"https://any.host:8443/x?y#z", true},
      {"mailto:someone@example.com", true},
      {"http://localhost:1420/", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000/path", true},
      {"http://localhost/", false},
      {"http://localhost", false},
      {"http://localhost:/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://localhost:80.evil.example/", false},
      {"http://example.com/", false},
      {"http://127.0.0.2:80/", false},
      {"tel:+123456", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"morvane://localhost/index.html", false},
      {"https://example.com/a b", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(url_in_open_scope(url), allowed) << url;
  }
}

TEST(AssetAllowlistTest, AssetRequestPathsDecodeToAbsolutePathsOnly) {
  // One leading slash is dropped, the rest is percent-decoded, and the result must be absolute.
  // "/%2Fhome" would give "/home", while "/home%2Fu.png" gives the relative "home/u.png" and is
  // refused, as are a NUL byte and an escape cut short.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"//home/u/a.png", "/home/u/a.png"},
      {"/home%2Fu.png", std::nullopt},
      {"/%2Fx%00.png", std::nullopt},
      {"/%2Fx%2", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& [request, path] : cases) {
    EXPECT_EQ(asset_request_path(request), path) << request;
  }
  // The type follows the extension of the last path part, with letter case ignored, so "/a.png/b"
  // has none.
  EXPECT_EQ(local_image_type("/a/b.PNG"), "image/png");
  EXPECT_EQ(local_image_type("/a/b.jpeg"), "image/jpeg");
  EXPECT_EQ(local_image_type("/a/b.svg"), std::nullopt) << "no document that could carry script";
  EXPECT_EQ(local_image_type("/a/b.html"), std::nullopt);
  EXPECT_EQ(local_image_type("/a.png/b"), std::nullopt);
}

}  // namespace
}  // namespace morvane::shell
