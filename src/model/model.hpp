#pragma once

// Model transport and provider codecs: one model turn for its callers, with
// the endpoint's budget, input token counting, bounded retries, plain or
// streamed replies, and the wire forms of OpenAI Responses, Anthropic
// Messages and Gemini generateContent. Callers use these headers only; the
// clients, the transport and the media helpers are in detail/.

#include "model/service/input_tokens.hpp"          // input token counting
#include "model/service/input_tokens_cache.hpp"    // the shared count cache
#include "model/service/input_tokens_estimate.hpp" // the local estimate
#include "model/service/counted_turn.hpp"          // a turn built and counted once
#include "model/service/model_service.hpp"         // ModelService, the one door to a model
#include "model/service/provider_request.hpp"      // the exact provider request of a turn

// Provider-neutral records of a turn.
#include "model/records/json_members.hpp"
#include "model/records/model_content.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/records/model_turn_response.hpp"
#include "model/records/stored_model_message.hpp"

// The three wire forms and the media they carry.
#include "model/codecs/anthropic_codec.hpp"
#include "model/codecs/gemini_codec.hpp"
#include "model/codecs/media_image_size.hpp"
#include "model/codecs/media_ref.hpp"
#include "model/codecs/native_media.hpp"
#include "model/codecs/openai_input_items.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "model/codecs/rendered_content.hpp"

// Streamed replies.
#include "model/stream/anthropic_stream.hpp"
#include "model/stream/gemini_stream.hpp"
#include "model/stream/gemini_streamed_call.hpp"
#include "model/stream/openai_stream.hpp"
#include "model/stream/stream_delta.hpp"

// Transport pieces callers see: key redaction, one JSON post, the SSE reader.
#include "model/transport/failure_sentence.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/transport/model_http.hpp"
#include "model/transport/sse_reader.hpp"
