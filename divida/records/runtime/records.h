// Record types owned by the agent runtime: the mutation record kept beside
// each runtime message, which fingerprints the message's latest change and
// its resulting text and counts its changes.
//
// Each record is a plain struct whose field table (common/records/fields.h)
// gives its JSON keys in the writer's order.
//
// Plain values: no shared state, so thread-safety is that of the owner
// (the DurableState, used under the state lock).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/records/fields.h"

namespace orvex::divida {

// How a change treats the message text: append adds the chunk to its end,
// upsert replaces the text with the chunk (a new message starts with the
// chunk under either). Declaration order is stored, and the value is also
// the kind byte hashed into the payload digest.
enum class RuntimeMessageMutationKind : std::uint8_t { Append, Upsert };

}  // namespace orvex::divida

namespace orvex::records {

template <>
struct EnumNames<divida::RuntimeMessageMutationKind> {
  static constexpr std::array<std::string_view, 2> names{"append", "upsert"};
};

}  // namespace orvex::records

namespace orvex::divida {

// One per runtime message, at the same position in its list; every key is
// required. payloadDigest and materializedDigest are 64 lowercase hex
// digits; mutationCount includes the creation.
struct RuntimeMessageMutation {
  std::string runtimeSessionId;
  std::string runtimeMessageId;
  std::uint64_t revisionOrOffset = 0;
  RuntimeMessageMutationKind mutation = RuntimeMessageMutationKind::Append;
  std::string payloadDigest;
  std::string materializedDigest;
  std::uint32_t mutationCount = 0;

  static constexpr auto fields() {
    using records::required;
    using M = RuntimeMessageMutation;
    return records::FieldTable{
        required("runtime_session_id", &M::runtimeSessionId),
        required("runtime_message_id", &M::runtimeMessageId),
        required("revision_or_offset", &M::revisionOrOffset),
        required("mutation", &M::mutation),
        required("payload_digest", &M::payloadDigest),
        required("materialized_digest", &M::materializedDigest),
        required("mutation_count", &M::mutationCount),
    };
  }
  bool operator==(const RuntimeMessageMutation&) const = default;
};

}  // namespace orvex::divida
