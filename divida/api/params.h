// Params records and their decoding. Every method's params record is a
// field-table record (common/records/fields.h) that carries `protocol_major`
// and `protocol_minor`; decodeParams reads one from a request's params
// object by the daemon's request rules (record_reader.h): members matched by
// exact name, unknown members skipped, integers and enumerations also from
// numeric strings, texts also as byte arrays, no single value over
// kRequestValueLimit bytes. Every way a decode can fail, running out of
// memory included, is the one answer -32602 "invalid_parameters".
//
// Stateless; thread-safe.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/records/fields.h"
#include "common/records/record_writer.h"
#include "divida/api/error_map.h"
#include "divida/base/record_reader.h"

namespace orvex::divida {

// The protocol this daemon speaks, announced by `hello`: major 1 only,
// minors 0 and 1. Envelopes and params records alike must carry a pair it
// supports.
inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 1;

constexpr bool isSupportedProtocol(std::uint32_t major, std::uint32_t minor) {
  return major == kProtocolMajor && minor <= kProtocolMinor;
}

// The params of the methods that take nothing of their own.
struct ProtocolParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{required("protocol_major", &ProtocolParams::protocolMajor),
                      required("protocol_minor", &ProtocolParams::protocolMinor)};
  }
  bool operator==(const ProtocolParams&) const = default;
};

// The params of the methods that store one record under an idempotency key.
template <records::Record R>
struct RecordApplyParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string idempotencyKey;
  R record;

  static constexpr auto fields() {
    using records::required;
    using P = RecordApplyParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        required("idempotency_key", &P::idempotencyKey),
        required("record", &P::record),
    };
  }
  bool operator==(const RecordApplyParams&) const = default;
};

// {"<key>":[...]}: the newest `most` of `records`, oldest first, absent
// optional keys left out.
template <records::Record R>
void writeNewestRecords(json::Writer& w, std::string_view key, std::span<const R> list, std::size_t most) {
  const std::size_t count = std::min(list.size(), most);
  w.beginObject();
  w.key(key);
  w.beginArray();
  for (const R& record : list.subspan(list.size() - count)) records::writeRecord(w, record, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

template <typename P>
concept ParamsRecord = records::Record<P> && requires(const P& p) {
  { p.protocolMajor } -> std::convertible_to<std::uint32_t>;
  { p.protocolMinor } -> std::convertible_to<std::uint32_t>;
};

// Reads `params`, as the envelope parsed it, into a P: the tree is walked
// once by the record reader's rules, with no second parse of its text.
template <records::Record P>
std::expected<P, RpcCode> decodeParams(const json::Value& params) {
  try {
    auto record = readRecordValue<P>(params, kRequestValueLimit);
    if (!record) return std::unexpected(kInvalidParameters);
    return std::move(*record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(kInvalidParameters);
  }
}

// decodeParams, then the protocol pair checked again. A pair outside the
// supported one is answered `onMismatch`: -32001 "incompatible_protocol" for
// most methods, -32602 "invalid_parameters" for the few that say so.
template <ParamsRecord P>
std::expected<P, RpcCode> decodeCheckedParams(const json::Value& params, RpcCode onMismatch = kIncompatibleProtocol) {
  auto record = decodeParams<P>(params);
  if (!record) return record;
  if (!isSupportedProtocol(record->protocolMajor, record->protocolMinor)) return std::unexpected(onMismatch);
  return record;
}

// decodeCheckedParams for the few methods that refuse a member they do not
// know instead of skipping it (-32602 "invalid_parameters").
template <ParamsRecord P>
std::expected<P, RpcCode> decodeStrictParams(const json::Value& params) {
  bool known = true;
  for (const json::Member& member : params.asObject()) {
    bool found = false;
    records::forEachField<P>([&](const auto& field) { found = found || field.key == member.first; });
    known = known && found;
  }
  if (!known) return std::unexpected(kInvalidParameters);
  return decodeCheckedParams<P>(params);
}

}  // namespace orvex::divida
