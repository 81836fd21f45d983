#include "divida/state/document.h"

#include "common/json/writer.h"
#include "common/records/record_writer.h"

namespace orvex::divida {
namespace {

template <typename T>
bool writeMember(json::Writer& w, const HeaderKey<T>& m, const DurableState&, const DocumentHeader& header,
                 DocumentPieces*) {
  records::writeValue(w, header.*m.member);
  return true;
}

template <typename T>
bool writeMember(json::Writer& w, const SectionKey<T>& m, const DurableState& state, const DocumentHeader&,
                 DocumentPieces*) {
  records::writeValue(w, state.*m.member);
  return true;
}

// A list section, record by record, the pieces taken between records: the
// same bytes as writeValue of the whole list.
template <typename R>
bool writeMember(json::Writer& w, const SectionKey<std::vector<R>>& m, const DurableState& state,
                 const DocumentHeader&, DocumentPieces* pieces) {
  w.beginArray();
  for (const R& record : state.*m.member) {
    records::writeValue(w, record);
    if (pieces != nullptr && w.out().size() >= pieces->pieceBytes() && !pieces->take(w.out())) return false;
  }
  w.endArray();
  return true;
}

bool writeDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out,
                   DocumentPieces* pieces) {
  const DocumentHeader header{kStoreSchemaMajor,
                              state.installationId,
                              snapshotVersion,
                              state.nextEventSequence,
                              state.nextCredentialBindingSequence,
                              state.nextUsageSequence,
                              kEventSchemaVersion,
                              state.streamEpoch};
  json::Writer w(out);
  w.beginObject();
  const bool whole = std::apply(
      [&](const auto&... m) { return ((w.key(m.key), writeMember(w, m, state, header, pieces)) && ...); },
      kDocumentMembers);
  if (!whole) return false;
  w.endObject();
  return true;
}

}  // namespace

void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out) {
  (void)writeDocument(state, snapshotVersion, out, nullptr);
}

bool writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out,
                        DocumentPieces& pieces) {
  return writeDocument(state, snapshotVersion, out, &pieces);
}

}  // namespace orvex::divida
