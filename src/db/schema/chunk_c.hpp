#pragma once

#include <string_view>

namespace morvane::db::schema {

// Schema 8 to 9: planning columns of journal calls and their presentation
// mark, the consolidated working task of stored run state, and the media
// payload store of the journal.
extern const std::string_view kChunkCSql;

}  // namespace morvane::db::schema
