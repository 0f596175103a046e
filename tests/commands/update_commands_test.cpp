/*
 * Starts the headless program against a fake release server and checks the commands that read,
 * check, download and cancel a desktop update. A test sets the manifest and installer to serve,
 * sends a command, and collects the status events up to the matching answer. A full download
 * passes through checking, downloading, verifying and ready, and leaves setup.exe and
 * pending.json, from which a new process works out its status without the network. The tests
 * compare answers, events, requested paths and files on disk, also after a cancel, a quit and a
 * kill.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/headless_program.hpp"
#include "release_fake/release_fake.hpp"
#include "updates/test_files.hpp"
#include "utils/base64.hpp"

namespace morvane::commands::update_commands_test {
namespace {

using app::testing::Program;
using app::testing::TempFolder;
using morvane::testing::FakeReleaseServer;
using morvane::testing::MinisignKey;
using morvane::testing::ScriptedResponse;
using nlohmann::json;
using updates::testing::read_all;
using updates::testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kPendingFile = "pending.json";
constexpr const char* kInstallerFile = "setup.exe";

// An answer and the "desktop-update" payloads sent before it.
struct Reply {
  json answer;
  std::vector<json> events;
  // Both as the program wrote them.
  std::string raw_answer;
  // Parsed objects compare equal whatever the order of their keys, so the raw lines are kept for
  // checks of the exact text.
  std::vector<std::string> raw_events;

  // Needs an answer that carries a status under "value". These are const lookups, which must not
  // be made for an absent key, so a refusal has to be read through answer["error"].
  std::string phase() const { return answer["value"]["phase"]; }
  // Merges only neighbouring repeats: checking, downloading, downloading, ready becomes checking,
  // downloading, ready. A phase that came back later would be listed again, so the order stays
  // visible.
  std::vector<std::string> phases() const {
    std::vector<std::string> seen;
    for (const auto& event : events)
      if (seen.empty() || seen.back() != event["phase"]) seen.push_back(event["phase"]);
    return seen;
  }
};

// The answers to `ids`, in whatever order they come, each with the events
// sent before it.
std::map<int, Reply> receive_replies(Program& program, const std::set<int>& ids) {
  std::map<int, Reply> replies;
  std::set<int> waiting = ids;
  // Ends when each id has its answer, when receive() gives null, or after 100000 lines, so a
  // program that keeps sending events cannot hold the test forever.
  for (int lines = 0; lines < 100000 && !waiting.empty(); ++lines) {
    json line = program.receive();
    if (line.is_null()) break;
    if (line.contains("event")) {
      if (line["event"] != "desktop-update") continue;
      // Events carry no request id, so one is credited to each request still unanswered. With two
      // ids waiting, both replies get it.
      for (const int id : waiting) {
        replies[id].events.push_back(line["payload"]);
        replies[id].raw_events.push_back(program.raw());
      }
      continue;
    }
    if (!line["id"].is_number_integer()) continue;
    const int id = line["id"].get<int>();
    // An answer nobody waits for is dropped and cannot be fetched later. Requests that may finish
    // in either order must therefore be passed in the same call.
    if (waiting.erase(id) == 0) continue;
    replies[id].answer = line;
    replies[id].raw_answer = program.raw();
  }
  return replies;
}

// If the output ends before the answer, the lookup still yields a Reply, whose answer is null.
Reply receive_reply(Program& program, int id) { return receive_replies(program, {id})[id]; }

Reply call(Program& program, const std::string& command, const json& args = json::object()) {
  return receive_reply(program, program.send(command, args));
}

json check_args(bool download, bool automatic) { return {{"download", download}, {"automatic", automatic}}; }

// An installer of `size` bytes that does not repeat within a part.
std::string installer_bytes(std::size_t size) {
  // Eight bytes a step: test code is built unoptimised and 300 MB byte by
  // byte took seconds.
  std::string bytes(size, '\0');
  // The fixed seed makes the same bytes on each run. It must not be zero, because these shifts and
  // xors turn zero into zero again.
  std::uint64_t x = 88172645463325252u;
  for (std::size_t at = 0; at < size; at += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: for 307217 bytes it starts at 307216 and copies one
    // byte, so nothing is written past the end.
    std::memcpy(bytes.data() + at, &x, std::min(sizeof x, size - at));
  }
  return bytes;
}

// The highest resident memory so far, in bytes, or 0 if the line cannot be found. The value
// follows the six characters of "VmHWM:" and is given in kB; stoull skips the blanks before it and
// stops at the unit, so 2048 kB becomes 2097152.
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::vector<std::string> staging_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error code overloads make a folder that does not exist yet give an empty list instead of
  // an exception, which matters to callers that poll before staging begins.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(".setup.exe.")) names.push_back(it->path().filename());
  }
  return names;
}

// Waits until the one staged temporary file holds `bytes` bytes; its size then.
std::uintmax_t wait_for_staged_bytes(const fs::path& folder, std::uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uintmax_t staged = 0;
  while (staged < bytes && std::chrono::steady_clock::now() < deadline) {
    const auto names = staging_leftovers(folder);
    std::error_code error;
    // No file or more than one counts as nothing staged, so the wait goes on until there is
    // exactly one.
    staged = names.size() == 1 ? fs::file_size(folder / names[0], error) : 0;
    // On failure file_size returns the largest possible value, which would end the loop as if all
    // bytes had arrived. That can happen when the file is renamed or removed between the listing
    // and this call.
    if (error) staged = 0;
  }
  return staged;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The default initializer of installer_ has run before this body, so the bytes can be written
  // out and signed here. home_ must stay declared above key_, whose folder is made from its path.
  UpdateCommandsTest() : key_(home_.path() / "keys") {
    write_file(installer_file(), installer_);
    signature_ = key_.sign(installer_file());
  }

  fs::path installer_file() const { return home_.path() / "served-setup.exe"; }
  fs::path updates_folder() const { return home_.path() / "com.morvane.desktop" / "updates"; }
  fs::path policy_file() const { return home_.path() / "policies.json"; }

  // Does not write a policy file: a test that wants a policy writes it before calling this, and
  // the others run without one.
  Program start() {
    return Program(home_, {{"MORVANE_TEST_SERVICE_ORIGINS", releases_.origins()},
                           {"MORVANE_TEST_CA_FILE", releases_.ca_file().string()},
                           {"MORVANE_TEST_UPDATER_PUBKEY", key_.public_key_base64()},
                           {"MORVANE_TEST_POLICY_FILE", policy_file().string()}});
  }

  // The signature is a parameter so that a test can pair the unchanged installer bytes with one
  // that does not fit. Version 0.2.0 is newer than the program's 0.1.9, so a check finds an
  // update.
  void serve_release(const std::string& signature) {
    releases_.set_manifest(releases_.manifest("0.2.0", signature));
    releases_.set_installer(
        ScriptedResponse::text(200, installer_, "application/octet-stream").split_every(64 * 1024).with_length());
  }

  TempFolder home_;
  MinisignKey key_;
  FakeReleaseServer releases_;
  // This is 307217 bytes. Split into parts of 65536 it gives four full parts and a last one of
  // 45073, so the short end of a download is covered too.
  std::string installer_ = installer_bytes(300 * 1024 + 17);
  std::string signature_;
};

TEST_F(UpdateCommandsTest, AManagedMachineAnswersManagedAndSendsNothing) {
  write_file(policy_file(), R"({"DisableAppUpdates":1})");
  Program program = start();
  const Reply got = call(program, "get_desktop_update");
  ASSERT_EQ(got.answer["ok"], true) << program.raw();
  // Compared as text, which also fixes the order of the fields and that empty ones are written as
  // null rather than left out.
  const std::string managed =
      R"({"phase":"managed","currentVersion":"0.1.9","channel":"stable","version":null,"notes":null,)"
      R"("downloaded":0,"total":null,"message":null})";
  EXPECT_EQ(got.raw_answer, R"({"id":1,"ok":true,"value":)" + managed + "}");
  ASSERT_EQ(got.raw_events.size(), 1u);
  EXPECT_EQ(got.raw_events[0], R"({"event":"desktop-update","payload":)" + managed + "}");
  const Reply checked = call(program, "check_desktop_update", check_args(true, false));
  EXPECT_EQ(checked.answer["error"], "Updates are managed by your organization.");
  EXPECT_TRUE(checked.events.empty());
  program.stop();
  // Not even the manifest was asked for, although the check requested a download.
  EXPECT_TRUE(releases_.paths().empty());

  // The value is a string here instead of a number. A policy that cannot be read blocks both
  // commands; it is not taken to mean that updates are allowed.
  write_file(policy_file(), R"({"DisableAppUpdates":"1"})");
  Program unreadable = start();
  EXPECT_EQ(call(unreadable, "get_desktop_update").answer["error"], "Unable to read update policy (22).");
  EXPECT_EQ(call(unreadable, "check_desktop_update", check_args(false, false)).answer["error"],
            "Unable to read update policy (22).");
  unreadable.stop();
}

TEST_F(UpdateCommandsTest, TheManifestDecidesBetweenIdleAvailableAndErrorWithoutADownload) {
  serve_release(signature_);
  json other_product = releases_.manifest("0.2.0", signature_);
  other_product["product"] = "other";
  json no_channel = releases_.manifest("0.2.0", signature_);
  no_channel.erase("channel");
  struct Case {
    const char* name;
    json manifest;
    std::string phase;
    json version;
    json message;
  };
  // One program runs the cases in this order, so the idle case follows an available one, and its
  // null version and notes show that nothing of the earlier status is carried over.
  const Case cases[] = {
      {"other product", other_product, "error", nullptr, "Unexpected update product or channel."},
      {"no channel", no_channel, "error", nullptr, "Unexpected update product or channel."},
      {"newer", releases_.manifest("0.2.0", signature_), "available", "0.2.0", nullptr},
      {"same version", releases_.manifest("0.1.9", signature_), "idle", nullptr, nullptr},
  };
  Program program = start();
  for (const auto& c : cases) {
    releases_.set_manifest(c.manifest);
    // With automatic set, a newer release stops at "available" even though a download is asked
    // for. The same manifest with automatic false goes on to download in the next test.
    const Reply reply = call(program, "check_desktop_update", check_args(true, true));
    ASSERT_EQ(reply.answer["ok"], true) << c.name << ": " << program.raw();
    const json& status = reply.answer["value"];
    EXPECT_EQ(status["phase"], c.phase) << c.name;
    EXPECT_EQ(status["version"], c.version) << c.name;
    EXPECT_EQ(status["message"], c.message) << c.name;
    EXPECT_EQ(status["notes"], c.phase == "available" ? json("Faster start-up.") : json(nullptr)) << c.name;
    EXPECT_EQ(reply.phases(), (std::vector<std::string>{"checking", c.phase})) << c.name;
    EXPECT_EQ(reply.events.back(), status) << c.name;
  }
  program.stop();
  // Four checks made four manifest requests and none for the installer.
  EXPECT_EQ(releases_.paths(), std::vector<std::string>(4, morvane::testing::kReleaseManifestPath));
  EXPECT_FALSE(fs::exists(updates_folder()));
}

TEST_F(UpdateCommandsTest, ADownloadIsVerifiedStagedAndFoundReadyByTheNextProcess) {
  serve_release(signature_);
  {
    Program program = start();
    const Reply reply = call(program, "check_desktop_update", check_args(true, false));
    ASSERT_EQ(reply.answer["ok"], true) << program.raw();
    EXPECT_EQ(reply.phase(), "ready") << reply.answer.dump();
    EXPECT_EQ(reply.answer["value"]["version"], "0.2.0");
    EXPECT_EQ(reply.phases(), (std::vector<std::string>{"checking", "downloading", "verifying", "ready"}));
    std::uint64_t last = 0;
    for (const auto& event : reply.events) {
      // Progress with zero bytes is passed over, since the strict comparison with last, which
      // starts at 0, would fail on it.
      if (event["phase"] != "downloading" || event["downloaded"] == 0) continue;
      EXPECT_GT(event["downloaded"].get<std::uint64_t>(), last);
      last = event["downloaded"];
      EXPECT_EQ(event["total"], installer_.size());
    }
    // Together with the rising counts this shows that the final progress event reports the whole
    // size.
    EXPECT_EQ(last, installer_.size());
    // The stored status is the answer from now on.
    const Reply again = call(program, "get_desktop_update");
    EXPECT_EQ(again.answer["value"], reply.answer["value"]);
    EXPECT_TRUE(again.events.empty());
    program.stop();
  }
  EXPECT_EQ(read_all(updates_folder() / kInstallerFile), installer_);
  EXPECT_EQ(read_all(updates_folder() / kPendingFile),
            R"({"version":"0.2.0","signature":")" + signature_ + R"(","channel":"stable"})");
  // One request each for the manifest and the installer, so the later get_desktop_update did not
  // go to the server.
  EXPECT_EQ(releases_.paths(), (std::vector<std::string>{morvane::testing::kReleaseManifestPath,
                                                         morvane::testing::kReleaseInstallerPath}));

  // The new process has only the two staged files to go by. Its first status request publishes one
  // event, while the repeated request above, answered from the stored status, published none.
  Program next = start();
  const Reply found = call(next, "get_desktop_update");
  EXPECT_EQ(found.phase(), "ready") << found.answer.dump();
  EXPECT_EQ(found.answer["value"]["version"], "0.2.0");
  ASSERT_EQ(found.events.size(), 1u);
  next.stop();
}

TEST_F(UpdateCommandsTest, AnInstallerThatFailsItsSignatureIsNeverStaged) {
  MinisignKey other(home_.path() / "other-keys");
  const std::string other_key = other.sign(installer_file());
  const std::string legacy = key_.sign(installer_file(), true);
  std::string text = base64_decode(signature_).value();
  // The decoded signature text holds a trusted comment with a timestamp. Putting a 9 in front of
  // its digits, so that 17 would become 917, leaves the signature over the file intact but breaks
  // the one that covers the comment.
  text.replace(text.find("timestamp:"), 10, "timestamp:9");
  const std::string edited = base64_encode(text);
  struct Case {
    std::string signature;
    std::string message;
  };
  const Case cases[] = {
      {other_key, "The signature was created with a different key than the one provided"},
      {legacy, "Unexpected signature algorithm"},
      {edited, "The signature verification failed"},
  };
  Program program = start();
  // The same program takes all the cases, so each failed verification must also leave the slot
  // free for the next check.
  for (const auto& c : cases) {
    serve_release(c.signature);
    const Reply reply = call(program, "check_desktop_update", check_args(true, false));
    EXPECT_EQ(reply.phase(), "error") << program.raw();
    EXPECT_EQ(reply.answer["value"]["message"], c.message);
    // The manifest was accepted before the signature failed, so the error status still names the
    // version it was about.
    EXPECT_EQ(reply.answer["value"]["version"], "0.2.0");
    EXPECT_FALSE(fs::exists(updates_folder() / kInstallerFile)) << c.message;
    EXPECT_FALSE(fs::exists(updates_folder() / kPendingFile)) << c.message;
  }
  program.stop();
}

TEST_F(UpdateCommandsTest, OversizedMissingAndPlainHttpInstallersFailWithTheirTexts) {
  releases_.set_manifest(releases_.manifest("0.2.0", signature_));
  json plain_http = releases_.manifest("0.2.0", signature_);
  std::string url = releases_.installer_url();
  // Replaces the five characters of "https", leaving the rest of the address as it was.
  url.replace(0, 5, "http");
  plain_http["platforms"]["linux-x86_64"]["url"] = url;
  Program program = start();

  // The announced length is 512 * 1024 * 1024 + 1, one byte over 512 MiB, while only 4096 bytes
  // are sent before the server holds. The download must therefore end because of the announced
  // size, not because of the bytes received.
  releases_.set_installer(ScriptedResponse::text(200, installer_.substr(0, 4096), "application/octet-stream")
                              .with_length(536'870'913)
                              .held_after(1));
  Reply oversized = call(program, "check_desktop_update", check_args(true, false));
  EXPECT_EQ(oversized.answer["value"]["message"], "Download cancelled.") << program.raw();
  EXPECT_EQ(oversized.answer["value"]["total"], 536'870'913);

  releases_.set_installer(std::nullopt);
  Reply missing = call(program, "check_desktop_update", check_args(true, false));
  EXPECT_EQ(missing.answer["value"]["message"], "Download request failed with status: 404 Not Found");

  releases_.set_manifest(plain_http);
  const std::size_t before = releases_.paths().size();
  Reply insecure = call(program, "check_desktop_update", check_args(true, false));
  EXPECT_EQ(insecure.answer["value"]["message"], "Update download address must use https.");
  // The one added request is for the manifest, so the plain http address was turned down without
  // asking this server for the installer.
  EXPECT_EQ(releases_.paths().size(), before + 1);
  EXPECT_EQ(releases_.paths().back(), morvane::testing::kReleaseManifestPath);
  releases_.release_held();
  program.stop();
}

TEST_F(UpdateCommandsTest, OneOperationAtATimeAndCancelFreesTheSlot) {
  releases_.set_manifest(releases_.manifest("0.2.0", signature_));
  releases_.set_installer(ScriptedResponse::text(200, installer_, "application/octet-stream")
                              .split_every(64 * 1024)
                              .with_length()
                              .held_after(1));
  Program program = start();
  const int first = program.send("check_desktop_update", check_args(true, false));
  // Wait until the whole first part has arrived: it may reach the program in
  // smaller pieces, and progress is sent a few times a second only, so the
  // staged file tells.
  for (int lines = 0; lines < 1000; ++lines) {
    json line = program.receive();
    if (line.is_null()) break;
    if (line.contains("event") && line["payload"]["phase"] == "downloading" && line["payload"]["downloaded"] != 0)
      break;
  }
  wait_for_staged_bytes(updates_folder(), 64 * 1024);
  // Asks for no download and is still refused: a check of the manifest alone needs the same slot.
  const Reply second = call(program, "check_desktop_update", check_args(false, false));
  EXPECT_EQ(second.answer["error"], "An update operation is already running.");
  // The cancelled check may answer before the cancel itself does.
  const int cancelling = program.send("cancel_desktop_update");
  // Both ids go into one call because receive_replies drops the answer to an id it was not given.
  auto replies = receive_replies(program, {cancelling, first});
  const Reply& cancel = replies[cancelling];
  EXPECT_EQ(cancel.answer["ok"], true) << program.raw();
  const Reply& ended = replies[first];
  EXPECT_EQ(ended.phase(), "error");
  EXPECT_EQ(ended.answer["value"]["message"], "Download cancelled.");
  // Exactly the one part sent before the hold, 65536 bytes, is counted.
  EXPECT_EQ(ended.answer["value"]["downloaded"], 64 * 1024);

  // The next check runs to the end; an installer sent in chunks announces no size.
  releases_.release_held();
  auto in_chunks = ScriptedResponse::text(200, installer_, "application/octet-stream").split_every(64 * 1024);
  in_chunks.chunked = true;
  releases_.set_installer(std::move(in_chunks));
  // Reaching "ready" shows that the cancel freed the slot and does not carry over to the next
  // download.
  const Reply next = call(program, "check_desktop_update", check_args(true, false));
  EXPECT_EQ(next.phase(), "ready") << program.raw();
  EXPECT_EQ(next.answer["value"]["downloaded"], installer_.size());
  EXPECT_EQ(next.answer["value"]["total"], nullptr);
  program.stop();
  EXPECT_EQ(read_all(updates_folder() / kInstallerFile), installer_);
}

TEST_F(UpdateCommandsTest, QuittingDuringAHeldDownloadEndsItInsteadOfWaitingForIt) {
  releases_.set_manifest(releases_.manifest("0.2.0", signature_));
  releases_.set_installer(ScriptedResponse::text(200, installer_, "application/octet-stream")
                              .split_every(64 * 1024)
                              .held_after(1));
  Program program = start();
  const int check = program.send("check_desktop_update", check_args(true, false));
  for (int lines = 0; lines < 1000; ++lines) {
    json line = program.receive();
    if (line.is_null() || (line.contains("event") && line["payload"]["downloaded"] != 0)) break;
  }
  // The end of input; the held answer would keep the program for minutes.
  program.stop();
  // The answer is read after the input was closed, so the program must still write the result of
  // the interrupted check before it exits.
  const Reply ended = receive_reply(program, check);
  EXPECT_EQ(ended.answer["value"]["message"], "Download cancelled.");
  // Released only now, so the download above cannot have ended because the server went on sending.
  releases_.release_held();
  EXPECT_FALSE(fs::exists(updates_folder() / kInstallerFile));
}

// A 300 MB installer goes to disk as it arrives, with a few progress events
// a second; a staging cut off by a kill leaves nothing after the next start.
TEST_F(UpdateCommandsTest, ALargeInstallerIsStreamedToDiskAndAKilledStagingIsCleanedUp) {
  const std::string large = installer_bytes(300'000'000);
  write_file(installer_file(), large);
  // The signature made by the fixture belongs to the small installer, so the large one needs its
  // own.
  const std::string signature = key_.sign(installer_file());
  releases_.set_manifest(releases_.manifest("0.2.0", signature));
  releases_.set_installer(
      ScriptedResponse::text(200, large, "application/octet-stream").split_every(64 * 1024).with_length());
  {
    Program program = start();
    // Runs one command before the first memory reading, so that what it loads is not counted
    // against the download.
    ASSERT_EQ(call(program, "get_desktop_update").answer["ok"], true);
    const std::uint64_t before = peak_rss(program.pid());
    const Reply reply = call(program, "check_desktop_update", check_args(true, false));
    const std::uint64_t after = peak_rss(program.pid());
    EXPECT_EQ(reply.phase(), "ready") << reply.answer.dump();
    // 300000000 bytes in parts of 65536 make 4578 parts, so an event for each part would go well
    // over this limit.
    EXPECT_LT(reply.events.size(), 1000u);
    json last_progress;
    for (const json& event : reply.events) {
      if (event["phase"] == "downloading") last_progress = event;
    }
    EXPECT_EQ(last_progress["downloaded"], large.size()) << "the last progress is sent";
    // The peak never falls while the process lives, so the difference is what the download added.
    // Holding the whole installer in memory would add about 300 MB, far above the 64 MiB allowed.
    EXPECT_LT(after - before, 64u * 1024 * 1024) << "peak " << after << " from " << before;
    program.stop();
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both 300 MB strings on a
  // mismatch.
  EXPECT_TRUE(read_all(updates_folder() / kInstallerFile) == large);
  // The mask leaves just the permission bits, which must be 0700. The apply command refuses an
  // installer that its group may write to.
  EXPECT_EQ(fs::status(updates_folder() / kInstallerFile).permissions() & fs::perms::all, fs::perms::owner_all);

  // With these files left in place, the checks below for a missing setup.exe would find the one
  // from the first download.
  fs::remove(updates_folder() / kPendingFile);
  fs::remove(updates_folder() / kInstallerFile);
  releases_.set_installer(ScriptedResponse::text(200, large, "application/octet-stream")
                              .split_every(64 * 1024)
                              .with_length()
                              .held_after(100));
  {
    Program program = start();
    program.send("check_desktop_update", check_args(true, false));
    for (int lines = 0; lines < 1000; ++lines) {
      json line = program.receive();
      if (line.is_null() || (line.contains("event") && line["payload"]["downloaded"] != 0)) break;
    }
    // Killed once all that was sent before the hold is on disk.
    EXPECT_EQ(wait_for_staged_bytes(updates_folder(), 100 * 64 * 1024), 100u * 64 * 1024)
        << "the kill comes while the installer is staged";
    // SIGKILL cannot be caught, so the program has no chance to remove its temporary file and the
    // next start has to do it.
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  }
  releases_.release_held();
  EXPECT_FALSE(fs::exists(updates_folder() / kInstallerFile));
  Program next = start();
  // The leftovers are looked for only after this command has answered, and no update check is sent
  // to this process.
  EXPECT_EQ(call(next, "start_application_services").answer["ok"], true) << next.raw();
  EXPECT_TRUE(staging_leftovers(updates_folder()).empty());
  next.stop();
}

TEST_F(UpdateCommandsTest, ANewProcessJudgesStagedFilesBySizeVersionAndSignature) {
  const auto pending_text = [&](const std::string& version, std::size_t size) {
    std::string text = R"({"version":")" + version + R"(","signature":")" + signature_ + R"(","channel":"stable"})";
    // Pads with blanks between two members, where JSON ignores them, so the text stays valid and
    // only its size changes. A size of 0 adds nothing.
    if (size > text.size()) text.insert(text.find(",\"signature\""), size - text.size(), ' ');
    return text;
  };
  struct Case {
    std::string pending;
    std::string phase;
    json message;
    bool kept;
  };
  // The limit lies at 64 * 1024 = 65536 bytes: that size is accepted and one byte more is an error
  // that keeps both files. Version 0.1.9 equals the running one and 0.1.9-rc.1 sorts before it as
  // a pre-release, so neither is an update and both files are deleted.
  const Case cases[] = {
      {pending_text("0.2.0", 65'537), "error", "Invalid pending update metadata.", true},
      {pending_text("0.2.0", 65'536), "ready", nullptr, true},
      {pending_text("0.1.9", 0), "idle", nullptr, false},
      {pending_text("0.1.9-rc.1", 0), "idle", nullptr, false},
  };
  for (const auto& c : cases) {
    // Folder and files are set up again for each case, since an earlier one may have had them
    // deleted.
    fs::create_directories(updates_folder());
    write_file(updates_folder() / kInstallerFile, installer_);
    write_file(updates_folder() / kPendingFile, c.pending);
    Program program = start();
    const Reply reply = call(program, "get_desktop_update");
    EXPECT_EQ(reply.phase(), c.phase) << c.pending.substr(0, 40);
    EXPECT_EQ(reply.answer["value"]["message"], c.message) << c.pending.substr(0, 40);
    program.stop();
    EXPECT_EQ(fs::exists(updates_folder() / kInstallerFile), c.kept) << c.pending.substr(0, 40);
    EXPECT_EQ(fs::exists(updates_folder() / kPendingFile), c.kept) << c.pending.substr(0, 40);
  }
  // All four verdicts came from the files on disk, without a request to the release server.
  EXPECT_TRUE(releases_.paths().empty());
}

}  // namespace
}  // namespace morvane::commands::update_commands_test
