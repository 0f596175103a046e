#pragma once

// The pages of "site.test", the public-looking origin the fetch tests serve
// on 127.0.0.2: redirect chains, a redirect to a private recorder, content
// types and sizes around the body cap, and small pages for the converter.

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fake_provider/fake_provider_server.hpp"
#include "web/web_fetch.hpp"

namespace morvane::web::testing {

using morvane::testing::ScriptedResponse;

// "/hop/N" redirects N times before it arrives; "/links/N" holds N distinct links.
inline std::optional<ScriptedResponse> site_page(const std::string& path, const std::string& recorder_url) {
  static const std::map<std::string, std::string> html_pages = {
      {"/a/b", R"(<h2>Title</h2><p>un<b>believ</b>able <a href="/docs">D]</a></p>)"},
      {"/br-slash", "a<br/>b"},
      {"/br-space", "a<br />b"},
      {"/entities", "&amp;lt; &amp;nbsp; &#60;"},
  };
  if (path.starts_with("/hop/")) {
    const int n = std::stoi(path.substr(5));
    if (n == 0) return ScriptedResponse::text(200, "arrived", "text/plain");
    return ScriptedResponse::text(302, "").with_header("Location", fmt::format("/hop/{}", n - 1));
  }
  if (path == "/to-recorder") return ScriptedResponse::text(302, "").with_header("Location", recorder_url);
  if (path == "/no-location") return ScriptedResponse::text(302, "");
  if (path == "/missing") return ScriptedResponse::text(404, "nope");
  if (path == "/data.json") return ScriptedResponse::text(200, "{\n  \"a\":   1\n\n}", "application/json");
  if (path == "/doc.pdf") return ScriptedResponse::text(200, "%PDF-1.7", "application/pdf");
  if (path == "/exact") return ScriptedResponse::text(200, "ok" + std::string(kFetchBodyBytes - 2, ' '));
  // One byte too many, and the cut falls inside the last character.
  if (path == "/over") return ScriptedResponse::text(200, std::string(kFetchBodyBytes - 1, 'a') + "\xC3\xA9");
  if (path.starts_with("/links/")) {
    std::string page;
    for (int i = 0, n = std::stoi(path.substr(7)); i < n; ++i) page += fmt::format(R"(<a href="/l{}">l</a>)", i);
    return ScriptedResponse::text(200, page, "text/html");
  }
  if (const auto page = html_pages.find(path); page != html_pages.end())
    return ScriptedResponse::text(200, page->second, "text/html");
  return std::nullopt;
}

}  // namespace morvane::web::testing
