/*
 * Runs the secret store against a real table and an in-memory credential store, checking after
 * each operation that the row and the entry still agree. The row holds the key and its times, the
 * entry holds the value, and the row's id links them. Many tests make one side fail, by an
 * injected credential error, a trigger that aborts a statement or a stopped kernel, and then check
 * what is left on the other side. Together they pin the order of steps: the row is looked up
 * first, an upsert writes the entry before the row, and a deletion removes entries before rows.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "secrets/secret_db_fixture.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::secrets::testing {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using Call = platform::MemoryCredentialStore::Call;

class SecretStoreTest : public SecretDbTest {};

// The row decides whether there is anything to read. Without one, lookup answers "absent" and
// leaves the credential store alone, so an unknown key costs no platform call.
TEST_F(SecretStoreTest, NeverStoredKeyReadsAbsentWithoutCredentialCall) {
  auto value = secret_lookup(store(), endpoint_key());
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_FALSE(value->has_value());
  EXPECT_EQ(credentials_->calls(Call::read), 0u);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SecretStoreTest, StoreReadReplaceKeepsIdAndValueUnchanged) {
  auto id = secret_upsert(store(), endpoint_key(), "  sk-first \n");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(id->starts_with("secret-")) << *id;
  // The value is kept byte for byte, including the spaces and the line break around it. Trimming
  // would change a secret.
  EXPECT_EQ(credentials_->peek(*id), "  sk-first \n");
  auto stored = row(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, stored->updated_at);
  EXPECT_FALSE(stored->last_used_at);
  EXPECT_FALSE(stored->provider);

  auto read = secret_lookup(store(), endpoint_key());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "  sk-first \n");
  auto used = row(*id);
  // A successful lookup also writes: it stamps last_used_at, which was still empty after the
  // upsert.
  ASSERT_TRUE(used && used->last_used_at);

  auto again = secret_upsert(store(), endpoint_key(), "sk-second");
  ASSERT_TRUE(again.has_value()) << again.error();
  // Replacing a value reuses the id, so the entry is overwritten in place and no second one is
  // left behind. The creation and last-use times survive; updated_at has to differ, so the stamps
  // must be fine enough to tell two quick calls apart.
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(credentials_->peek(*id), "sk-second");
  auto replaced = row(*id);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->created_at, stored->created_at);
  EXPECT_NE(replaced->updated_at, stored->updated_at);
  EXPECT_EQ(replaced->last_used_at, used->last_used_at);
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(credentials_->size(), 1u);
}

// Each case stores with one form of "no provider" and then reads, replaces and deletes with the
// other, so all three operations have to match both forms.
TEST_F(SecretStoreTest, AbsentAndEmptyProviderNameTheSameSecret) {
  struct Case {
    std::optional<std::string> stored_with;
    std::optional<std::string> addressed_with;
  };
  const Case cases[] = {{std::nullopt, std::string()}, {std::string(), std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    SecretKey stored{"mcp_server", "server-" + std::to_string(n++), "variable", c.stored_with, "TOKEN"};
    SecretKey addressed = stored;
    addressed.provider = c.addressed_with;

    auto id = secret_upsert(store(), stored, "one");
    ASSERT_TRUE(id.has_value()) << id.error();
    // The two forms count as equal when matching, yet the row keeps the one it was stored with.
    EXPECT_EQ(row(*id)->provider, c.stored_with);
    EXPECT_EQ(secret_lookup(store(), addressed).value(), "one");
    EXPECT_EQ(secret_upsert(store(), addressed, "two").value(), *id);
    EXPECT_EQ(credentials_->peek(*id), "two");
    ASSERT_TRUE(secret_delete(store(), addressed).has_value());
    EXPECT_FALSE(row(*id));
    EXPECT_FALSE(credentials_->peek(*id));
  }
}

TEST_F(SecretStoreTest, BlankValueReadsAbsentAndKeepsRowUnstamped) {
  // Blank covers more than ASCII whitespace: the last two values hold U+3000, U+00A0 and U+2028 as
  // UTF-8 bytes.
  const std::string blanks[] = {"", " ", "\t\r\n", "\xE3\x80\x80", "\xC2\xA0 \xE2\x80\xA8"};
  int n = 0;
  for (const auto& blank : blanks) {
    SCOPED_TRACE(n);
    auto key = endpoint_key("blank-" + std::to_string(n++));
    // Storing a blank value is accepted and creates a row. The difference shows on reading, where
    // it counts as absent and so does not mark the secret as used.
    auto id = secret_upsert(store(), key, blank);
    ASSERT_TRUE(id.has_value()) << id.error();
    auto read = secret_lookup(store(), key);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->has_value());
    auto kept = row(*id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->last_used_at);
  }
}

TEST_F(SecretStoreTest, EntryRemovedOutsideReadsAbsentAndDeletesCleanly) {
  auto id = secret_upsert(store(), endpoint_key(), "sk");
  ASSERT_TRUE(id.has_value());
  // Takes the entry away behind the store's back, as a user could in the system's own credential
  // manager. The row now points at nothing.
  credentials_->erase(*id);

  auto read = secret_lookup(store(), endpoint_key());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(row(*id)->last_used_at);

  // A missing entry must not block the deletion, or the orphaned row could never be removed.
  ASSERT_TRUE(secret_delete(store(), endpoint_key()).has_value());
  EXPECT_EQ(row_count(), 0);

  // A store after an outside removal writes the entry again under the same id.
  auto fresh = secret_upsert(store(), endpoint_key(), "sk2");
  ASSERT_TRUE(fresh.has_value());
  credentials_->erase(*fresh);
  EXPECT_EQ(secret_upsert(store(), endpoint_key(), "sk3").value(), *fresh);
  EXPECT_EQ(credentials_->peek(*fresh), "sk3");
}

TEST_F(SecretStoreTest, DeletingUnknownKeySucceedsWithoutCredentialCall) {
  ASSERT_TRUE(secret_delete(store(), endpoint_key()).has_value());
  EXPECT_EQ(credentials_->calls(Call::remove), 0u);
}

// The limit is 1280 UTF-16 units, which at two bytes each make the 2560 named in the message.
// Neither UTF-8 bytes nor characters would give the same answers: 640 four-byte characters are
// 2560 bytes in UTF-8 but 1280 units and fit, while one more letter makes 1281 and is refused. The
// case of 1280 NUL characters shows that the value is not cut at the first NUL.
TEST_F(SecretStoreTest, ValueLimitCountsUtf16Units) {
  const std::string too_long =
      "Failed to store secret 'default': Attribute 'password encoded as UTF-16' is longer than platform limit of "
      "2560 chars";
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x94\x91";  // two units each
  struct Case {
    std::string value;
    bool fits;
  };
  const Case cases[] = {
      {std::string(1280, 'k'), true},
      {std::string(1281, 'k'), false},
      {astral, true},
      {astral + "k", false},
      {std::string(1280, '\0'), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto key = endpoint_key("limit-" + std::to_string(n++));
    // The cases share one database, so a refused value is checked against the counts just before
    // it, not against zero.
    const auto rows_before = row_count();
    const auto entries_before = credentials_->size();
    auto id = secret_upsert(store(), key, c.value);
    if (c.fits) {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(credentials_->peek(*id), c.value);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), too_long);
      EXPECT_EQ(row_count(), rows_before);
      EXPECT_EQ(credentials_->size(), entries_before);
    }
  }
}

TEST_F(SecretStoreTest, FailedWriteLeavesRowAndFormerValue) {
  auto id = secret_upsert(store(), endpoint_key(), "old");
  ASSERT_TRUE(id.has_value());
  const auto before = row(*id);
  // The failure stays in force for the following writes too, so it also hits the upsert of a new
  // key further down.
  credentials_->fail(Call::write, CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: boom"});

  auto replaced = secret_upsert(store(), endpoint_key(), "new");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "Failed to store secret 'default': Platform secure storage failure: boom");
  EXPECT_EQ(credentials_->peek(*id), "old");
  // The entry is written before the row, so a failed write ends the upsert with the old value and
  // the old time still in place.
  EXPECT_EQ(row(*id)->updated_at, before->updated_at);

  auto fresh = secret_upsert(store(), endpoint_key("other"), "new");
  ASSERT_FALSE(fresh.has_value());
  // For a new key the same order means that no row appears without an entry behind it; the one row
  // is the first key's.
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SecretStoreTest, FailedRowOfNewReferenceRemovesItsEntry) {
  // The trigger aborts the insert after the entry has been written, which is the one moment when
  // an entry could be left without a row.
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON secret_refs BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto id = secret_upsert(store(), endpoint_key(), "sk");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "insert refused");
  EXPECT_EQ(credentials_->size(), 0u);
  // One write and an empty store together prove that the entry was made and then taken back, not
  // that it was never written.
  EXPECT_EQ(credentials_->calls(Call::write), 1u);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SecretStoreTest, FailedRowUpdateOfExistingReferenceKeepsNewValue) {
  auto id = secret_upsert(store(), endpoint_key(), "old");
  ASSERT_TRUE(id.has_value());
  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON secret_refs BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  auto again = secret_upsert(store(), endpoint_key(), "new");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "update refused");
  // Unlike a new reference, an existing one is not rolled back: its row still points at the entry,
  // so nothing is orphaned. The caller gets an error although the new value is already in place.
  EXPECT_EQ(credentials_->peek(*id), "new");
}

// Reading a secret and stamping its use succeed or fail together. The value was found here, but
// the caller gets the stamp's error instead of it.
TEST_F(SecretStoreTest, ReadFailsAsWholeWhenStampCannotBeWritten) {
  ASSERT_TRUE(secret_upsert(store(), endpoint_key(), "sk").has_value());
  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON secret_refs BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  auto read = secret_lookup(store(), endpoint_key());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "stamp refused");
}

// Read errors name the key's label, deletion errors name the entry's id. The two are not
// interchangeable in the expected texts.
TEST_F(SecretStoreTest, CredentialFailuresCarryLabelOrId) {
  auto id = secret_upsert(store(), endpoint_key(), "sk");
  ASSERT_TRUE(id.has_value());

  credentials_->fail(Call::read, CredentialError{CredentialErrorKind::no_access,
                                                 "Couldn't access platform secure storage: no bus"});
  auto read = secret_lookup(store(), endpoint_key());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Failed to read secret 'default': Couldn't access platform secure storage: no bus");
  EXPECT_FALSE(row(*id)->last_used_at);
  credentials_->clear_failures();

  // These bytes can't occur in UTF-8. They are put directly into the entry, and lookup has to
  // report them rather than pass on broken text.
  credentials_->put(*id, "\xFF\xFE");
  read = secret_lookup(store(), endpoint_key());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Failed to read secret 'default': Data is not UTF-8 encoded");

  credentials_->fail(Call::remove, CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: x"});
  auto removed = secret_delete(store(), endpoint_key());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), fmt::format("Failed to delete secret '{}': Platform secure storage failure: x", *id));
  // The row outlives a failed removal. It holds the id, without which a later attempt could not
  // find the entry.
  EXPECT_TRUE(row(*id));
}

// These functions work on one entry by its id and touch no row. Blank and missing entries both
// read as absent, and deleting an entry twice succeeds both times.
TEST_F(SecretStoreTest, SingleEntryOperations) {
  credentials_->put("secret-a", "value");
  credentials_->put("secret-blank", " \t");
  EXPECT_EQ(credential_store_read(*credentials_, "secret-a", "lbl").value(), "value");
  EXPECT_EQ(credential_store_read(*credentials_, "secret-blank", "lbl").value(), std::nullopt);
  EXPECT_EQ(credential_store_read(*credentials_, "secret-missing", "lbl").value(), std::nullopt);
  EXPECT_TRUE(credential_store_delete(*credentials_, "secret-a").has_value());
  EXPECT_TRUE(credential_store_delete(*credentials_, "secret-a").has_value());
  // An unusable id is refused with a general access error that carries neither the label nor the
  // id. Empty is too short, and 600 characters exceed the limit of 513.
  EXPECT_EQ(credential_store_read(*credentials_, "", "lbl").error(),
            "Failed to access the OS credential store: Attribute target is invalid: cannot be empty");
  EXPECT_EQ(credential_store_delete(*credentials_, std::string(600, 'x')).error(),
            "Failed to access the OS credential store: Attribute 'user' is longer than platform limit of 513 chars");
}

TEST_F(SecretStoreTest, OwnerListingOrderAndDeletion) {
  const std::string owner = "agent-1";
  // The keys are stored in an order that differs from the expected listing, so insertion order
  // can't pass for sorting.
  const SecretKey keys[] = {
      {"a2a_agent", owner, "custom_header", std::string("zeta"), "X-B"},
      {"a2a_agent", owner, "custom_header", std::nullopt, "X-B"},
      {"a2a_agent", owner, "custom_header", std::string("alpha"), "X-A"},
      {"a2a_agent", owner, "custom_header", std::nullopt, "X-A"},
      {"a2a_agent", owner, "api_key", std::nullopt, "X-Z"},
  };
  for (const auto& key : keys) ASSERT_TRUE(secret_upsert(store(), key, "v").has_value());
  // Each of these two shares just one half of the owner pair with the keys above. Both must
  // survive, which proves that the deletion matches owner type and owner id together.
  const SecretKey other_type{"mcp_server", owner, "variable", std::nullopt, "X-A"};
  const SecretKey other_owner{"a2a_agent", "agent-2", "custom_header", std::nullopt, "X-A"};
  auto other_type_id = secret_upsert(store(), other_type, "keep");
  auto other_owner_id = secret_upsert(store(), other_owner, "keep");
  ASSERT_TRUE(other_type_id && other_owner_id);

  auto listed = secret_list_for_owner(store(), "a2a_agent", owner);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> order;
  for (const auto& ref : *listed) {
    EXPECT_EQ(ref.owner_type, "a2a_agent");
    order.push_back(ref.provider.value_or("-") + "/" + ref.kind + "/" + ref.label);
  }
  // The provider ranks before the label, with an absent one first: "X-B" without a provider comes
  // ahead of "X-A" under "alpha".
  EXPECT_EQ(order, (std::vector<std::string>{"-/api_key/X-Z", "-/custom_header/X-A", "-/custom_header/X-B",
                                             "alpha/custom_header/X-A", "zeta/custom_header/X-B"}));
  // The joined text shows "-" for an absent provider, which would look the same as a provider
  // really named "-", so absence is checked separately.
  EXPECT_FALSE((*listed)[0].provider.has_value());
  EXPECT_TRUE(secret_list_for_owner(store(), "a2a_agent", "nobody").value().empty());

  ASSERT_TRUE(secret_delete_owner(store(), "a2a_agent", owner).has_value());
  EXPECT_TRUE(secret_list_for_owner(store(), "a2a_agent", owner).value().empty());
  // Five of the seven rows are gone; the two left belong to the other owner pairs.
  EXPECT_EQ(row_count(), 2);
  EXPECT_EQ(credentials_->size(), 2u);
  EXPECT_EQ(secret_lookup(store(), other_type).value(), "keep");
  EXPECT_EQ(secret_lookup(store(), other_owner).value(), "keep");

  ASSERT_TRUE(secret_delete_owner(store(), "a2a_agent", "nobody").has_value());
}

TEST_F(SecretStoreTest, OwnerDeletionStopsAtFirstFailedEntry) {
  std::vector<std::string> ids;
  for (const char* label : {"api_token", "trigger_key", "third"}) {
    auto id = secret_upsert(store(), SecretKey{"remote_trigger", "t-1", "credential", std::nullopt, label}, "v");
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  // The last argument lets one removal through before the failures start, which puts the failure
  // in the middle of the owner's entries.
  credentials_->fail(Call::remove, CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: x"},
                     1);
  auto removed = secret_delete_owner(store(), "remote_trigger", "t-1");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(credentials_->size(), 2u);  // the first entry went, the second failed, the third was not tried
  EXPECT_EQ(credentials_->calls(Call::remove), 2u);
  bool named = false;
  // The order of deletion is not assumed here. It is enough that the error names one of the stored
  // ids and that this entry still exists.
  for (const auto& id : ids) {
    if (removed.error() == fmt::format("Failed to delete secret '{}': Platform secure storage failure: x", id) &&
        credentials_->peek(id)) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << removed.error();
  // Rows go after all entries have been removed. Keeping all three means that a repeated call
  // still knows each id.
  EXPECT_EQ(row_count(), 3);

  // The next attempt finishes the job; the entry already gone counts as deleted.
  credentials_->clear_failures();
  ASSERT_TRUE(secret_delete_owner(store(), "remote_trigger", "t-1").has_value());
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(credentials_->size(), 0u);
}

TEST_F(SecretStoreTest, StoppedKernelTextComesBackUnchanged) {
  // A default-made handle has no kernel at all, unlike the stopped one in the next test. Its
  // message is passed on without a prefix or the label.
  SecretStore stopped(db::DbHandle(), credentials_);
  EXPECT_EQ(secret_lookup(stopped, endpoint_key()).error(), "Database storage kernel has not been started.");
  EXPECT_EQ(secret_upsert(stopped, endpoint_key(), "v").error(), "Database storage kernel has not been started.");
  EXPECT_EQ(credentials_->calls(Call::write), 0u);
}

// A kernel that no longer runs names the step's op key and the owner id.
TEST_F(SecretStoreTest, KernelFailureNamesStepAndOwner) {
  // The kernel is taken from the handle before the shutdown, so the new handle points at one that
  // existed but has stopped.
  auto kernel = db().kernel();
  ASSERT_TRUE(kernel.has_value());
  ASSERT_TRUE(db::shutdown_storage(db()).has_value());
  SecretStore stale(db::DbHandle(*kernel), credentials_);
  const SecretKey key = endpoint_key("owner-7");
  struct Case {
    std::string op_key;
    std::string error;
  };
  // Each call fails at its first database step, so the op key is the one of that step: an upsert
  // reports its lookup, and an owner deletion reports its listing. The owner id serves as the
  // correlation id.
  const Case cases[] = {
      {"secret.lookup", secret_lookup(stale, key).error()},
      {"secret.lookup_for_upsert", secret_upsert(stale, key, "v").error()},
      {"secret.lookup_for_delete", secret_delete(stale, key).error()},
      {"secret.list_for_owner", secret_list_for_owner(stale, key.owner_type, key.owner_id).error()},
      {"secret.list_for_owner_delete", secret_delete_owner(stale, key.owner_type, key.owner_id).error()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.starts_with("Database operation '" + c.op_key + "' failed: ")) << c.error;
    EXPECT_NE(c.error.find("correlation_id=owner-7"), std::string::npos) << c.error;
  }
  EXPECT_EQ(credentials_->calls(Call::write), 0u);
}

TEST_F(SecretStoreTest, AwaitableLookupReadsAndStamps) {
  auto id = secret_upsert(store(), endpoint_key(), "sk-async");
  ASSERT_TRUE(id.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2});

  // The result has three layers: the outer one tells whether the runtime ran the task, the next
  // holds the lookup's error, and the innermost optional is empty when there is no secret.
  auto read = runtime.block_on(secret_lookup_async(store(), runtime, endpoint_key()));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << read->error();
  EXPECT_EQ(**read, "sk-async");
  EXPECT_TRUE(row(*id)->last_used_at);

  auto absent = runtime.block_on(secret_lookup_async(store(), runtime, endpoint_key("unknown")));
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(absent->has_value()) << absent->error();
  EXPECT_FALSE(absent->value().has_value());

  credentials_->fail(Call::read, CredentialError{CredentialErrorKind::failure, "Platform secure storage failure: y"});
  auto failed = runtime.block_on(secret_lookup_async(store(), runtime, endpoint_key()));
  // A failed lookup is still a task that ran to its end, so the outer layer succeeds and the error
  // sits one layer further in.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error(), "Failed to read secret 'default': Platform secure storage failure: y");
  runtime.stop();
}

}  // namespace
}  // namespace morvane::secrets::testing
