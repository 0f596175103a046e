#pragma once

// A fake model provider on 127.0.0.1 for tests: plain HTTP or HTTPS (with the
// CA of test_ca.hpp), recording every request and playing scripted answers.
//
//   FakeProviderServer server({.tls = true});
//   net::HttpEngine::shared().set_extra_ca_file(server.ca_file());
//   server.enqueue(ScriptedResponse::json(503, R"({"error":"busy"})").with_header("Retry-After", "0"));
//   server.enqueue(ScriptedResponse::sse({{"data: a"}, ...}));
//   ... post to server.url("/v1/responses") ...
//   server.requests()[0].header("authorization");
//
// Scripted answers are played in the order they were queued, one per request,
// whatever the path. A request that finds the queue empty gets a 500 with
// "no scripted answer". Requests to the provider paths (OpenAI Responses and
// Azure ".../responses", ".../responses/input_tokens"; Anthropic
// ".../messages", ".../messages/count_tokens"; Gemini ":generateContent",
// ":streamGenerateContent", ":countTokens") must carry the protocol's
// credential header with the server's key, else they get that protocol's 401
// (and consume no scripted answer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // As received, whether or not the body was kept.
  std::uint64_t body_size = 0;
  bool tls = false;

  // First value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // How many times the header occurs.
  std::size_t header_count(std::string_view name) const;
};

enum class LineEnd { lf, crlf, cr };

// One server-sent event to write: optional "event:" line, then "data:" lines
// (one per line of `data`), then a blank line.
struct SseOut {
  std::string data;
  std::optional<std::string> event = std::nullopt;
};

struct ScriptedResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Body pieces, each written and flushed on its own (one HTTP chunk each
  // when chunked).
  std::vector<std::string> parts;
  bool chunked = true;  // else Content-Length
  std::chrono::milliseconds head_delay{0};  // before the status line
  std::chrono::milliseconds part_delay{0};  // before every part after the first
  // Close the connection after the parts without ending the body.
  bool drop_after_parts = false;
  // Accept the request, then write nothing until release_held().
  bool hold = false;
  // Write this many parts, then nothing more until release_held().
  std::optional<std::size_t> hold_after_parts;
  // Sent as Content-Length instead of the body's own (with chunked off).
  std::optional<std::uint64_t> announced_length;

  static ScriptedResponse json(std::uint16_t status, std::string body);
  static ScriptedResponse text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
  static ScriptedResponse sse(const std::vector<SseOut>& events, LineEnd end = LineEnd::lf);
  // A recorded stream (one JSON payload per line, see recordings/README.md);
  // Anthropic recordings also name each event after the payload's "type".
  static ScriptedResponse replay_stream(const std::filesystem::path& chunks_file, LineEnd end = LineEnd::lf);
  static ScriptedResponse replay_body(const std::filesystem::path& json_file);

  ScriptedResponse with_header(std::string name, std::string value) &&;
  // Re-cuts the whole body into pieces of `size` bytes (the last may be shorter).
  ScriptedResponse split_every(std::size_t size) &&;
  ScriptedResponse split_at(std::vector<std::size_t> offsets) &&;
  ScriptedResponse dropped_after(std::size_t parts_to_send) &&;
  ScriptedResponse delayed(std::chrono::milliseconds head, std::chrono::milliseconds part = {}) &&;
  ScriptedResponse held() &&;
  ScriptedResponse held_after(std::size_t parts) &&;
  // Content-Length instead of chunks; `length` when given, else the body's.
  ScriptedResponse with_length(std::optional<std::uint64_t> length = std::nullopt) &&;

  std::string whole_body() const;
};

// Folder of the recorded provider replies kept with this library.
std::filesystem::path recordings_folder();

// The text of one SSE stream as ScriptedResponse::sse writes it.
std::string sse_text(const std::vector<SseOut>& events, LineEnd end = LineEnd::lf);

class FakeProviderServer {
 public:
  struct Options {
    bool tls = false;
    std::string api_key = "test-key";
    // Another loopback address (127.0.0.2) stands for a public host.
    std::string address = "127.0.0.1";
    // A longer body is read into a buffer the connection reuses and recorded
    // by its size alone. Keeping every copy of a request of megabytes costs
    // the fake fresh pages for each, while the program waits for its answer.
    std::uint64_t kept_body_bytes = UINT64_MAX;
  };

  explicit FakeProviderServer(Options options);
  FakeProviderServer() : FakeProviderServer(Options{}) {}
  ~FakeProviderServer();
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the address chosen).
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  const std::string& api_key() const;
  // PEM file of the CA that signed the server's certificate.
  std::filesystem::path ca_file() const;

  // Asked first for every request, under the server's lock: an answer it
  // gives takes the request; none leaves it to the checks and the script.
  // Fakes of services that answer by path and state are made this way.
  using Responder = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;
  void set_responder(Responder responder);

  void enqueue(ScriptedResponse response);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests read whose answer has not been written to its end.
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  // Connections accepted so far.
  std::size_t connections() const;

  // Blocks until at least `count` requests arrived, or the timeout passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_in_flight(std::size_t count, std::chrono::milliseconds timeout) const;
  // Lets every held answer go on; from then on held answers no longer wait.
  void release_held();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvane::testing
