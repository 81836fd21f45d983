#include "divida/state/document.h"

#include "common/json/writer.h"
#include "common/records/record_writer.h"

namespace orvex::divida {
namespace {

template <typename T>
void writeMember(json::Writer& w, const HeaderKey<T>& m, const DurableState&, const DocumentHeader& header) {
  records::writeValue(w, header.*m.member);
}

template <typename T>
void writeMember(json::Writer& w, const SectionKey<T>& m, const DurableState& state, const DocumentHeader&) {
  records::writeValue(w, state.*m.member);
}

}  // namespace

void writeStateDocument(const DurableState& state, std::uint64_t snapshotVersion, std::string& out) {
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
  std::apply(
      [&](const auto&... m) {
        ((w.key(m.key), writeMember(w, m, state, header)), ...);
      },
      kDocumentMembers);
  w.endObject();
}

}  // namespace orvex::divida
