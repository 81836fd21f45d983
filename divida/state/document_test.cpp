/*
 * Tests that the writer emits the fixed 36-key document byte for byte, that writing in pieces and
 * with helper threads gives those same bytes, and that decodeState accepts or rejects variations
 * of a document with the expected Error. kEmptyDocument is the reference, and every other test
 * document is made from it by text substitution. Fresh gives each test its own DurableState on a
 * FaultyIo, with a known installation id and a start-up epoch, so that loader tests can tell which
 * epoch survives a load.
 */
#include "divida/state/document.h"

#include <gtest/gtest.h>

#include "divida/state/loader.h"
#include "divida/state/receipts.h"
#include "divida/state/testing/faulty_io.h"
#include "divida/state/testing/store_fixture.h"

namespace orvex::divida {
namespace {

constexpr const char* kId = testing::kTestInstallationId;
// It differs from Fresh's start-up epoch, so a test can tell whether the document's epoch or
// start-up's was kept.
constexpr const char* kEpoch = "11111111-1111-4111-8111-111111111111";

// What an empty state writes at snapshot version 5 with kEpoch as its epoch; every variant the
// loader table accepts must load snapshotVersion 5. execution_diagnostics is an object page, not a
// list, which is why tests cut it out at "]}," rather than at "],".
const std::string kEmptyDocument =
    std::string("{\"schema_major\":1,\"installation_id\":\"") + kId +
    "\",\"snapshot_version\":5,\"next_event_sequence\":1,\"tasks\":[],\"runs\":[],\"events\":[],\"approvals\":[],"
    "\"artifacts\":[],\"triggers\":[],\"handoffs\":[],\"crews\":[],\"workflow_definitions\":[],\"workflow_runs\":[],"
    "\"workflow_attachments\":[],\"workflow_step_runs\":[],\"routine_attachments\":[],\"routine_states\":[],"
    "\"routine_firings\":[],\"delegations\":[],\"delegation_joins\":[],\"human_input_requests\":[],"
    "\"runtime_sessions\":[],\"runtime_messages\":[],\"runtime_message_mutations\":[],"
    "\"execution_diagnostics\":{\"schema_version\":1,\"next_cursor\":1,\"dropped_count\":0,\"coalesced_count\":0,"
    "\"records\":[]},\"idempotency\":[],\"authority_idempotency\":[],\"next_credential_binding_sequence\":1,"
    "\"next_usage_sequence\":1,\"credential_bindings\":[],\"usage_records\":[],\"credential_binding_idempotency\":[],"
    "\"usage_idempotency\":[],\"event_schema_version\":1,\"stream_epoch\":\"" + kEpoch + "\"}";

struct Fresh {
  testing::FaultyIo io;
  DurableState state{io};
  Fresh() {
    state.installationId = kId;
    // The start-up epoch; a loader test checks that it stays when a document's event stream cannot
    // be carried over.
    state.streamEpoch = "00000000-0000-4000-8000-000000000000";
  }
};

TEST(Document, EmptyStateIsAllThirtySixKeysInOrder) {
  Fresh f;
  // Without this the document would carry Fresh's epoch and not match kEmptyDocument.
  f.state.streamEpoch = kEpoch;
  std::string out;
  writeStateDocument(f.state, 5, out);
  EXPECT_EQ(out, kEmptyDocument);
}

TEST(Document, ATextThatIsNotUtf8IsWrittenAsBytesAndTheDocumentStaysOneLine) {
  Fresh f;
  // The key is 'h', the byte 0xFF (not valid UTF-8) and a line feed, so both bytes must come out
  // without breaking the single line.
  ASSERT_TRUE(appendOrchestrationReceipt(f.state, std::string("h\xff\n", 3), OrchestrationReceiptKind{}, "",
                                         std::nullopt, ""));
  std::string out;
  writeStateDocument(f.state, 1, out);
  // Such a key is written as an array of its byte values, 104, 255 and 10, not as a string.
  EXPECT_NE(out.find("\"key\":[104,255,10]"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

// Keeps every piece it is handed, or, when not `taking`, leaves the bytes
// where they are (as a commit that could not start its writers does).
class KeptPieces final : public DocumentPieces {
 public:
  KeptPieces(std::size_t pieceBytes, bool taking) : DocumentPieces(pieceBytes), taking_(taking) {}
  bool take(std::string& out) override {
    // Leaving the bytes makes the writer go on appending to the same `out`, so `rest` ends up
    // holding the whole document.
    if (!taking_) return true;
    kept_.append(out);
    out.clear();
    return true;
  }
  // The pieces in the order they were taken, then what the writer left in `out`; it equals the
  // plain document only if no piece was lost, doubled or reordered.
  std::string whole(const std::string& rest) const { return kept_ + rest; }

 private:
  bool taking_;
  std::string kept_;
};

// A state whose long lists hold records of very different lengths, so that
// runs cut as if alike come out uneven.
void fillUnevenLists(DurableState& state, std::size_t receipts) {
  for (std::size_t i = 0; i < receipts; ++i) {
    // Each key needs escaping (a quote and a line feed) and holds the two-byte UTF-8 é.
    std::string key = std::to_string(i) + "\"\n\xC3\xA9";
    // The padding spreads lengths over 0 to 2999 bytes: i = 1 adds 1919 'k', and i = 2 adds 15838
    // % 3000 = 838.
    key.resize(key.size() + (i * 7919) % 3000, 'k');
    ASSERT_TRUE(appendOrchestrationReceipt(state, key, OrchestrationReceiptKind{}, "", std::nullopt, ""));
  }
}

TEST(Document, HelpedWritingGivesTheSameBytes) {
  struct Case {
    std::string_view name;
    std::size_t helperThreads;
    std::size_t runBytes;
    std::size_t pieceBytes;
    bool taking;
  };
  // A runBytes of 1 forces one record per run, and 1 << 20 gives a single run per list. With zero
  // helper threads, every run falls to the calling thread.
  constexpr Case kCases[] = {
      {"helpers, a record per run, pieces taken", 3, 1, 4096, true},
      {"helpers, uneven runs, pieces taken", 3, 5000, 4096, true},
      {"helpers, uneven runs, pieces left in place", 3, 5000, 4096, false},
      {"helpers, runs longer than the lists", 3, 1 << 20, 4096, true},
      {"no helper: the caller writes every run", 0, 5000, 65536, true},
  };
  Fresh f;
  fillUnevenLists(f.state, 400);
  std::string plain;
  writeStateDocument(f.state, 7, plain);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    // A new memory for each case, so the first of the three writes has nothing measured to cut by.
    DocumentRunMemory memory{.valueBytes = {}, .buffers = {}, .helpers = HelperThreads(c.helperThreads)};
    const DocumentHelpers helpers{.helped = true, .runBytes = c.runBytes, .memory = &memory};
    // The first document a memory sees is measured; the next ones are cut
    // by it (twice over, so the second reuses the buffers).
    for (int i = 0; i < 3; ++i) {
      KeptPieces pieces(c.pieceBytes, c.taking);
      std::string rest;
      ASSERT_TRUE(writeStateDocument(f.state, 7, rest, pieces, helpers));
      EXPECT_EQ(pieces.whole(rest), plain) << "document " << i;
      // Every write made with a memory records one size per top-level key, whether or not it was
      // helped.
      ASSERT_EQ(memory.valueBytes.size(), kDocumentKeyCount);
    }
  }
}

TEST(Document, HelpedWritingOfAStateThatChangedSinceItWasMeasured) {
  Fresh f;
  fillUnevenLists(f.state, 50);
  // One memory across every round, so each round is cut by the sizes of the round before it: 600
  // receipts with nothing measured yet, then 3 cut by 600's sizes, then 0 cut by 3's, then 200 cut
  // by an empty list's.
  DocumentRunMemory memory;
  const DocumentHelpers helpers{.helped = true, .runBytes = 2000, .memory = &memory};
  for (const std::size_t receipts : {std::size_t{600}, std::size_t{3}, std::size_t{0}, std::size_t{200}}) {
    SCOPED_TRACE(receipts);
    // Clears the receipts first, so each round holds exactly `receipts` records.
    f.state.orchestrationReceipts.clear();
    fillUnevenLists(f.state, receipts);
    std::string plain;
    // The plain write gets no memory, so it leaves the measurements as the helped write left them.
    writeStateDocument(f.state, 7, plain);
    KeptPieces pieces(4096, true);
    std::string rest;
    ASSERT_TRUE(writeStateDocument(f.state, 7, rest, pieces, helpers));
    EXPECT_EQ(pieces.whole(rest), plain);
  }
}

// Replaces only the first occurrence. A pattern that is not found fails the test but returns the
// text unchanged, so a mistyped pattern cannot pass as a variant.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Callers include the trailing comma in `member`, so the document stays valid JSON after the
// removal.
std::string without(const std::string& text, const std::string& member) { return replaced(text, member, ""); }

// What the loader makes of variations of a document.
TEST(Loader, DocumentTable) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<Error> error;
  };
  const std::string& d = kEmptyDocument;
  // Puts everything from "tasks" to the end, without the closing brace, first, then the four
  // header keys taken from after the opening brace up to the comma before "tasks".
  const std::string reordered =
      "{" + d.substr(d.find("\"tasks\"")) .substr(0, d.substr(d.find("\"tasks\"")).size() - 1) + "," +
      d.substr(1, d.find("\"tasks\"") - 2) + "}";
  // Taken together, the cases show that unknown keys are skipped only when their value is well
  // formed, and that schema_major is read as a number even from "1" or 1.0e0. A wrong value for
  // runs is reported ahead of the missing tasks key.
  const std::vector<Case> cases = {
      {"as_written", d, std::nullopt},
      {"keys_in_another_order", reordered, std::nullopt},
      {"whitespace_between_tokens", replaced(replaced(d, "{\"schema_major\":1,", "{ \"schema_major\" :\t1 ,\n"),
                                             "\"tasks\":[]", "\"tasks\" : [ ]"),
       std::nullopt},
      {"whitespace_after", d + " \n\t", std::nullopt},
      {"second_value_after", d + "{}", Error::SyntaxError},
      {"unknown_top_level_key", replaced(d, "\"tasks\":[]", "\"future\":{\"a\":[1,{\"b\":null}]},\"tasks\":[]"),
       std::nullopt},
      {"unknown_key_malformed", replaced(d, "\"tasks\":[]", "\"future\":[1,,2],\"tasks\":[]"), Error::SyntaxError},
      {"known_key_twice", replaced(d, "\"tasks\":[]", "\"tasks\":[],\"tasks\":[]"), Error::DuplicateField},
      {"schema_major_as_string", replaced(d, "\"schema_major\":1", "\"schema_major\":\"1\""), std::nullopt},
      {"schema_major_as_float", replaced(d, "\"schema_major\":1", "\"schema_major\":1.0e0"), std::nullopt},
      {"schema_major_2", replaced(d, "\"schema_major\":1", "\"schema_major\":2"), Error::UnsupportedStoreSchema},
      {"schema_major_negative", replaced(d, "\"schema_major\":1", "\"schema_major\":-1"), Error::Overflow},
      {"schema_major_fraction", replaced(d, "\"schema_major\":1", "\"schema_major\":1.5"), Error::InvalidNumber},
      {"other_installation_by_case", replaced(d, kId, "123E4567-e89b-42d3-a456-426614174000"),
       Error::InstallationMismatch},
      {"missing_tasks", without(d, "\"tasks\":[],"), Error::MissingField},
      {"missing_idempotency", without(d, "\"idempotency\":[],"), Error::MissingField},
      {"missing_workflow_attachments", without(d, "\"workflow_attachments\":[],"), std::nullopt},
      {"missing_usage", without(without(without(d, "\"next_usage_sequence\":1,"), "\"usage_records\":[],"),
                                "\"usage_idempotency\":[],"),
       std::nullopt},
      {"missing_value_error_wins", replaced(without(d, "\"tasks\":[],"), "\"runs\":[]", "\"runs\":{}"),
       Error::UnexpectedToken},
      {"section_not_an_array", replaced(d, "\"crews\":[]", "\"crews\":\"\""), Error::UnexpectedToken},
      {"top_level_array", "[]", Error::UnexpectedToken},
      {"truncated", d.substr(0, d.size() / 2), Error::UnexpectedEndOfInput},
      {"event_schema_2", replaced(d, "\"event_schema_version\":1", "\"event_schema_version\":2"),
       Error::UnsupportedStoreSchema},
      {"upper_case_epoch", replaced(d, kEpoch, "11111111-1111-4111-8111-11111111111A"), Error::CorruptStore},
      {"no_events_but_sequence_2", replaced(d, "\"next_event_sequence\":1", "\"next_event_sequence\":2"),
       Error::CorruptStore},
      {"diagnostics_absent", without(d, replaced(d, d.substr(0, d.find("\"execution_diagnostics\"")), "")
                                            .substr(0, d.substr(d.find("\"execution_diagnostics\"")).find("]},") + 3)),
       std::nullopt},
  };
  // Each case loads into a new Fresh, so nothing carries from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh f;
    auto r = decodeState(f.state, c.document);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(errorName(r.error()), errorName(*c.error));
    } else {
      ASSERT_TRUE(r) << errorName(r.error());
      // Shows the document's snapshot version was taken in place of the state's initial 0.
      EXPECT_EQ(f.state.snapshotVersion, 5u);
    }
  }
}

TEST(Loader, CarriesTheEventStreamOverOnlyWithVersionAndEpoch) {
  {
    Fresh f;
    ASSERT_TRUE(decodeState(f.state, kEmptyDocument));
    EXPECT_EQ(f.state.streamEpoch, kEpoch);
    EXPECT_FALSE(f.state.eventStreamResetPending);
  }
  // Each document breaks the event stream in one way: no event_schema_version, an empty epoch, or
  // version 0. Each one loads, but marks a reset pending, restarts the event sequence at 1 and
  // keeps start-up's epoch.
  for (const std::string& doc : {without(kEmptyDocument, "\"event_schema_version\":1,"),
                                 replaced(kEmptyDocument, std::string("\"") + kEpoch + "\"", "\"\""),
                                 replaced(kEmptyDocument, "\"event_schema_version\":1", "\"event_schema_version\":0")}) {
    Fresh f;
    ASSERT_TRUE(decodeState(f.state, doc));
    EXPECT_TRUE(f.state.eventStreamResetPending);
    EXPECT_EQ(f.state.nextEventSequence, 1u);
    EXPECT_EQ(f.state.streamEpoch, "00000000-0000-4000-8000-000000000000") << "start-up's epoch stays";
  }
}

// Stored records are read by their own readers, whose errors end the load.
TEST(Loader, StoredRecordsAreReadByTheirReaders) {
  Fresh f;
  // A trigger with only an id; the trigger reader's MissingField ends the whole load.
  auto r = decodeState(f.state, replaced(kEmptyDocument, "\"triggers\":[]", "\"triggers\":[{\"id\":\"x\"}]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::MissingField);
}

TEST(Loader, AbsentDiagnosticsPageIsWrittenBackAsTheEmptyPage) {
  testing::StoreFixture f;
  const std::string begin = "\"execution_diagnostics\":";
  std::string doc = kEmptyDocument;
  const auto at = doc.find(begin);
  // Removes the key, its page and the comma after it, so the document has no execution_diagnostics
  // at all.
  doc.erase(at, doc.find("]},", at) + 3 - at);
  ASSERT_TRUE(decodeState(*f.state, doc));
  // The commit writes the loaded state back, and the snapshot must hold the default empty page in
  // full.
  ASSERT_TRUE(commitState(*f.state));
  EXPECT_NE(f.snapshot().find("\"execution_diagnostics\":{\"schema_version\":1,\"next_cursor\":1,\"dropped_count\":0,"
                              "\"coalesced_count\":0,\"records\":[]}"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex::divida
