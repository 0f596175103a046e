/*
 * Fetches one web address and returns a JSON object holding its readable text. Arguments are read
 * and bounded first, then a loop requests the address and follows redirects, checking each target
 * before connecting, until a 2xx response or an error. The body is cut to a byte cap, tested as
 * UTF-8 and classed as HTML or plain text, and the extracted text is cut again to a character cap.
 * Unsupported content is a successful result with supported false, while bad arguments, transport
 * failures and other statuses are errors.
 */
#include "web/web_fetch.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "net/send_http_request.hpp"
#include "net/url_host.hpp"
#include "tools/tool_arguments.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "web/fetch_target_guard.hpp"
#include "web/html_to_text.hpp"
#include "web/web_user_agent.hpp"

namespace morvane::web {
namespace {

constexpr std::int64_t kDefaultMaxChars = 20000;
constexpr std::int64_t kMaxMaxChars = 100000;
constexpr std::size_t kSniffChars = 512;

struct FetchArguments {
  std::string url;
  bool markdown = true;
  std::size_t max_chars = kDefaultMaxChars;
};

std::expected<FetchArguments, std::string> read_arguments(const nlohmann::json& arguments) {
  // Arguments that are not an object read as an empty one and end in the missing url error. Both
  // arms below are const lvalues, so args refers to one of them without a copy.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& args = arguments.is_object() ? arguments : empty;
  FetchArguments out;
  const auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return std::unexpected(std::string(kUrlRequired));
  out.url = url->get<std::string>();
  if (const auto mode = args.find("extractMode"); mode != args.end() && mode->is_string()) {
    if (*mode == "text") out.markdown = false;
    else if (*mode != "markdown") return std::unexpected(std::string(kExtractModeInvalid));
  }
  // Clamped rather than refused: 0 becomes 1 and 500000 becomes 100000.
  if (const auto max = tools::unsigned_argument(args, "maxChars"))
    out.max_chars = static_cast<std::size_t>(std::clamp<std::uint64_t>(*max, 1, kMaxMaxChars));
  return out;
}

// Tab and printable ASCII pass; other control characters and bytes above 0x7E fail, whether char
// is signed or not. An empty value passes.
bool header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

struct Cut {
  std::string content;
  std::size_t returned;
  std::size_t total;
  bool truncated;
};

// Counts are in Unicode scalars, not bytes. Five scalars with max 3 give returned 3, total 5 and
// truncated true.
Cut truncate_to_chars(std::string_view text, std::size_t max) {
  const std::size_t total = count_scalars(text);
  if (total <= max) return {std::string(text), total, total, false};
  return {std::string(cut_to_scalars(text, max)), max, total, true};
}

nlohmann::json links_to_json(const std::vector<ExtractedLink>& links) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& link : links)
    out.push_back({{"text", link.text},
                   {"url", link.url},
                   {"title", link.title ? nlohmann::json(*link.title) : nlohmann::json(nullptr)}});
  return out;
}

struct Final {
  std::string url;
  net::HttpResponse response;
};

// redirects counts those already followed, so with the limit of 5 a sixth redirect answer fails
// and at most six requests are sent. Each pass checks the target again, because a permitted page
// can redirect to an address that is not.
std::expected<Final, std::string> follow(std::string url, const async::CancellationToken* cancel) {
  for (int redirects = 0;; ++redirects) {
    auto parts = net::url_parts(url);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto target = check_fetch_target(*parts);
    if (!target) return std::unexpected(std::move(target.error()));
    auto request = web_request("GET", url);
    // Only the approved addresses, on a connection of its own, never through
    // a proxy that would resolve the name again.
    request.use_environment_proxy = false;
    request.resolve = std::move(target->resolve);
    request.approved_addresses = std::move(target->addresses);
    // Asking for one byte past the cap lets the caller tell a body of exactly 4194304 bytes from a
    // longer one.
    auto response = cancel != nullptr ? net::send_http_request(std::move(request), kFetchBodyBytes + 1, *cancel)
                                      : net::send_http_request(std::move(request), kFetchBodyBytes + 1);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status >= 300 && response->status <= 399) {
      if (redirects >= kFetchRedirects) return std::unexpected(std::string(kTooManyRedirects));
      // Any 3xx status needs a Location here, 304 included. It is resolved against the hop that
      // sent it, not the address first asked for.
      const auto location = net::find_header(response->headers, "location");
      if (!location || !header_text(*location)) return std::unexpected(std::string(kRedirectWithoutLocation));
      auto next = net::resolve_url(url, *location);
      if (!next) return std::unexpected(std::move(next.error()));
      url = std::move(*next);
      continue;
    }
    if (response->status >= 200 && response->status <= 299) return Final{std::move(url), std::move(*response)};
    return std::unexpected(fmt::format(fmt::runtime(kFetchStatusFailed), response->status));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> fetch_web_page(const nlohmann::json& arguments,
                                                          const async::CancellationToken* cancel) {
  auto args = read_arguments(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  auto start = net::resolve_url(args->url, args->url);
  if (!start) return std::unexpected(std::move(start.error()));
  auto fetched = follow(std::move(*start), cancel);
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  const auto header = net::find_header(fetched->response.headers, "content-type");
  const std::string content_type = header && header_text(*header) ? std::string(*header) : std::string();
  std::string& body = fetched->response.body;
  // Read before the resize, after which the size no longer shows that bytes were dropped.
  const bool body_truncated = body.size() > kFetchBodyBytes;
  if (body_truncated) body.resize(kFetchBodyBytes);
  nlohmann::json result = {{"url", fetched->url},
                           {"contentType", content_type},
                           {"status", fetched->response.status},
                           {"truncated", body_truncated}};
  const auto unsupported = [&](std::string_view message) {
    result["supported"] = false;
    result["error"] = "unsupported-content";
    result["message"] = message;
    result["bytesRead"] = body.size();
    return result;
  };
  if (!validate_utf8(body)) return unsupported(kContentNotUtf8);

  const std::string lowered_type = ascii_lower(content_type);
  // A page sent as text/plain still counts as HTML when an opening html tag appears in its first
  // 512 characters.
  const bool html = lowered_type.find("html") != std::string::npos ||
                    ascii_lower(cut_to_scalars(body, kSniffChars)).find("<html") != std::string::npos;
  const bool textual = content_type.starts_with("text/") || content_type.find("json") != std::string::npos ||
                       content_type.find("xml") != std::string::npos ||
                       content_type.find("javascript") != std::string::npos;
  // An empty type passes and is read as plain text, since the body has already proved to be UTF-8.
  if (!html && !textual && !content_type.empty()) return unsupported(kContentUnsupported);

  Cut cut;
  if (html) {
    HtmlExtraction page = html_to_text(body, args->markdown, fetched->url);
    cut = truncate_to_chars(page.text, args->max_chars);
    result["extractMode"] = args->markdown ? "markdown" : "text";
    result["links"] = links_to_json(page.links);
    result["linksTruncated"] = page.links_truncated;
  } else {
    cut = truncate_to_chars(normalize_text_lines(body), args->max_chars);
    result["extractMode"] = "text";
  }
  result["supported"] = true;
  result["content"] = std::move(cut.content);
  result["returnedChars"] = cut.returned;
  result["totalChars"] = cut.total;
  // Set by either cut. After a byte cut, totalChars counts the text of the kept part and not of
  // the full resource.
  result["truncated"] = cut.truncated || body_truncated;
  return result;
}

}  // namespace morvane::web
