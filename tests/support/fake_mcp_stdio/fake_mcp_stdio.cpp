// A scripted stdio MCP server for tests. It answers initialize, tools/list
// and tools/call, appends every line it receives to $FAKE_RECORD, and is
// steered by $FAKE_MODE:
//   pages     tools/list in two pages (cursor "c2")
//   hello     prints "hello" before the tools/call reply
//   notools   no tools and no protocolVersion
//   exit_idle exits right after the tools/list reply
//   silent    never answers initialize
//   sandbox   also lists "connect" {"port"} (TCP to 127.0.0.1), "fork" and
//             "allocate" {"mib"} (touches that much fresh memory)
//   slow      also lists "hold" (answers "released" once the file
//             $FAKE_RELEASE exists, at most 120 s on; other lines are read
//             and recorded meanwhile) and "big" {"bytes"} (that many "x")
// $FAKE_STDERR: lines ("|" between them) written to standard error at start.
// Tools: "echo" {"message"} answers "Echo: {message}"; "get-env" {"name"}
// answers the variable's value or "(unset)".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

json tool(const std::string& name, const json& annotations) {
  return {{"name", name},
          {"description", "fake " + name},
          {"inputSchema", {{"type", "object"}}},
          {"annotations", annotations}};
}

json text_result(const std::string& text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

std::string try_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string("connect failed: ") + std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  return rc == 0 ? "connected" : std::string("connect failed: ") + std::strerror(error);
}

std::string try_fork() {
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return "forked";
}

std::string try_allocate(std::size_t mib) {
  void* block = std::malloc(mib << 20);
  if (block == nullptr) return "allocation failed";
  std::memset(block, 1, mib << 20);
  std::free(block);
  return "allocated " + std::to_string(mib) + " MiB";
}

std::mutex output;

void reply(const json& id, const json& result) {
  std::lock_guard lock(output);
  std::cout << json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump() << std::endl;
}

// Answers a held call from a thread of its own, so that the lines sent
// meanwhile (a cancellation) are still read.
void hold(json id) {
  std::thread([id = std::move(id)] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(env("FAKE_RELEASE")) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply(id, text_result("released"));
  }).detach();
}

}  // namespace

int main() {
  const std::string mode = env("FAKE_MODE");
  const std::string record = env("FAKE_RECORD");
  std::string errors = env("FAKE_STDERR");
  if (!errors.empty()) {
    std::size_t at = 0;
    while (true) {
      const std::size_t bar = errors.find('|', at);
      std::cerr << errors.substr(at, bar == std::string::npos ? std::string::npos : bar - at) << "\n";
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    std::cerr.flush();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!record.empty()) std::ofstream(record, std::ios::app) << line << "\n";
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;
    const std::string method = message.value("method", "");
    json result;
    if (method == "initialize") {
      if (mode == "silent") continue;
      result = {{"capabilities", {{"tools", json::object()}}}, {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
      if (mode != "notools") result["protocolVersion"] = "2025-06-18";
    } else if (method == "tools/list") {
      const json echo = tool("echo", {{"readOnlyHint", true}});
      const json get_env = tool("get-env", {{"destructiveHint", true}, {"readOnlyHint", true}});
      if (mode == "notools") {
        result = {{"tools", json::array()}};
      } else if (mode == "pages" && !message["params"].contains("cursor")) {
        result = {{"tools", json::array({echo})}, {"nextCursor", "c2"}};
      } else if (mode == "pages") {
        result = {{"tools", json::array({get_env})}};
      } else if (mode == "slow") {
        result = {{"tools", json::array({echo, get_env, tool("hold", {{"readOnlyHint", true}}), tool("big", {{"readOnlyHint", true}})})}};
      } else if (mode == "sandbox") {
        result = {{"tools", json::array({echo, get_env, tool("connect", json::object()), tool("fork", json::object()),
                                         tool("allocate", json::object())})}};
      } else {
        result = {{"tools", json::array({echo, get_env})}};
      }
    } else if (method == "tools/call") {
      const json& params = message["params"];
      const std::string name = params.value("name", "");
      if (mode == "hello") std::cout << "hello\n";
      const json& arguments = params["arguments"];
      if (name == "hold") {
        hold(message["id"]);
        continue;
      }
      if (name == "echo") {
        result = text_result("Echo: " + arguments.value("message", ""));
      } else if (name == "big") {
        result = text_result(std::string(arguments.value("bytes", std::size_t{0}), 'x'));
      } else if (name == "connect") {
        result = text_result(try_connect(arguments.value("port", 0)));
      } else if (name == "fork") {
        result = text_result(try_fork());
      } else if (name == "allocate") {
        result = text_result(try_allocate(arguments.value("mib", std::size_t{0})));
      } else {
        const char* value = std::getenv(params["arguments"].value("name", "").c_str());
        result = text_result(value ? value : "(unset)");
      }
    } else {
      std::lock_guard lock(output);
      std::cout << json{{"id", message["id"]}, {"jsonrpc", "2.0"}, {"error", {{"code", -32601}}}}.dump() << std::endl;
      continue;
    }
    reply(message["id"], result);
    if (method == "tools/list" && mode == "exit_idle") return 0;
  }
  return 0;
}
