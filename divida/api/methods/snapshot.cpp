/*
 * Serves snapshot.get. It decodes the params with the plain decoder, applies the protocol and
 * record-limit checks itself, then writes the projection of the state and scheduler.
 */
#include "divida/api/methods/snapshot.h"

#include <optional>
#include <string>
#include <tuple>

#include "divida/api/params.h"
#include "divida/runs/snapshot_projection.h"

namespace orvex::divida {
namespace {

struct SnapshotGetParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::uint32_t maximumRecords = kMaxSnapshotRecords;
  std::optional<std::string> workspaceId;  // accepted and checked for type; the snapshot is never narrowed

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = SnapshotGetParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),
        required("protocol_minor", &P::protocolMinor),
        defaulted("maximum_records", &P::maximumRecords),
        defaulted("workspace_id", &P::workspaceId),
    };
  }
  bool operator==(const SnapshotGetParams&) const = default;
};

}  // namespace

ArmResult snapshotGetArm(const MethodRequest& request, json::Writer& result) {
  // The plain decodeParams is used, so the protocol check is made below together with the
  // maximum_records bound.
  auto params = decodeParams<SnapshotGetParams>(request.params);
  if (!params) return armError(params.error());
  // Example: maximum_records 0, or any value above kMaxSnapshotRecords, is refused, not clamped;
  // when absent it defaults to kMaxSnapshotRecords.
  if (!isSupportedProtocol(params->protocolMajor, params->protocolMinor) || params->maximumRecords < 1 ||
      params->maximumRecords > kMaxSnapshotRecords) {
    return armError(kInvalidParameters);
  }
  if (auto r = writeSnapshotResult(result, *request.context.state, request.context.scheduler, request.nowMs,
                                   params->maximumRecords);
      !r) {
    return armError(r.error());
  }
  return {};
}

}  // namespace orvex::divida
