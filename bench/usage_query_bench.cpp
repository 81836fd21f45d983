// usage.query over a full usage ledger (8,192 records) through the built
// daemon, beside status.get in the same run: status.get reads next to
// nothing, so its round trip is the request path's floor (pipe, envelope,
// dispatcher, durability check, answer line), and what usage.query takes
// beyond it is the ledger walk and the page.
//
// On one store, in one run, each a median and p90 of 200 requests sent one
// after another (each answer read before the next request is written):
//   status.get         the floor
//   query first page   100 records from the start of the ledger
//   query last page    after_cursor 8,092: a walk to the end, 100 records
//   query no match     a filter nothing matches: the whole walk, an empty page
//
// Run by hand: build/default/bench/usage_query_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/request_round_trips.h"
#include "divida/base/io.h"
#include "divida/state/durable_state.h"
#include "divida/state/recovery.h"
#include "divida/state/store.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/usage/testing/run_binding.h"
#include "divida/records/usage/usage_validation.h"
#include "tests/support/build_paths.h"
#include "tests/support/finished_store.h"
#include "tests/support/piped_child.h"
#include "tests/support/request_line.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace orvex::divida;

constexpr std::string_view kInstallationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::size_t kRequests = 200;
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// One finished task whose run carries a credential binding, and a ledger of
// kMaxUsageRecords incremental facts of that binding, committed once.
bool buildLedgerStore(const std::string& dir) {
  if (auto built = orvex::e2e::buildFinishedTaskStore(dir, kInstallationId, 1); !built) {
    std::fprintf(stderr, "cannot build the store: %s\n", built.error().c_str());
    return false;
  }
  PosixIo io;
  DurableState state(io);
  state.installationId = std::string(kInstallationId);
  if (!attachStore(state, dir) || !recoverStore(state)) return false;
  const Run run = state.runs.front();
  CredentialBinding binding = orvex::divida::testing::runCredentialBinding(
      {orvex::e2e::numberedId(901), run.taskId, run.id, run.workspaceId, std::nullopt});
  binding.dimensions.executionHostId = std::string(kInstallationId);
  if (auto applied = applyCredentialBinding(state, "bench-binding", binding, kNowMs); !applied) {
    std::fprintf(stderr, "binding refused: %s\n", std::string(errorName(applied.error())).c_str());
    return false;
  }
  // The records are made as ingestion makes them but stored directly and
  // committed once: ingesting them one by one (8,192 events, every lookup a
  // walk) takes minutes. The daemon's start-up loader checks every record,
  // its id and its replay entry, so a record made wrong stops the bench.
  const CredentialBinding& stored = state.credentialBindings.front();
  for (std::size_t i = 0; i < kMaxUsageRecords; ++i) {
    const std::string key = "bench-usage-" + std::to_string(i);
    UsageFact fact;
    fact.credentialBindingId = stored.id;
    fact.runId = run.id;
    fact.source.sourceId = "bench-meter";
    fact.source.eventId = "event-" + std::to_string(i);
    fact.measurementKind = MeasurementKind::ProviderReported;
    fact.observedAtMs = kNowMs + static_cast<std::int64_t>(i);
    fact.observation.inputTokens = 1000 + i;
    fact.observation.outputTokens = 200 + i % 50;
    fact.observation.providerCost = Money{1500 + i, "USD"};
    auto digest = usageReportDigest(fact);
    if (!digest) return false;
    UsageRecord record;
    record.id = deriveUsageRecordId(key, fact);
    record.ledgerSequence = state.nextUsageSequence++;
    record.credentialBindingId = stored.id;
    record.source = fact.source;
    record.measurementKind = fact.measurementKind;
    record.observedAtMs = fact.observedAtMs;
    record.recordedAtMs = kNowMs;
    record.dimensions = stored.dimensions;
    record.observed = fact.observation;
    record.delta = fact.observation;
    state.usageIdempotency.push_back(UsageReport{key, record.id, std::move(*digest)});
    state.usageRecords.push_back(std::move(record));
  }
  if (auto committed = commitState(state); !committed) {
    std::fprintf(stderr, "commit failed: %s\n", std::string(errorName(committed.error())).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  orvex::e2e::ScratchDir scratch("usage-query-bench");
  const std::string dir = scratch.dir() + "/state";
  if (!scratch.ok() || !buildLedgerStore(dir)) return 1;

  orvex::e2e::PipedChild daemon({.argv = {orvex::e2e::builtPath("divida/orvex-divida"), "serve", "--installation-id",
                                          std::string(kInstallationId), "--state-dir", dir}});
  if (!daemon.started()) return 1;

  struct Row {
    const char* name;
    std::string_view method;
    std::string params;
  };
  const std::vector<Row> rows = {
      {"status.get", "status.get", ""},
      {"query first page", "usage.query", ""},
      {"query last page", "usage.query", R"("after_cursor":)" + std::to_string(kMaxUsageRecords - 100)},
      {"query no match", "usage.query", R"("filter":{"measurement_kind":"reconciled_billing"})"},
  };
  std::printf("ledger: %zu records\n", kMaxUsageRecords);
  std::printf("%-18s %12s %12s %12s %14s\n", "request", "p50 us", "p90 us", "answer B", "p50 - floor us");
  double floor = -1;
  for (const Row& row : rows) {
    const orvex::bench::RoundTrips f =
        orvex::bench::measureRoundTrips(daemon, row.method, kRequests, [&](std::size_t) { return row.params; });
    if (f.medianUs <= 0) {
      std::fprintf(stderr, "measurement failed: %s\n", row.name);
      return 1;
    }
    if (floor < 0) floor = f.medianUs;
    std::printf("%-18s %12.1f %12.1f %12zu %14.1f\n", row.name, f.medianUs, f.p90Us, f.answerBytes,
                f.medianUs - floor);
  }
  return 0;
}
