/*
 * Pins how a raw transport error becomes a readable sentence. model_failure_sentence gets the
 * whole error text, with its prefixes, status and body, while provider_error_message gets a
 * response body alone. Both are checked against literal results, including bodies that are cut
 * off, not JSON or without a message.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/transport/failure_sentence.hpp"

namespace morvane::model {
namespace {

// Shared by the body and the expected sentence, so the provider's own text must come through
// unchanged, its masked key included.
const std::string kKeyMessage =
    "Incorrect API key provided: sk-aud***6789. You can find your API key at "
    "https://platform.openai.com/account/api-keys.";

TEST(FailureSentence, SaysWhatTheProviderSaidWithItsStatusInWords) {
  const std::string body = R"({"error": {"message": ")" + kKeyMessage +
                           R"(", "type": "invalid_request_error", "param": null, "code": "invalid_api_key"}})";
  struct Case {
    std::string error;
    std::string sentence;
  };
  // The status decides the wording: 401 gains its reason phrase, while 418 stays as a bare HTTP
  // number. An HTML body is dropped and the sentence then ends at the status.
  const Case cases[] = {
      // The transport's prefix said twice, as the streaming client wrote it.
      {"OpenAI streaming request failed: OpenAI streaming request failed with HTTP 401: " + body,
       "OpenAI answered 401 Unauthorized: " + kKeyMessage},
      {"service.unavailable: Anthropic request failed with HTTP 529: "
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Anthropic answered 529 Overloaded: Overloaded"},
      // Cut by the transport after the message: the message is still whole.
      {"input.invalid: Google Gemini streaming request failed with HTTP 400: "
       R"({"error": {"code": 400, "message": "Bad \"input\"", "details": [{"x": "yyyy...)",
       "Google Gemini answered 400 Bad Request: Bad \"input\""},
      {"OpenAI request failed with HTTP 500: <html>oops</html>", "OpenAI answered 500 Internal Server Error."},
      {"OpenAI request failed with HTTP 418: I'm a teapot", "OpenAI answered HTTP 418: I'm a teapot"},
      // Not a provider answer: the text without its reason code.
      {"context.recoverable: The conversation no longer fits.", "The conversation no longer fits."},
      {"OpenAI streaming request failed: OpenAI streaming response ended before a completed response event.",
       "OpenAI streaming response ended before a completed response event."},
      {"Anthropic request failed: connection refused", "Anthropic request failed: connection refused"},
  };
  for (const auto& c : cases) {
    const std::string sentence = model_failure_sentence(c.error);
    EXPECT_EQ(sentence, c.sentence) << c.error;
    // No expected sentence holds a brace, so one found here means raw JSON leaked into the text.
    EXPECT_EQ(sentence.find('{'), std::string::npos) << sentence;
  }
}

TEST(FailureSentence, AProviderMessageLongerThanASummaryStaysWhole) {
  const std::string message(900, 'm');
  const std::string sentence = model_failure_sentence(
      "OpenAI streaming request failed with HTTP 403: {\"error\":{\"message\":\"" + message + "\"}}");
  EXPECT_EQ(sentence, "OpenAI answered 403 Forbidden: " + message);
}

TEST(FailureSentence, ABodyWithoutAMessageGivesNone) {
  // An error that is itself a string serves as the message, and plain words come back trimmed. The
  // last body opens as JSON but its string never closes, so nothing is given rather than a partial
  // text.
  EXPECT_EQ(provider_error_message(R"({"error":{"code":17}})"), "");
  EXPECT_EQ(provider_error_message(R"({"error":"quota exhausted"})"), "quota exhausted");
  EXPECT_EQ(provider_error_message("  plain words  "), "plain words");
  EXPECT_EQ(provider_error_message(R"({"message": "unterminated)"), "");
}

}  // namespace
}  // namespace morvane::model
