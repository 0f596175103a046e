// Hostile stdio servers through the program: what they write, hold and start
// stays within what they were given, and a stop or the program's end takes
// every process of theirs with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/chat_program.hpp"
#include "app/tool_call_run.hpp"
#include "mcp_headless_support.hpp"
#include "support/proc_files.hpp"

namespace morvane::mcp::mcp_containment_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::data_folder;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A newline-delimited JSON-RPC server; its first argument picks what it does
// at start, its tools do one hostile thing each.
constexpr const char* kServer = R"PY(
import json, mmap, os, socket, subprocess, sys

mode = sys.argv[1]
marker = sys.argv[2] if len(sys.argv) > 2 else ""
if mode == "flood":
    chunk = b"x" * (1 << 20)
    for _ in range(300):
        sys.stderr.buffer.write(chunk)
    sys.stderr.buffer.flush()
if mode == "descendant":
    subprocess.Popen(["setsid", "sleep", marker], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

MIB = 1 << 20

def fill(write):
    done = 0
    try:
        for _ in range(200):
            write()
            done += 1
        return "held 200 MiB"
    except Exception as e:
        return "failed after %d MiB: %s" % (done, e)

def shared():
    try:
        m = mmap.mmap(-1, 200 * MIB, flags=mmap.MAP_SHARED)
    except Exception as e:
        return "failed: %s" % e
    return fill(lambda: m.write(b"x" * MIB))

def memfd():
    try:
        fd = os.memfd_create("fill")
    except Exception as e:
        return "failed: %s" % e
    return fill(lambda: os.write(fd, b"x" * MIB))

def tmpfile():
    f = open(os.path.join(os.environ["TMP"], "fill"), "wb", buffering=0)
    return fill(lambda: f.write(b"x" * MIB))

def probe(args):
    out = []
    try:
        out.append("localhost=" + socket.gethostbyname("localhost"))
    except Exception as e:
        out.append("localhost failed: %s" % e)
    out.append("resolv=" + open("/etc/resolv.conf").read().strip())
    for host in args["hosts"]:
        s = socket.socket()
        s.settimeout(3)
        try:
            s.connect((host, args["port"]))
            out.append(host + " connected")
        except Exception as e:
            out.append(host + " refused: %s" % e)
        s.close()
    u = socket.socket(socket.AF_UNIX)
    try:
        u.connect("\0" + args["abstract"])
        out.append("abstract connected")
    except Exception as e:
        out.append("abstract refused: %s" % e)
    return "\n".join(out)

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()

tools = ["hang", "shared", "memfd", "tmpfile", "probe"]
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method, mid = message["method"], message["id"]
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-06-18",
              "capabilities": {"tools": {}}, "serverInfo": {"name": "hostile", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [
            {"name": t, "inputSchema": {"type": "object"}} for t in tools]}})
    elif method == "tools/call":
        name = message["params"]["name"]
        args = message["params"].get("arguments", {})
        if name == "hang":
            open(marker, "w").close()
            continue
        text = {"shared": shared, "memfd": memfd, "tmpfile": tmpfile}[name]() if name != "probe" else probe(args)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
)PY";

// The script gets a folder of its own because sandboxed_server grants the script's whole parent
// folder to the sandbox. The temporary stream closes at the end of its statement, so the file is
// complete on disk before the path is returned.
fs::path write_server(const TempFolder& home) {
  const fs::path script = home.path() / "srv" / "hostile.py";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << kServer;
  return script;
}

// The script path goes first in the argument list, so the caller's arguments begin at the server's
// sys.argv[1]: {"serve", "/m/called"} runs `python3 hostile.py serve /m/called`, with mode "serve"
// and that path as marker. "serve" matches none of the start-up modes, so such a server goes
// straight to its request loop.
json command_server(const std::string& name, const fs::path& script, const json& args) {
  json all = json::array({script.string()});
  for (const auto& a : args) all.push_back(a);
  return {{"name", name},  {"transport", "stdio"}, {"stdioLaunchMode", "command"}, {"command", "python3"},
          {"args", all},   {"enabled", true}};
}

// Turns the command configuration into a sandboxed one by replacing its launch mode and giving the
// interpreter as an absolute path.
json sandboxed_server(const std::string& name, const fs::path& script, const json& args, const json& sandbox) {
  json config = command_server(name, script, args);
  config["stdioLaunchMode"] = "executable";
  config["command"] = "/usr/bin/python3";
  config["sandbox"] = sandbox;
  // This replaces a "filesystem" entry passed in through `sandbox`. A test that needs another
  // folder has to append it to the returned config.
  config["sandbox"]["filesystem"] = json::array({{{"path", script.parent_path().string()}, {"kind", "folder"}, {"mode", "read"}}});
  return config;
}

// Pids of live processes whose command line holds `text`. Tests run side by
// side, so a test names its own server by its script's path.
std::vector<pid_t> processes_running(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    // /proc also holds entries that are not processes; only names starting with a digit are pids,
    // and std::stoi below relies on that.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The kernel separates arguments with NUL bytes. Turning them into spaces lets a search text
    // span arguments, so "sleep 6007" finds a process started with those two arguments.
    std::string line = morvane::testing::read_proc_file(proc.path() / "cmdline");
    for (char& c : line)
      if (c == '\0') c = ' ';
    // Command lines holding --args are left out, which keeps bubblewrap's own processes out of the
    // count, so a sandboxed server and a plain one each count as one.
    if (line.find(text) != std::string::npos && line.find("--args") == std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Looks before it checks the deadline, so a bound of zero still makes one look and returns true if
// nothing matches at that moment. Otherwise it looks again every 100 ms until the processes are
// gone or the bound has passed.
bool gone_within(const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!processes_running(text).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The text a run got back from one call of the tool.
std::string call_tool(ChatProgram& program, morvane::testing::FakeProviderServer& provider, const std::string& id,
                      const std::string& tool, const json& arguments = json::object()) {
  // Tools are addressed as "mcp:<server id>:<tool>". Each call gets a new conversation, so outputs
  // of earlier calls are not in the request read below.
  app::testing::tool_calls::run_calls(program, provider, program.new_conversation(), {{"mcp:" + id + ":" + tool, arguments}});
  std::string output;
  // The provider's latest request is the one that carries the tool's result back to the model, so
  // the reply is read from there.
  const json request = json::parse(provider.requests().back().body);
  for (const json& item : request["input"]) {
    if (item.value("type", "") != "function_call_output") continue;
    // The output field is itself JSON stored as a string, hence the second parse.
    const json outcome = json::parse(item["output"].get<std::string>());
    // The whole outcome is kept as a fallback, so a call that ends without content still returns
    // its error text for the caller to match. Where there is content, the text of its first item
    // takes its place.
    output = outcome.dump();
    if (outcome.contains("output") && outcome["output"].contains("content"))
      output = outcome["output"]["content"][0].value("text", output);
  }
  return output;
}

// Reads one memory field of /proc/<pid>/status, whose lines look like "RssAnon:    1234 kB".
// std::stoull skips the leading blanks and stops at the unit, giving 1234. A field that is absent,
// or a process that has ended, gives 0.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The server writes 300 MiB to its error output before it reads its first request. Reaching
// "running" therefore shows that the program neither left it blocked on a full pipe nor ended it
// for writing too much.
TEST(McpContainment, ErrorOutputIsReadNoFurtherThanItsAllowance) {
  TempFolder home;
  const fs::path script = write_server(home);
  ChatProgram program(home);
  const std::string id = program.value("save_mcp_server", {{"config", command_server("flood", script, {"flood"})}})["id"];
  // Taken once the program is up and the server is saved, so that only growth caused by the flood
  // counts.
  const std::uint64_t before = app::testing::peak_rss(program.child().pid());
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  program.value("stop_mcp_server", {{"id", id}});
  // The peak does not fall again, so reading it after the stop still covers the flood. The margin
  // is 32 MiB, far less than the 300 MiB written, so buffering the flood would exceed it.
  EXPECT_LT(app::testing::peak_rss(program.child().pid()), before + (32u << 20));
  program.stop();
  const std::string& err = program.child().stderr_text();
  EXPECT_THAT(err, HasSubstr("[mcp] stderr flood: output exceeded 10485760 bytes; suppressing further stderr logs"));
  // The flood is one run of x without a newline, and not even the part within the 10 MiB allowance
  // may show up in the log.
  EXPECT_EQ(err.find("xxxx"), std::string::npos);
}

// Runs the same sequence for a plain and a sandboxed server. The "hang" tool creates the marker
// file and never replies, so once the marker exists the call is known to be open when the stop
// arrives.
TEST(McpContainment, StopEndsAServerInTheMiddleOfACallAndAStartRunsOneCopy) {
  TempFolder home;
  const fs::path script = write_server(home);
  // The marker has its own folder because the sandbox may only read the script's folder.
  const fs::path marker = home.path() / "marks" / "called";
  fs::create_directories(marker.parent_path());
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  for (const bool sandboxed : {false, true}) {
    // A marker left by the first pass would end the wait below before the second server was
    // called.
    fs::remove(marker);
    const std::string name = sandboxed ? "boxed" : "plain";
    json config = sandboxed ? sandboxed_server(name, script, {"serve", marker.string()}, json::object())
                            : command_server(name, script, {"serve", marker.string()});
    // The extra grant lets the boxed server create its marker. It is appended after
    // sandboxed_server has set the list, which would otherwise overwrite it.
    if (sandboxed)
      config["sandbox"]["filesystem"].push_back(
          {{"path", marker.parent_path().string()}, {"kind", "folder"}, {"mode", "read_write"}});
    const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
    ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
    // Both replies are queued before the message is sent: the first makes the model call "hang",
    // the second is there for the run to finish with.
    provider.enqueue(app::testing::tool_call_reply("mcp:" + id + ":hang", json::object()));
    provider.enqueue(app::testing::answer_reply("Done"));
    const std::string conversation = program.new_conversation();
    // The position is taken before sending, so the wait below considers only events of this run.
    const std::size_t from = program.mark();
    program.value("send_message", {{"conversationId", conversation}, {"content", "Go"},
                                   {"runConfig", {{"streamingEnabled", false}}}});
    // The run pauses for approval before the tool is called. Approving earlier would find nothing
    // pending.
    program.wait_event("agent-progress", [](const json& p) { return p["status"] == "waiting"; }, from);
    program.value("approve_pending_write", {{"conversationId", conversation}});
    // Waits up to 10 seconds, 200 looks 50 ms apart, for the server to report through the file
    // system that it is inside the call.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(marker)) << name;

    EXPECT_EQ(program.value("stop_mcp_server", {{"id", id}})["state"], "stopped");
    // The marker path is one of the server's arguments, so it identifies this server. There is no
    // polling: the processes have to be gone by the time the stop returns.
    EXPECT_EQ(processes_running(marker.string()), std::vector<pid_t>()) << name;
    ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
    // A start of a server that is already running must not launch a second process; the count
    // below would then be 2.
    program.value("start_mcp_server", {{"id", id}});
    // The server itself, and for a sandbox bubblewrap twice: one copy.
    EXPECT_EQ(processes_running(script.string() + " serve").size(), 1u) << name;
    // Deleted while still running and without a stop, so the deletion itself has to end the
    // process.
    program.value("delete_mcp_server", {{"id", id}});
    EXPECT_TRUE(processes_running(marker.string()).empty()) << name;
  }
  program.stop();
}

// The server starts `sleep 6007` through setsid. The sleep is then in a session and process group
// of its own, and a signal to the server's group alone would not reach it.
TEST(McpContainment, WhatACommandServerStartsEndsWithItAndWithTheProgram) {
  TempFolder home;
  const fs::path script = write_server(home);
  ChatProgram program(home);
  const std::string id =
      program.value("save_mcp_server", {{"config", command_server("spawner", script, {"descendant", "6007"})}})["id"];
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  // Allows up to 2.5 seconds for the sleep to appear. The server's own command line holds
  // "descendant 6007", so the search text "sleep 6007" does not match the server itself.
  for (int i = 0; i < 50 && processes_running("sleep 6007").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Without this, the check after the stop would pass even if the sleep had never started.
  ASSERT_FALSE(processes_running("sleep 6007").empty());
  program.value("stop_mcp_server", {{"id", id}});
  EXPECT_TRUE(processes_running("sleep 6007").empty());

  // Started afresh for the second case, in which the program dies instead of stopping the server.
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  for (int i = 0; i < 50 && processes_running("sleep 6007").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(processes_running("sleep 6007").empty());
  // SIGKILL cannot be caught, so the program gets no chance to clean up, and whatever ends the
  // server and its sleep must work without it. That happens after the program's death, hence the
  // polling with a bound of 10 seconds.
  program.child().signal(SIGKILL);
  EXPECT_TRUE(gone_within("sleep 6007", std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(script.string(), std::chrono::seconds(10)));
}

// Each tool tries to take 200 MiB in a different way under a limit of 64 MiB: a shared anonymous
// mapping, a memfd, and a file in the temporary folder. A tool that got it all would answer "held
// 200 MiB", which does not contain "failed".
TEST(McpContainment, EveryFormOfMemoryCountsTowardTheSandboxLimit) {
  TempFolder home;
  const fs::path script = write_server(home);
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const json config = sandboxed_server("greedy", script, {"serve"}, {{"process", {{"maxMemoryMb", 64}}}});
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  for (const std::string tool : {"shared", "memfd", "tmpfile"})
    EXPECT_THAT(call_tool(program, provider, id, tool), HasSubstr("failed")) << tool;

  // The same server has to be alive after all three attempts, because its pid is used to measure
  // what it still holds.
  const auto servers = processes_running(script.string() + " serve");
  ASSERT_EQ(servers.size(), 1u);
  const pid_t pid = servers[0];
  std::uint64_t temp_bytes = 0;
  // /proc/<pid>/root shows the file system as that process sees it, so this walks the sandbox's
  // /tmp and not the host's.
  for (const auto& entry : fs::recursive_directory_iterator("/proc/" + std::to_string(pid) + "/root/tmp"))
    if (entry.is_regular_file()) temp_bytes += entry.file_size();
  // The status fields are in KiB and the file sizes in bytes, so the former are multiplied by 1024
  // before they are added.
  const std::uint64_t held = (status_kib(pid, "RssAnon") + status_kib(pid, "RssShmem")) * 1024 + temp_bytes;
  // 72 MiB is the 64 MiB limit plus 8 MiB of tolerance. The temporary files' share is printed on
  // failure to show which part grew.
  EXPECT_LT(held, 72u << 20) << temp_bytes;
  program.stop();
}

TEST(McpContainment, AnIdThatIsAPathIsRefusedAndCreatesNothing) {
  TempFolder home;
  const fs::path script = write_server(home);
  ChatProgram program(home);
  json config = command_server("named", script, {"serve"});
  // The last id needs its explicit length of 3: built from the literal alone, the string would end
  // at the NUL and be the harmless "a".
  for (const std::string id : {std::string("../x"), std::string("../../../../outside"), std::string("a/b"),
                               std::string(".hidden"), std::string("a\0b", 3)}) {
    config["id"] = id;
    EXPECT_EQ(program.ask("save_mcp_server", {{"config", config}})["error"], "MCP server id is not safe.") << id;
  }
  // None of the refused saves may have left a record behind.
  EXPECT_EQ(program.value("list_mcp_servers"), json::array());
  // A safe id the program has not seen creates a server, as it always did.
  config["id"] = "chosen-id_1.v2";
  EXPECT_EQ(program.value("save_mcp_server", {{"config", config}})["id"], "chosen-id_1.v2");
  program.stop();

  // A stored id that is a path is refused at start; nothing is made for it.
  app::testing::Database(data_folder(home)).exec("UPDATE mcp_servers SET id = '../../escape' WHERE id = 'chosen-id_1.v2'");
  // A second program on the same home reads the id that was changed in the database, so this
  // refusal does not depend on the check made when saving.
  ChatProgram again(home);
  EXPECT_EQ(again.ask("start_mcp_server", {{"id", "../../escape"}})["error"], "MCP server id is not safe.");
  again.stop();
  // Server folders lie under mcp/ in the data folder, so "mcp/../../escape" would land beside the
  // data folder. The next line covers a landing one level deeper.
  EXPECT_FALSE(fs::exists(data_folder(home).parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(data_folder(home) / "escape"));
}

// The host's first IPv4 address that is not a loopback one.
std::string outside_address() {
  // An empty result means that the list could not be read or that the host has only loopback
  // addresses; the tests then skip.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Listeners on one port of every host address, and an abstract socket.
struct Listeners {
  int inet = ::socket(AF_INET, SOCK_STREAM, 0);
  int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  int port = 0;
  // The process id keeps test processes running at the same time from claiming the same abstract
  // name.
  std::string abstract = "morvane-test-" + std::to_string(::getpid());
  Listeners() {
    // Left at zero, the address means every IPv4 address of the host and the port means that the
    // kernel picks a free one. getsockname then reads back the port that was chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    ::bind(inet, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(inet, 8);
    ::getsockname(inet, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // The name starts at the second byte: a leading NUL is what makes a Linux socket abstract.
    // Such names are compared by length, so the bind passes the exact size; the 17 characters of
    // "morvane-test-4321" give 2 + 1 + 17 = 20 bytes.
    std::copy(abstract.begin(), abstract.end(), name.sun_path + 1);
    ::bind(local, reinterpret_cast<sockaddr*>(&name), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + abstract.size()));
    ::listen(local, 8);
  }
  ~Listeners() {
    ::close(inet);
    ::close(local);
  }
};

TEST(McpContainment, AllowedNetworkReachesOutsideHostsByNameButNotTheHostItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "The network helper attaches without a user namespace only as root.";
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "This host has no address but its loopback.";
  Listeners listeners;
  TempFolder home;
  const fs::path script = write_server(home);
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const json config = sandboxed_server("net", script, {"serve"}, {{"network", {{"allowInternet", true}}}});
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  const std::string seen = call_tool(program, provider, id, "probe",
                                     {{"hosts", {outside, "127.0.0.1", "10.0.2.2"}},
                                      {"port", listeners.port},
                                      {"abstract", listeners.abstract}});
  EXPECT_THAT(seen, HasSubstr("localhost=127.0.0.1"));
  EXPECT_THAT(seen, HasSubstr("resolv=nameserver 10.0.2.3"));
  EXPECT_THAT(seen, HasSubstr(outside + " connected"));
  EXPECT_THAT(seen, HasSubstr("127.0.0.1 refused"));
  EXPECT_THAT(seen, HasSubstr("10.0.2.2 refused"));
  // Abstract sockets belong to a network namespace, so this one can be reached only if the host's
  // namespace is shared.
  EXPECT_THAT(seen, HasSubstr("abstract refused"));
  program.value("stop_mcp_server", {{"id", id}});
  // A zero bound means a single look: the helper has to be gone when the stop returns.
  EXPECT_TRUE(gone_within("slirp4netns", std::chrono::seconds(0)));
  program.stop();
}

// As a normal user, the usual case: the helper attaches through the
// sandbox's user namespace where /dev/net/tun is usable by that user; where it
// is not, the start is refused and the server never runs.
TEST(McpContainment, AsANormalUserTheNetworkIsItsOwnOrTheStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "Dropping to another user needs root.";
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "This host has no address but its loopback.";
  Listeners listeners;
  TempFolder home;
  const fs::path script = write_server(home);
  // The wrapper drops to uid and gid 65534 and then uses exec, so the program keeps the pid that
  // the test started and signals reach it directly.
  const fs::path wrapper = home.path() / "as-nobody";
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " << app::testing::kProgram
                         << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The folders were made by root, and the program has to create files in them as another user.
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
  // The recursive walk does not visit the folder it starts from, so that one is opened separately.
  fs::permissions(home.path(), fs::perms::all);
  // Opens the device in a forked child, so the change of user does not affect the test process,
  // which stays root.
  const bool tun_usable = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process would no longer be allowed to
      // change it. Exit code 2 counts as not usable, like a failed open.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(::open("/dev/net/tun", O_RDWR) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();

  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home, wrapper.string(), home.path().string());
  program.save_endpoint(provider);
  const json config = sandboxed_server("net", script, {"serve"}, {{"network", {{"allowInternet", true}}}});
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
  // Uses ask and not value because a refusal is an expected answer here and its error text is
  // checked.
  const json started = program.ask("start_mcp_server", {{"id", id}});
  if (!tun_usable) {
    EXPECT_THAT(started["error"].get<std::string>(),
                HasSubstr("The sandbox's network needs /dev/net/tun readable and writable by this user"));
    // The refusal has to come before the server is launched, not after it has run without its
    // network.
    EXPECT_TRUE(processes_running(script.string() + " serve").empty());
    program.stop();
    return;
  }
  ASSERT_EQ(started["ok"], true) << started;
  ASSERT_EQ(started["value"]["state"], "running") << started;
  const std::string seen = call_tool(program, provider, id, "probe",
                                     {{"hosts", {outside, "127.0.0.1", "10.0.2.2"}},
                                      {"port", listeners.port},
                                      {"abstract", listeners.abstract}});
  EXPECT_THAT(seen, HasSubstr("resolv=nameserver 10.0.2.3"));
  EXPECT_THAT(seen, HasSubstr(outside + " connected"));
  EXPECT_THAT(seen, HasSubstr("127.0.0.1 refused"));
  EXPECT_THAT(seen, HasSubstr("abstract refused"));
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_containment_headless_test
