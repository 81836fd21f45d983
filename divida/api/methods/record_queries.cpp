/*
 * Answers read-only queries over the durable state's record vectors. The get arms decode an id,
 * look up the matching record and write it under a singular key, or answer kNotFound. The list
 * arms share decodeList and writePage: the parameters are checked, each record goes through a
 * workspace filter, the first after_cursor matches are skipped, and at most maximum_records are
 * written, with next_cursor only when another match follows. The artifact list takes no paging
 * members and writes the tail of the artifact vector.
 */
#include "divida/api/methods/record_queries.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "common/records/record_writer.h"
#include "common/uuid.h"
#include "divida/api/params.h"
#include "divida/runs/run_transition.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// All three members are declared required; an id that matches no record is answered by the arm
// with kNotFound, not refused at decode.
struct IdParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  std::string id;

  static constexpr auto fields() {
    using records::required;
    return records::FieldTable{required("protocol_major", &IdParams::protocolMajor),
                      required("protocol_minor", &IdParams::protocolMinor), required("id", &IdParams::id)};
  }
  bool operator==(const IdParams&) const = default;
};

struct ListParams {
  std::uint32_t protocolMajor = 0;
  std::uint32_t protocolMinor = 0;
  // Defaults to 500 when absent; decodeList refuses 0 and anything over 1000.
  std::uint32_t maximumRecords = kDefaultPageRecords;
  // A count of matching records already passed over, not a record id or an index into the vector.
  std::optional<std::uint64_t> afterCursor;
  std::optional<std::string> workspaceId;

  static constexpr auto fields() {
    using records::defaulted, records::required;
    using P = ListParams;
    return records::FieldTable{
        required("protocol_major", &P::protocolMajor),  required("protocol_minor", &P::protocolMinor),
        defaulted("maximum_records", &P::maximumRecords), defaulted("after_cursor", &P::afterCursor),
        defaulted("workspace_id", &P::workspaceId),
    };
  }
  bool operator==(const ListParams&) const = default;
};

// Decodes IdParams and answers with the first record whose id matches.
template <typename R>
ArmResult getById(const MethodRequest& request, json::Writer& result, std::string_view key) {
  auto params = decodeCheckedParams<IdParams>(request.params);
  if (!params) return armError(params.error());
  const R* found = findRecord<R>(std::as_const(*request.context.state), params->id);
  if (found == nullptr) return armError(kNotFound);
  writeRecordResult(result, key, *found);
  return {};
}

std::expected<ListParams, RpcCode> decodeList(const MethodRequest& request) {
  // A plain decode, so the protocol pair is checked here together with the page size and the
  // workspace id, and each of these failures is answered with kInvalidParameters.
  auto params = decodeParams<ListParams>(request.params);
  if (!params) return params;
  if (!isSupportedProtocol(params->protocolMajor, params->protocolMinor) || params->maximumRecords < 1 ||
      params->maximumRecords > kMaxPageRecords) {
    return std::unexpected(kInvalidParameters);
  }
  // A workspace id that is not a UUID is refused instead of quietly matching nothing.
  if (params->workspaceId && !isUuid(*params->workspaceId)) return std::unexpected(kInvalidParameters);
  return params;
}

// One page of the records that match, after skipping `after_cursor` of
// them; the next cursor only when a further match exists.
template <typename R, typename Matches>
void writePage(json::Writer& w, std::string_view key, const std::vector<R>& records, const ListParams& params,
               Matches matches) {
  const std::uint64_t skip = params.afterCursor.value_or(0);
  std::uint64_t counted = 0;
  std::vector<const R*> page;
  std::optional<std::uint64_t> next;
  for (const R& record : records) {
    if (!matches(record)) continue;
    // Skipped matches are counted, so the cursor is measured in matches of this filter and not in
    // records of the vector.
    if (counted < skip) {
      ++counted;
      continue;
    }
    // The page is full and one more match exists, so the next cursor is the number of matches
    // consumed so far. For example, with after_cursor 4, maximum 2 and seven matches, matches 5
    // and 6 are written and the seventh sets next_cursor to 6; with exactly six matches the loop
    // ends without a cursor.
    if (page.size() == params.maximumRecords) {
      next = skip + params.maximumRecords;
      break;
    }
    page.push_back(&record);
    ++counted;
  }
  w.beginObject();
  // next_cursor is written only when set, so its absence marks the last page.
  if (next) {
    w.key("next_cursor");
    w.uinteger(*next);
  }
  w.key(key);
  w.beginArray();
  for (const R* record : page) records::writeRecord(w, *record, records::AbsentKeys::Omitted);
  w.endArray();
  w.endObject();
}

}  // namespace

ArmResult taskGetArm(const MethodRequest& request, json::Writer& result) {
  return getById<Task>(request, result, "task");
}

ArmResult runGetArm(const MethodRequest& request, json::Writer& result) {
  return getById<Run>(request, result, "run");
}

ArmResult approvalGetArm(const MethodRequest& request, json::Writer& result) {
  return getById<Approval>(request, result, "approval");
}

ArmResult artifactInspectArm(const MethodRequest& request, json::Writer& result) {
  return getById<Artifact>(request, result, "artifact");
}

ArmResult taskListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeList(request);
  if (!params) return armError(params.error());
  writePage(result, "tasks", request.context.state->tasks, *params,
            [&](const Task& t) { return !params->workspaceId || t.workspaceId == *params->workspaceId; });
  return {};
}

ArmResult runListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeList(request);
  if (!params) return armError(params.error());
  writePage(result, "runs", request.context.state->runs, *params,
            [&](const Run& r) { return !params->workspaceId || r.workspaceId == *params->workspaceId; });
  return {};
}

ArmResult approvalListArm(const MethodRequest& request, json::Writer& result) {
  auto params = decodeList(request);
  if (!params) return armError(params.error());
  const DurableState& state = *request.context.state;
  writePage(result, "approvals", state.approvals, *params, [&](const Approval& a) {
    if (!params->workspaceId) return true;
    // An approval has no workspace of its own and takes its run's; an approval whose run is not
    // found never matches a workspace filter.
    const auto runAt = findIndex<Run>(state, a.runId);
    return runAt && state.runs[*runAt].workspaceId == *params->workspaceId;
  });
  return {};
}

ArmResult artifactListArm(const MethodRequest& request, json::Writer& result) {
  // Only the protocol pair is decoded; this list has no cursor, page size or workspace filter.
  auto params = decodeCheckedParams<ProtocolParams>(request.params);
  if (!params) return armError(params.error());
  const auto& artifacts = request.context.state->artifacts;
  const std::size_t count = std::min(artifacts.size(), kNewestArtifacts);
  result.beginObject();
  result.key("artifacts");
  result.beginArray();
  // count is at most 500, so the subspan starts at size minus count: with 800 artifacts it writes
  // indices 300 to 799 in vector order, and with none it writes an empty array.
  for (const Artifact& a : std::span<const Artifact>(artifacts).subspan(artifacts.size() - count)) {
    records::writeRecord(result, a, records::AbsentKeys::Omitted);
  }
  result.endArray();
  result.endObject();
  return {};
}

}  // namespace orvex::divida
