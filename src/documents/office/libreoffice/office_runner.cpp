/*
 * Takes one Word or Excel tool call from path authorization to its JSON result.
 * run_office_com_operation authorizes the paths, prepares an output folder if the tool produces a
 * file, checks Excel formulas and then hands over to run_session, which writes the helper script,
 * runs it in the sandbox and decodes its one-line answer. Two folders with different lifetimes are
 * involved: the private call folder goes when run_session returns, while the output folder lives
 * as long as someone holds its ScratchFolderGuard. Once begin_office_operation has succeeded, each
 * return is preceded by finish_office_operation.
 */
#include "documents/office/libreoffice/office_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "documents/office/libreoffice/office_automation_texts.hpp"
#include "documents/office/libreoffice/office_availability.hpp"
#include "documents/office/libreoffice/office_formula_safety.hpp"
#include "documents/office/libreoffice/office_helper_text.hpp"
#include "documents/office/libreoffice/office_process.hpp"
#include "file_access/local_path_authorization.hpp"
#include "file_access/office_output.hpp"
#include "utils/ids.hpp"
#include "utils/sha256.hpp"

namespace morvane::documents {

namespace fs = std::filesystem;

// Uses the error_code overload because an exception leaving a destructor would end the program. A
// folder that was never made is no error either, so the guard may exist before its folder does.
ScratchFolderGuard::~ScratchFolderGuard() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

namespace {

// Decides whether a call gets an output folder, a guard and a "_nativeOutput" argument. Only the
// end of the id counts.
bool is_producing(std::string_view tool_id) {
  return tool_id.ends_with("create") || tool_id.ends_with("apply_operations") || tool_id.ends_with("render");
}

// Gives 300 seconds to an id that contains one of the three words anywhere, and 120 seconds to the
// rest. In a testing build the environment value, in milliseconds, replaces both.
std::chrono::milliseconds deadline_of(std::string_view tool_id) {
#ifdef MORVANE_TESTING
  if (const char* ms = std::getenv("MORVANE_TEST_OFFICE_DEADLINE_MS"); ms != nullptr && *ms != '\0')
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  const bool long_call = tool_id.find("create") != std::string_view::npos ||
                         tool_id.find("apply_operations") != std::string_view::npos ||
                         tool_id.find("render") != std::string_view::npos;
  return std::chrono::seconds(long_call ? 300 : 120);
}

// A render gives a PDF for either application, so it is tested before the application is looked
// at.
std::string output_extension(std::string_view application, std::string_view tool_id) {
  if (tool_id.ends_with("render")) return "pdf";
  return application == "word" ? "docx" : "xlsx";
}

// The private folder of the process itself: its profile and the helper.
struct CallFolder {
  fs::path path;
  ~CallFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// O_EXCL makes the open fail if the name already exists, even as a symlink, so the script is
// always a new file, readable and writable by its owner alone.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t sent = 0;
  // write may take only part of the text: if 4 of 10 bytes go out, the next round starts at offset
  // 4. A failure leaves the loop early and shows up below as sent being smaller than the text.
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (sent != text.size()) return std::unexpected(std::string("short write"));
  return {};
}

// The test helper is a command of one element and the real one has two; run_session tells them
// apart by that size.
std::vector<std::string> helper_command(const fs::path& script) {
#ifdef MORVANE_TESTING
  if (const char* fake = std::getenv("MORVANE_TEST_OFFICE_HELPER"); fake != nullptr && *fake != '\0') return {fake};
#endif
  return {"/usr/bin/python3", script.string()};
}

// Runs the session in its sandbox: the answer's value or error text, or
// none when no answer came (deadline, or an end without one).
std::expected<std::optional<std::expected<nlohmann::json, std::string>>, std::string> run_session(
    const fs::path& scratch_root, const std::optional<fs::path>& output_folder, std::string_view application,
    std::string_view tool_id, const nlohmann::json& arguments, const async::CancellationToken* cancel) {
  // The destructor removes this folder on every way out. The answer is held in memory by then, so
  // nothing of it is lost.
  CallFolder folder{scratch_root / new_prefixed_id("office-call")};
  std::error_code error;
  if (!fs::create_directory(folder.path, error)) {
    return std::unexpected(fmt::format(fmt::runtime(kOfficeHelperStartFailed), error.message()));
  }
  fs::permissions(folder.path, fs::perms::owner_all, error);
  const fs::path script = folder.path / "office_helper.py";
  if (auto written = write_private_file(script, office_helper_script()); !written) {
    return std::unexpected(fmt::format(fmt::runtime(kOfficeHelperStartFailed), written.error()));
  }
  OfficeProcessCall call;
  call.command = helper_command(script);
  // Must be the first writable folder: run_office_process makes that one the working folder and
  // HOME, which keeps the profile out of the output folder.
  call.writable.push_back(folder.path);
  if (output_folder) call.writable.push_back(*output_folder);
  // The installation, wherever it is, and the source file alone: a file its
  // links name beside it stays out of reach.
  call.readable.push_back(fs::path(office_program_path()).parent_path().parent_path());
  // The source goes on the read-only list even for apply_operations, whose path was authorized for
  // writing. The helper's result belongs in the output folder.
  if (arguments.is_object()) {
    if (auto path = arguments.find("path"); path != arguments.end() && path->is_string()) {
      call.readable.push_back(fs::path(path->get<std::string>()));
    }
  }
#ifdef MORVANE_TESTING
  // A scripted helper may read what its test leaves beside it.
  if (call.command.size() == 1) call.readable.push_back(fs::path(call.command.front()).parent_path());
#endif
  // Without indentation, and with line breaks inside strings escaped, the request stays on the one
  // line the helper reads. The replace handler substitutes invalid UTF-8, where the default would
  // throw.
  call.request = nlohmann::json{{"application", application},
                                {"toolId", tool_id},
                                {"arguments", arguments},
                                {"program", office_program_path()},
                                {"scratch", folder.path.string()}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  call.deadline = deadline_of(tool_id);
  if (cancel != nullptr) call.cancel = *cancel;
  auto line = run_office_process(call);
  // Three outcomes are kept apart: an outer error when the sandbox did not start or the call was
  // cancelled, an empty optional when no answer line came, and an inner value or error when one
  // did.
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line) return std::optional<std::expected<nlohmann::json, std::string>>();
  // With exceptions turned off, a line that is not JSON comes back as a discarded value, which the
  // next test catches.
  auto answer = nlohmann::json::parse(**line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok")) {
    return std::optional<std::expected<nlohmann::json, std::string>>(
        std::unexpected(fmt::format(fmt::runtime(kOfficeHelperAnswerInvalid), line->value().substr(0, 200))));
  }
  // Success needs both keys. An answer of {"ok": true} alone falls through and is reported as
  // "office_failed".
  if (answer["ok"] == true && answer.contains("value"))
    return std::optional<std::expected<nlohmann::json, std::string>>(answer["value"]);
  const auto text = answer.value("error", std::string("office_failed"));
  return std::optional<std::expected<nlohmann::json, std::string>>(std::unexpected(text));
}

}  // namespace

std::expected<OfficeComOutput, std::string> run_office_com_operation(
    const file_access::FileAccessContext& context, const std::vector<file_access::TemporaryFileAccessGrant>& grants,
    std::string_view application, std::string_view tool_id, const nlohmann::json& arguments,
    const async::CancellationToken* cancel) {
  // A copy, because "_nativeOutput" is added further down and the caller's arguments must stay as
  // they were.
  nlohmann::json copy = arguments;
  std::vector<file_access::LocalPathRequest> requests;
  if (copy.is_object()) {
    if (auto path = copy.find("path"); path != copy.end() && path->is_string()) {
      // Applying operations needs write access to the source path, other tools only read access.
      requests.push_back({path->get<std::string>(), tool_id.ends_with("apply_operations")
                                                        ? file_access::FileAccessTier::Write
                                                        : file_access::FileAccessTier::Read});
    }
  }
  const bool producing = is_producing(tool_id);
  const fs::path output = file_access::office_output_path(context, output_extension(application, tool_id));
  fs::path qa_pdf = output;
  // Puts the second file beside the first: "a.docx" gives "a.qa.pdf".
  qa_pdf.replace_extension("qa.pdf");
  std::shared_ptr<ScratchFolderGuard> scratch;
  if (producing) {
    // Made before the folder, so that every later failure return removes whatever was created by
    // then.
    scratch = std::make_shared<ScratchFolderGuard>(output.parent_path());
    requests.push_back({output.string(), file_access::FileAccessTier::Write});
    requests.push_back({qa_pdf.string(), file_access::FileAccessTier::Write});
  }
  // Source, output and QA paths are authorized together and before anything is created, so a
  // refusal leaves no new folder behind.
  auto authorized = file_access::authorize_local_paths(context, requests, grants);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  // Held until the function returns, so it covers the helper's run and the hashing. Being declared
  // after scratch, it is destroyed first, before a failing call removes the folder.
  std::optional<file_access::PinnedPaths> output_pins;
  if (producing) {
    auto created = file_access::create_office_output_folder(output);
    if (!created) return std::unexpected(std::move(created.error()));
    output_pins.emplace(std::move(*created));
    // Setting a key on a JSON array or string throws, so arguments of another type are turned away
    // first.
    if (!copy.is_object()) return std::unexpected(std::string(kOfficeArgumentsNotObject));
    copy["_nativeOutput"] = output.string();
  }
  // Comes before begin_office_operation, so a refused formula needs no matching finish call.
  if (application == "excel" && (tool_id.ends_with(".create") || tool_id.ends_with("apply_operations"))) {
    if (auto safe = check_excel_operation_formulas(copy); !safe) return std::unexpected(std::move(safe.error()));
  }
  if (auto begun = begin_office_operation(application, tool_id); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto answer = run_session(context.scratch_root,
                            producing ? std::optional<fs::path>(output.parent_path()) : std::nullopt, application,
                            tool_id, copy, cancel);
  if (!answer) {
    finish_office_operation(application, answer.error(), false);
    return std::unexpected(std::move(answer.error()));
  }
  // Covers both a passed deadline and a helper that ended without a line; the two get the same
  // timeout text. This is the only place that passes true to finish_office_operation.
  if (!*answer) {
    auto text = fmt::format(fmt::runtime(kOfficeTimeout), tool_id);
    finish_office_operation(application, text, true);
    return std::unexpected(std::move(text));
  }
  auto result = std::move(**answer);
  if (!result) {
    finish_office_operation(application, result.error(), false);
    return std::unexpected(std::move(result.error()));
  }
  nlohmann::json value = std::move(*result);
  if (value.is_object() && value.contains("outputPath")) {
    // The helper names only files of this call's folder.
    const auto named = value["outputPath"].get<std::string>();
    // The path must match the one handed out, character for character. Any other is dropped from
    // the value, while the call still succeeds, without a digest being computed here.
    if (named != output.string()) {
      value.erase("outputPath");
    } else {
      auto digest = file_sha256_hex(named);
      if (!digest) {
        finish_office_operation(application, digest.error(), false);
        return std::unexpected(std::move(digest.error()));
      }
      value["sha256"] = *digest;
    }
  }
  // A value that is not a string also compares unequal and is dropped.
  if (value.is_object() && value.contains("qaPdfPath") && value["qaPdfPath"] != qa_pdf.string()) {
    value.erase("qaPdfPath");
  }
  finish_office_operation(application, std::nullopt, false);
  // Passes the guard on to the caller, who must keep it for as long as the output file is needed.
  // It is null for tools that produce nothing.
  return OfficeComOutput{std::move(value), std::move(scratch)};
}

}  // namespace morvane::documents
