/*
 * Plays back prepared dialog answers, with the script file itself as the queue: each pick reads it
 * whole, uses the first line and writes the remainder back. No position is kept in memory, so
 * lines added between picks are seen.
 */
#include "shell/scripted_dialog_provider.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace morvane::shell {

ScriptedDialogProvider::ScriptedDialogProvider(std::filesystem::path script) : script_(std::move(script)) {}

std::vector<std::string> ScriptedDialogProvider::pick(const DialogRequest& request) {
  // Reading and rewriting must be one step, or two concurrent picks on this provider could take
  // the same line.
  std::lock_guard lock(mutex_);
  std::string text;
  {
    std::ifstream in(script_, std::ios::binary);
    if (!in) return {};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (text.empty()) return {};
  // Without a newline the whole text is the line and the file is left empty.
  const auto end = text.find('\n');
  const std::string line = text.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : text.substr(end + 1);
  std::ofstream(script_, std::ios::binary | std::ios::trunc) << rest;

  std::vector<std::string> paths;
  std::istringstream fields(line);
  for (std::string path; std::getline(fields, path, '\t');) {
    // Doubled or trailing tabs add no path: "a\t\tb\t" gives "a" and "b".
    if (!path.empty()) paths.push_back(std::move(path));
  }
  // A single-choice dialog gives one path at most.
  if (request.kind != DialogKind::open_files && paths.size() > 1) paths.resize(1);
  return paths;
}

std::shared_ptr<DialogProvider> test_dialog_provider() {
#ifdef MORVANE_TESTING
  if (const char* script = std::getenv("MORVANE_TEST_DIALOG_SCRIPT"); script != nullptr && script[0] != '\0') {
    return std::make_shared<ScriptedDialogProvider>(script);
  }
#endif
  return nullptr;
}

}  // namespace morvane::shell
