/*
 * Runs a scripted HTTP/1.1 server, with or without TLS, that records what clients send and answers
 * with prepared responses. One thread accepts connections and gives each a thread of its own,
 * which reads a request, records it, picks an answer and writes it with the delays, holds or cut
 * the answer asks for. These threads and the public methods share one State, guarded by a single
 * mutex, and one condition variable signals new requests, finished answers, release and shutdown.
 * The ScriptedResponse builders only describe an answer; the connection loop carries it out.
 * Destruction wakes and joins the threads before State goes away.
 */
#include "fake_provider/fake_provider_server.hpp"

#include <utility>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_provider/test_ca.hpp"

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view line_end_text(LineEnd end) {
  switch (end) {
    case LineEnd::lf: return "\n";
    case LineEnd::crlf: return "\r\n";
    case LineEnd::cr: return "\r";
  }
  return "\n";
}

std::string reason_phrase(std::uint16_t status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? std::string("Status") : std::string(text);
}

// Binary mode keeps recorded bytes as they are. A file that cannot be opened throws, so a replay
// with a wrong path fails while the response is being built and not later on a connection thread.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Protocol { none, openai, anthropic, gemini };

// Picks the credential rule from the end of the path, so any prefix works: "/x/v1/messages" is
// anthropic. The path must come without its query, or "/v1/messages?a=b" would match nothing. A
// path that maps to none is not checked for a key.
Protocol protocol_of(std::string_view path) {
  if (path.ends_with("/responses") || path.ends_with("/responses/input_tokens")) return Protocol::openai;
  if (path.ends_with("/messages") || path.ends_with("/messages/count_tokens")) return Protocol::anthropic;
  if (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent") ||
      path.ends_with(":countTokens")) {
    return Protocol::gemini;
  }
  return Protocol::none;
}

// Returns nothing when the request may go on to the script, or else a 401 in the error shape of
// that protocol. A missing header yields an empty optional, which compares unequal to the key.
std::optional<ScriptedResponse> credential_refusal(Protocol protocol, const RecordedRequest& request,
                                                   const std::string& key) {
  switch (protocol) {
    case Protocol::none:
      return std::nullopt;
    case Protocol::openai:
      // Either header is enough here: the bearer form or a bare "api-key".
      if (request.header("authorization") == "Bearer " + key || request.header("api-key") == key) return std::nullopt;
      return ScriptedResponse::json(
          401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","code":"invalid_api_key"}})");
    case Protocol::anthropic:
      if (request.header("x-api-key") == key) return std::nullopt;
      return ScriptedResponse::json(
          401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
    case Protocol::gemini:
      if (request.header("x-goog-api-key") == key) return std::nullopt;
      return ScriptedResponse::json(
          401, R"({"error":{"code":401,"message":"API key not valid.","status":"UNAUTHENTICATED"}})");
  }
  return std::nullopt;
}

}  // namespace

// Gives the first match when a header was sent more than once; header_count tells whether it was.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& header) { return same_name(header.first, name); }));
}

// Each line of an event's data gets its own "data:" line, as the event stream format requires, and
// an empty line ends the event. With lf, the data "a\nb" becomes "data: a\ndata: b\n\n", and empty
// data still gives one "data: " line.
std::string sse_text(const std::vector<SseOut>& events, LineEnd end) {
  const auto eol = line_end_text(end);
  std::string text;
  for (const auto& event : events) {
    if (event.event) text += fmt::format("event: {}{}", *event.event, eol);
    std::size_t start = 0;
    for (;;) {
      const auto feed = event.data.find('\n', start);
      // On the last line feed is npos, and the huge count this gives makes substr run to the end
      // of the data.
      text += fmt::format("data: {}{}", event.data.substr(start, feed - start), eol);
      if (feed == std::string::npos) break;
      start = feed + 1;
    }
    text += eol;
  }
  return text;
}

ScriptedResponse ScriptedResponse::json(std::uint16_t status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// The body is one part sent with a Content-Length. A later builder call can still split it or
// switch it to chunked.
ScriptedResponse ScriptedResponse::text(std::uint16_t status, std::string body, std::string content_type) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.parts.push_back(std::move(body));
  response.chunked = false;
  return response;
}

ScriptedResponse ScriptedResponse::sse(const std::vector<SseOut>& events, LineEnd end) {
  ScriptedResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.parts.push_back(sse_text(events, end));
  return response;
}

// Turns a file with one JSON chunk per line into an event stream, skipping blank lines. The name
// of the file's folder decides whether events are named: under "anthropic-messages" each takes its
// name from the chunk's "type", and a chunk without one throws.
ScriptedResponse ScriptedResponse::replay_stream(const std::filesystem::path& chunks_file, LineEnd end) {
  const bool named = chunks_file.parent_path().filename() == "anthropic-messages";
  std::istringstream lines(read_file(chunks_file));
  std::vector<SseOut> events;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    SseOut event{line, std::nullopt};
    if (named) event.event = nlohmann::json::parse(line).at("type").get<std::string>();
    events.push_back(std::move(event));
  }
  return sse(events, end);
}

ScriptedResponse ScriptedResponse::replay_body(const std::filesystem::path& json_file) {
  return json(200, read_file(json_file));
}

// The builders are rvalue-qualified so that they chain on a fresh response; a named one has to be
// passed through std::move. The header is added, not replaced, so giving "Content-Type" again
// sends it twice.
ScriptedResponse ScriptedResponse::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::string ScriptedResponse::whole_body() const {
  std::string body;
  for (const auto& part : parts) body += part;
  return body;
}

// Re-cuts the joined body, whatever parts it had before, so the bytes stay the same and only the
// write boundaries move. A 10-byte body with size 4 gives parts of 4, 4 and 2 bytes.
ScriptedResponse ScriptedResponse::split_every(std::size_t size) && {
  const std::string body = whole_body();
  parts.clear();
  for (std::size_t at = 0; at < body.size(); at += std::max<std::size_t>(size, 1)) parts.push_back(body.substr(at, size));
  return std::move(*this);
}

// Offsets count from the start of the whole body and may come in any order. For 8 bytes and {5, 2,
// 20}, the sorted and clamped cuts 2, 5 and 8 give parts of 2, 3 and 3 bytes.
ScriptedResponse ScriptedResponse::split_at(std::vector<std::size_t> offsets) && {
  const std::string body = whole_body();
  parts.clear();
  std::size_t start = 0;
  std::sort(offsets.begin(), offsets.end());
  for (std::size_t offset : offsets) {
    offset = std::min(offset, body.size());
    // Duplicate offsets and an offset of 0 would make empty parts, so they are passed over.
    if (offset > start) parts.push_back(body.substr(start, offset - start));
    start = std::max(start, offset);
  }
  if (start < body.size()) parts.push_back(body.substr(start));
  return std::move(*this);
}

// Keeps at most the given number of parts, then cuts the connection. Chunked framing lets the
// client notice the cut, since the closing chunk does not arrive.
ScriptedResponse ScriptedResponse::dropped_after(std::size_t parts_to_send) && {
  parts.resize(std::min(parts.size(), parts_to_send));
  drop_after_parts = true;
  chunked = true;
  return std::move(*this);
}

// The first delay comes before the status line, the second between parts and not before the first:
// three parts with 50 ms take about 100 ms.
ScriptedResponse ScriptedResponse::delayed(std::chrono::milliseconds head, std::chrono::milliseconds part) && {
  head_delay = head;
  part_delay = part;
  return std::move(*this);
}

// Holds back the whole answer, status line included, until release_held; held_after sends the head
// and some parts first.
ScriptedResponse ScriptedResponse::held() && {
  hold = true;
  return std::move(*this);
}

ScriptedResponse ScriptedResponse::held_after(std::size_t parts_written) && {
  hold_after_parts = parts_written;
  return std::move(*this);
}

// The given length is announced as it is, even when it disagrees with the body: 100 on a 10-byte
// body sends "Content-Length: 100" and 10 bytes. Without a value the real size is announced.
ScriptedResponse ScriptedResponse::with_length(std::optional<std::uint64_t> length) && {
  chunked = false;
  announced_length = length;
  return std::move(*this);
}

std::filesystem::path recordings_folder() { return MORVANE_FAKE_PROVIDER_RECORDINGS; }

struct FakeProviderServer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Filled in before the accept thread starts; whether it holds a context decides if connections
  // begin with a handshake.
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  // Guards the mutable fields below that connection threads and callers share. Waiters on the
  // condition variable wait for different things, which is why every change is announced with
  // notify_all.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool released = false;
  std::deque<ScriptedResponse> script;
  FakeProviderServer::Responder responder;
  std::vector<RecordedRequest> recorded;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // Borrowed descriptors, kept so that the destructor can shut them down. The thread serving a
  // connection still owns and closes its socket.
  std::vector<int> open_sockets;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // Waits up to `delay`; false when the server is stopping.
  bool pause(std::chrono::milliseconds delay) {
    // Waiting on the condition variable instead of sleeping lets the destructor cut a long delay
    // short.
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // The lock covers the check and the registration together. A connection accepted during
      // shutdown is thus either already listed for the destructor to shut down, or dropped here
      // because stopping is set.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (error) continue;
      // Head and body go out in separate writes; Nagle would hold the second.
      socket.set_option(tcp::no_delay(true), error);
      open_sockets.push_back(socket.native_handle());
      threads.emplace_back([this, socket = std::move(socket)]() mutable { serve_socket(std::move(socket)); });
    }
  }

  // Forgets the descriptor before its socket closes, so that stopping never
  // shuts down a descriptor number that was reused meanwhile.
  struct Forget {
    State* state;
    int fd;
    ~Forget() {
      std::lock_guard lock(state->mutex);
      std::erase(state->open_sockets, fd);
    }
  };

  void serve_socket(tcp::socket socket) {
    // Read before the socket is moved into the TLS stream, after which this object no longer has
    // the descriptor.
    const int fd = socket.native_handle();
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        // Must be declared after the stream, so that it is destroyed first and the descriptor
        // leaves the list while still open.
        Forget forget{this, fd};
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        if (!error) serve(stream, true);
      } else {
        Forget forget{this, fd};
        serve(socket, false);
      }
    } catch (const std::exception&) {
      // A peer that went away mid-answer ends only its own connection.
    }
  }

  static constexpr std::uint64_t body_limit = 64 * 1024 * 1024;

  // The body of a request whose head gave its length, read straight into its
  // string: a long history's request runs to megabytes, which the parser
  // would take in 64 KB reads and copy once more. Only the part past what the
  // string already holds is cleared, so a reused one costs no new pages.
  template <class Stream>
  static bool read_sized_body(Stream& stream, boost::beast::flat_buffer& buffer, std::uint64_t length,
                              std::string& body) {
    if (length > body_limit) return false;
    body.resize(static_cast<std::size_t>(length));
    // Reading the head may already have pulled in part of the body: with a length of 1000 and 300
    // bytes buffered, 300 are copied and 700 read. The minimum leaves bytes of a following request
    // in the buffer.
    const std::size_t held = std::min<std::size_t>(buffer.size(), body.size());
    asio::buffer_copy(asio::buffer(body.data(), held), buffer.data());
    buffer.consume(held);
    boost::system::error_code error;
    asio::read(stream, asio::buffer(body.data() + held, body.size() - held), error);
    return !error;
  }

  template <class Stream>
  void serve(Stream& stream, bool over_tls) {
    // Lives across requests because it may already hold the start of the next one on a kept-alive
    // connection.
    boost::beast::flat_buffer buffer;
    std::string unkept_body;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB, too little for long histories.
      parser.body_limit(body_limit);
      boost::system::error_code error;
      http::read_header(stream, buffer, parser, error);
      if (error) return;
      RecordedRequest request;
      if (!parser.is_done()) {
        if (const auto length = parser.content_length(); length && !parser.chunked()) {
          // A body over the limit is still read in full, to keep the connection in step, but goes
          // into the reused string. The record then has an empty body and the true body_size.
          const bool kept = *length <= options.kept_body_bytes;
          if (!read_sized_body(stream, buffer, *length, kept ? request.body : unkept_body)) return;
          request.body_size = *length;
        } else {
          // Chunked bodies have no length up front, so the parser decodes them; the same size
          // limit is applied afterwards.
          http::read(stream, buffer, parser, error);
          if (error) return;
          request.body = std::move(parser.get().body());
          request.body_size = request.body.size();
          if (request.body_size > options.kept_body_bytes) request.body.clear();
        }
      }
      auto& message = parser.get();
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.tls = over_tls;

      ScriptedResponse response;
      {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(request));
        // Valid only while the lock is held, since another connection's push_back may move the
        // records.
        const RecordedRequest& seen = recorded.back();
        ++in_flight;
        max_in_flight = std::max(max_in_flight, in_flight);
        std::optional<ScriptedResponse> answered;
        // The responder goes first and its answer bypasses the key check. After it come the
        // refusal, the next scripted answer and a 500. A refused request therefore leaves the
        // script untouched for the next one.
        if (responder) answered = responder(seen);
        if (answered) {
          response = std::move(*answered);
        } else if (auto refusal = credential_refusal(protocol_of(seen.path), seen, options.api_key)) {
          response = std::move(*refusal);
        } else if (!script.empty()) {
          response = std::move(script.front());
          script.pop_front();
        } else {
          response = ScriptedResponse::json(500, R"({"error":"no scripted answer"})");
        }
      }
      changed.notify_all();
      // Lowers the count on every way out, be it a finished answer, an early return or an
      // exception from a write.
      struct InFlight {
        State* state;
        ~InFlight() {
          {
            std::lock_guard lock(state->mutex);
            --state->in_flight;
          }
          state->changed.notify_all();
        }
      } in_flight_guard{this};

      if (response.hold) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released || stopping; });
        if (stopping) return;
      }
      if (response.head_delay.count() > 0 && !pause(response.head_delay)) return;
      const std::string body = response.whole_body();
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
      for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
      head += response.chunked
                  ? std::string("Transfer-Encoding: chunked\r\n")
                  : fmt::format("Content-Length: {}\r\n", response.announced_length.value_or(body.size()));
      head += "\r\n";
      // This overload throws on failure, which leaves the loop and ends the connection in
      // serve_socket.
      asio::write(stream, asio::buffer(head));
      bool first = true;
      std::size_t written_parts = 0;
      for (const auto& part : response.parts) {
        if (!first && response.part_delay.count() > 0 && !pause(response.part_delay)) return;
        first = false;

        // An empty chunk would read as the end of a chunked body. Such a part still costs its
        // delay above but does not count towards hold_after_parts.
        if (part.empty()) continue;
        if (response.chunked) {
          // The chunk size is in hexadecimal: 26 bytes are announced as "1a".
          asio::write(stream, asio::buffer(fmt::format("{:x}\r\n{}\r\n", part.size(), part)));
        } else {
          asio::write(stream, asio::buffer(part));
        }
        if (response.hold_after_parts && ++written_parts == *response.hold_after_parts) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return released || stopping; });
          if (stopping) return;
        }
      }
      if (response.drop_after_parts) {
        ::shutdown(stream_fd(stream), SHUT_RDWR);
        return;
      }
      if (response.chunked) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")));
      // Follows the request's version and Connection header; a kept-alive connection goes round
      // for its next request.
      if (!message.keep_alive()) return;
    }
  }

  static int stream_fd(tcp::socket& socket) { return socket.native_handle(); }
  static int stream_fd(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer().native_handle(); }
};

// Port 0 lets the system choose a free port, read back once bound. The accept thread starts last
// because it uses the acceptor and TLS context without further setup. Listening has begun by then,
// so a client may connect as soon as the constructor returns.
FakeProviderServer::FakeProviderServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    const auto& certs = test_certificates();
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    state_->tls->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->acceptor_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

// The order matters. Stopping is set and sockets are shut down under the lock, which ends blocked
// reads and writes, and the notification ends holds and delays. The accept thread is joined next,
// so that no connection thread can be added after the list is taken.
FakeProviderServer::~FakeProviderServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  state_->acceptor_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  // Joined without the lock, because connection threads need it to unregister their sockets and
  // lower the in-flight count.
  for (auto& thread : threads) thread.join();
}

std::uint16_t FakeProviderServer::port() const { return state_->port; }

std::string FakeProviderServer::base_url() const {
  return fmt::format("{}://{}:{}", state_->options.tls ? "https" : "http", state_->options.address, state_->port);
}

const std::string& FakeProviderServer::api_key() const { return state_->options.api_key; }

std::filesystem::path FakeProviderServer::ca_file() const { return test_certificates().ca_file; }

// The responder runs with the server's mutex held, so it must not call methods that take it, such
// as requests() or enqueue(); that would deadlock. It may return nothing to leave a request to the
// key check and script.
void FakeProviderServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

// Answers are used in order, one per request, across all connections; with parallel clients,
// arrival order decides who gets which.
void FakeProviderServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeProviderServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeProviderServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

std::size_t FakeProviderServer::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

// The highest number of requests being answered at once since the start; it does not fall again.
std::size_t FakeProviderServer::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

// The count is a total since the start, not the number of new requests: after 3 recorded, waiting
// for one more takes 4. False means the timeout passed first.
bool FakeProviderServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

// Counts connections accepted so far, closed ones included, as finished threads stay in the list
// until destruction. Fewer connections than requests shows that some were reused.
std::size_t FakeProviderServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

// Looks at the current number, so a quickly finished request can be missed; held answers keep it
// up reliably.
bool FakeProviderServer::wait_for_in_flight(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->in_flight >= count; });
}

// The release is lasting: answers held after this call go straight through as well.
void FakeProviderServer::release_held() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

}  // namespace morvane::testing
