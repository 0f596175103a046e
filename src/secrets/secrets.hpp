#pragma once

// Secrets: the references kept in the database and the values kept in the
// desktop's credential store, never in the database. Callers use these
// headers only.

#include "secrets/secret_ref.hpp"         // SecretRef
#include "secrets/secret_ref_storage.hpp" // the secret_refs storage steps
#include "secrets/secret_store.hpp"       // secret_lookup, secret_upsert, secret_delete
