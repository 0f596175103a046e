/*
 * Checks, through tables of JSON text, how base64 payloads are pulled out of tool results and
 * provider request bodies. Each row gives an input, the JSON expected afterwards and the data URLs
 * expected in the media list. The first test covers extract_result_media, which returns a
 * projected copy, and the second covers strip_inline_media, which edits its argument in place.
 * Both sides are compared as parsed JSON, so key order and spacing in the literals do not matter,
 * while marker texts and counts must match exactly.
 */
#include "db/schema/result_media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace morvane::db::schema::schema_result_media_test {
namespace {

using nlohmann::json;

// The rows pin both halves of the result together: what the projected JSON says in place of a
// payload, and whether that payload reaches the media list. The two can differ, since a payload
// may be hidden without being sent.
TEST(SchemaResultMedia, InlinePayloadsBecomeMarkersAndDataUrls) {
  struct Case {
    const char* name;
    const char* input;
    const char* projected;
    // Compared as a whole vector, so order and duplicates count; an empty list asserts that
    // nothing was collected.
    std::vector<std::string> media;
  };
  // QUJD has 4 characters, giving omittedBase64Chars 4 and estimatedBytes 4 * 3 / 4 = 3. The
  // estimate ignores padding: QQ== also expects 3, though it decodes to one byte. The GIF row
  // expects the spaces around the data URL trimmed and no mimeType added. For text resources, aGk=
  // decodes to "hi", while /w== is the single byte 0xFF, which is not valid UTF-8, so no
  // decodedText appears. Resource blobs get a marker but no counts, unlike image and audio items.
  const std::vector<Case> cases = {
      {"audio item",
       R"({"output":{"content":[{"type":"audio","data":"QUJD","mimeType":"audio/wav"}]}})",
       R"({"output":{"content":[{"data":"[base64 omitted from prompt text]","estimatedBytes":3,"mimeType":"audio/wav","omittedBase64Chars":4,"type":"audio"}]}})",
       {"data:audio/wav;base64,QUJD"}},
      {"image given as a data URL without its own type",
       R"({"output":{"content":[{"type":"image","data":" data:image/gif;base64,R0lG "}]}})",
       R"({"output":{"content":[{"data":"[base64 omitted; sent as typed image content]","estimatedBytes":3,"omittedBase64Chars":4,"type":"image"}]}})",
       {"data:image/gif;base64,R0lG"}},
      {"image of no media type is hidden but not sent",
       R"({"output":{"content":[{"type":"image","data":"QUJD","mimeType":"text/plain"}]}})",
       R"({"output":{"content":[{"data":"[base64 omitted; sent as typed image content]","estimatedBytes":3,"mimeType":"text/plain","omittedBase64Chars":4,"type":"image"}]}})",
       {}},
      {"text resource is decoded",
       R"({"output":{"content":[{"type":"resource","resource":{"blob":"aGk=","mimeType":"text/plain","uri":"u"}}]}})",
       R"({"output":{"content":[{"resource":{"blob":"[decoded as text]","decodedText":"hi","mimeType":"text/plain","uri":"u"},"type":"resource"}]}})",
       {}},
      {"text resource that is not UTF-8",
       R"({"output":{"content":[{"type":"resource","resource":{"blob":"/w==","mimeType":"text/plain"}}]}})",
       R"({"output":{"content":[{"resource":{"blob":"[unsupported text encoding; original bytes retained in session export]","mimeType":"text/plain"},"type":"resource"}]}})",
       {}},
      {"binary resource",
       R"({"output":{"content":[{"type":"resource","resource":{"blob":"AAEC"}}]}})",
       R"({"output":{"content":[{"resource":{"blob":"[binary resource retained in session export; this adapter does not project this MIME type]"},"type":"resource"}]}})",
       {}},
      {"image resource typed by its stored media",
       R"({"output":{"content":[{"type":"resource","resource":{"blob":"QUJD","storedMedia":{"mime_type":"image/png"}}}]}})",
       R"({"output":{"content":[{"resource":{"blob":"[base64 omitted; sent as typed image content]","storedMedia":{"mime_type":"image/png"}},"type":"resource"}]}})",
       {"data:image/png;base64,QUJD"}},
      {"nested results in order",
       R"({"results":[{"output":{"content":[{"type":"image","data":"QQ==","mimeType":"image/png"}]}},{"output":{"content":[{"type":"image","data":"Qg==","mimeType":"image/jpeg"}]}}]})",
       R"({"results":[{"output":{"content":[{"data":"[base64 omitted; sent as typed image content]","estimatedBytes":3,"mimeType":"image/png","omittedBase64Chars":4,"type":"image"}]}},{"output":{"content":[{"data":"[base64 omitted; sent as typed image content]","estimatedBytes":3,"mimeType":"image/jpeg","omittedBase64Chars":4,"type":"image"}]}}]})",
       {"data:image/png;base64,QQ==", "data:image/jpeg;base64,Qg=="}},
      {"no content array leaves the result alone", R"({"ok":true,"output":{"text":"x"}})",
       R"({"ok":true,"output":{"text":"x"}})", {}},
  };
  for (const auto& c : cases) {
    const json input = json::parse(c.input);
    // Fresh for each row, so one row's URLs cannot show up in the next comparison.
    std::vector<std::string> media;
    const json projected = extract_result_media(input, media);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
    // tells which one failed.
    EXPECT_EQ(projected, json::parse(c.projected)) << c.name;
    EXPECT_EQ(media, c.media) << c.name;
    EXPECT_EQ(input, json::parse(c.input)) << c.name << ": the input is only read";
  }
}


// Here the rows show which shapes are recognised at all, and that the object around a replaced
// payload keeps its other fields.
TEST(SchemaResultMedia, ProviderBodiesAreStrippedWhereMediaIsSent) {
  struct Case {
    const char* name;
    const char* input;
    const char* stripped;
    std::vector<std::string> media;
  };
  // Counts are expected only where data sits directly on the image object: R0lG gives 4 characters
  // and 3 bytes. The inlineData and source forms get the marker alone. The \n inside the raw
  // string is a JSON escape, so parsing makes it a real line break, and the collected URL must
  // still contain it. In the last row the URL's own image/gif wins over the mimeType image/png,
  // which stays in the JSON unchanged.
  const std::vector<Case> cases = {
      {"Gemini inline data, audio too, takes the image marker",
       R"({"parts":[{"inlineData":{"mimeType":"audio/wav","data":"QUJD"}}]})",
       R"({"parts":[{"inlineData":{"data":"[base64 omitted; sent as typed image content]","mimeType":"audio/wav"}}]})",
       {"data:audio/wav;base64,QUJD"}},
      {"tool_use and function responses are never entered",
       R"({"a":{"type":"tool_use","input":{"type":"image","data":"QUJD","mimeType":"image/png"}},"functionResponse":{"type":"image","data":"QUJD","mimeType":"image/png"}})",
       R"({"a":{"type":"tool_use","input":{"type":"image","data":"QUJD","mimeType":"image/png"}},"functionResponse":{"type":"image","data":"QUJD","mimeType":"image/png"}})",
       {}},
      {"a base64 image source with its line breaks counted out",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QU\nJD"}})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"[base64 omitted; sent as typed image content]"}})",
       {"data:image/png;base64,QU\nJD"}},
      {"a data URL with another image type is collected as it is",
       R"({"type":"image","data":"data:image/gif;base64,R0lG","mimeType":"image/png","widthPx":4})",
       R"({"type":"image","data":"[base64 omitted; sent as typed image content]","mimeType":"image/png","widthPx":4,"estimatedBytes":3,"omittedBase64Chars":4})",
       {"data:image/gif;base64,R0lG"}},
  };
  for (const auto& c : cases) {
    // Not const, because the call rewrites this value and the check below looks at the same
    // object.
    json value = json::parse(c.input);
    std::vector<std::string> media;
    strip_inline_media(value, media);
    EXPECT_EQ(value, json::parse(c.stripped)) << c.name;
    EXPECT_EQ(media, c.media) << c.name;
  }
}

}  // namespace
}  // namespace morvane::db::schema::schema_result_media_test
