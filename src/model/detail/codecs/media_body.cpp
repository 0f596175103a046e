/*
 * Works on a copy of the request body, so the caller's own body keeps its media.
 */
#include "model/detail/codecs/media_body.hpp"

#include "db/schema/result_media.hpp"

namespace morvane::model {

ExtractedBodyMedia extract_body_media(const nlohmann::json& body) {
  ExtractedBodyMedia result{{}, body};
  db::schema::strip_inline_media(result.stripped, result.media);
  return result;
}

}  // namespace morvane::model
