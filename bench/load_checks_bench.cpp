// Load checks benchmark: what the consistency checks, the integrity pass
// and the event checks add to a start-up load.
//
// Builds one whole-state document at the section limits whose records all
// link up (bench/support/max_valid_state.h), so that every check runs to
// its end, and measures in the same run, best and median of --repetitions
// (default 7):
//
//   parse    the document read into its sections by the record readers,
//            key by key as the loader reads it, and nothing else
//   checks   runConsistencyChecks + verifyRestoredState + validateEventRecord
//            of every event, on the parsed sections
//            (and each of the three apart)
//   decode   decodeState: the whole load (read, limits, every check, event
//            log, install)
//
// and prints decode/parse, which the checks must keep at or below 2.
//
// Single-threaded, as start-up is.

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/max_valid_state.h"
#include "bench/support/repeated_timing.h"
#include "common/json/tokenizer.h"
#include "divida/state/document.h"
#include "divida/state/load_checks.h"
#include "divida/state/loader.h"
#include "divida/base/record_reader.h"
#include "divida/state/store.h"

namespace orvex::divida {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the document's sections the way the loader does, with nothing after.
Result<void> readSections(std::string_view text, StateDocument& d) {
  json::Tokenizer tokens(text, kLoadValueLimit);
  auto open = tokens.next();
  // The document must open with an object; an empty text, a tokenizer error or any other first
  // token all fail here as UnexpectedToken, without the tokenizer's own cause.
  if (!open || open->kind != json::TokenKind::BeginObject) return fail(Error::UnexpectedToken);
  for (;;) {
    auto key = tokens.next();
    // Unlike the opening token, an error on a key keeps its cause through fromJsonError. Reaching
    // the closing brace ends the loop, so an object with no keys reads as a document with every
    // section left at its default.
    if (!key) return fail(fromJsonError(key.error()));
    if (key->kind == json::TokenKind::EndObject) break;
    // `at` is the key's position in kDocumentKeys, so the case numbers below must follow that
    // array's order exactly. A key not in the array gives the array's size and falls to the
    // default, where its value is skipped rather than refused.
    const auto at = std::find(kDocumentKeys.begin(), kDocumentKeys.end(), key->text) - kDocumentKeys.begin();
    Result<void> r;
    switch (at) {
      case 0: r = readValueInto(tokens, d.schemaMajor); break;
      case 1: r = readValueInto(tokens, d.installationId); break;
      case 2: r = readValueInto(tokens, d.snapshotVersion); break;
      case 3: r = readValueInto(tokens, d.nextEventSequence); break;
      case 4: r = readValueInto(tokens, d.tasks); break;
      case 5: r = readValueInto(tokens, d.runs); break;
      case 6: r = readValueInto(tokens, d.events); break;
      case 7: r = readValueInto(tokens, d.approvals); break;
      case 8: r = readValueInto(tokens, d.artifacts); break;
      case 9: r = readValueInto(tokens, d.triggers); break;
      case 10: r = readValueInto(tokens, d.handoffs); break;
      case 11: r = readValueInto(tokens, d.crews); break;
      case 12: r = readValueInto(tokens, d.workflowDefinitions); break;
      case 13: r = readValueInto(tokens, d.workflowRuns); break;
      case 14: r = readValueInto(tokens, d.workflowAttachments); break;
      case 15: r = readValueInto(tokens, d.workflowStepRuns); break;
      case 16: r = readValueInto(tokens, d.routineAttachments); break;
      case 17: r = readValueInto(tokens, d.routineStates); break;
      case 18: r = readValueInto(tokens, d.routineFirings); break;
      case 19: r = readValueInto(tokens, d.delegations); break;
      case 20: r = readValueInto(tokens, d.delegationJoins); break;
      case 21: r = readValueInto(tokens, d.humanInputRequests); break;
      case 22: r = readValueInto(tokens, d.runtimeSessions); break;
      case 23: r = readValueInto(tokens, d.runtimeMessages); break;
      case 24: r = readValueInto(tokens, d.runtimeMessageMutations); break;
      // This one section is read with readRecordInto, not readValueInto.
      case 25: r = readRecordInto(tokens, d.executionDiagnostics); break;
      case 26: r = readValueInto(tokens, d.idempotency); break;
      case 27: r = readValueInto(tokens, d.orchestrationReceipts); break;
      case 28: r = readValueInto(tokens, d.nextCredentialBindingSequence); break;
      case 29: r = readValueInto(tokens, d.nextUsageSequence); break;
      case 30: r = readValueInto(tokens, d.credentialBindings); break;
      case 31: r = readValueInto(tokens, d.usageRecords); break;
      case 32: r = readValueInto(tokens, d.credentialBindingIdempotency); break;
      case 33: r = readValueInto(tokens, d.usageIdempotency); break;
      case 34: r = readValueInto(tokens, d.eventSchemaVersion); break;
      case 35: r = readValueInto(tokens, d.streamEpoch); break;
      default: r = skipValue(tokens); break;
    }
    // The first section that fails ends the read with its error unchanged, and later keys are not
    // looked at.
    if (!r) return r;
  }
  // After the closing brace the tokenizer's finish() must also succeed, so anything it rejects
  // there fails the read like a bad key.
  if (auto r = tokens.finish(); !r) return fail(fromJsonError(r.error()));
  return {};
}

// The three checks run in this order and stop at the first refusal, so a later check never runs on
// sections an earlier one rejected. Events are checked one at a time, and the first bad event's
// error is the result.
Result<void> runChecks(const StateDocument& d) {
  if (auto r = runConsistencyChecks(d); !r) return r;
  if (auto r = verifyRestoredState(d); !r) return r;
  for (const Event& e : d.events) {
    if (auto r = validateEventRecord(e); !r) return r;
  }
  return {};
}

using ::orvex::bench::Timing;

// Returns the steady-clock time of one call of `f`, in milliseconds.
template <typename F>
double timeOnce(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prints the error's name after `what` and ends the process with status 1.
[[noreturn]] void die(const char* what, Error e) {
  std::fprintf(stderr, "load_checks_bench: %s: %s\n", what, std::string(errorName(e)).c_str());
  std::exit(1);
}

// The document is built, read and checked once before any timing. A document the checks refuse
// therefore stops the bench, instead of producing timings of checks that returned early.
int run(int repetitions) {
  const StateDocument built = bench::maxValidState();
  const std::string document = testing::documentText(built);
  std::printf("document: %zu bytes; %zu tasks, %zu runs, %zu events, %zu receipts, %zu approvals, %zu delegations,\n"
              "  %zu joins, %zu human input requests, %zu workflow runs, %zu step runs, %zu bindings, %zu usage records\n",
              document.size(), built.tasks.size(), built.runs.size(), built.events.size(),
              built.orchestrationReceipts.size(), built.approvals.size(), built.delegations.size(),
              built.delegationJoins.size(), built.humanInputRequests.size(), built.workflowRuns.size(),
              built.workflowStepRuns.size(), built.credentialBindings.size(), built.usageRecords.size());

  StateDocument parsed;
  if (auto r = readSections(document, parsed); !r) die("reading", r.error());
  if (auto r = runChecks(parsed); !r) die("the checks refuse the document", r.error());

  // Each Timing gets one sample per repetition in its `ms` vector, and best and median are taken
  // from those samples.
  Timing parse, checks, decode, consistency, integrity, events;
  for (int i = 0; i < repetitions; ++i) {
    // The results of the three parts are dropped. The same sections passed all of them above, so
    // each part runs to its end every time.
    consistency.ms.push_back(timeOnce([&] { (void)runConsistencyChecks(parsed); }));
    integrity.ms.push_back(timeOnce([&] { (void)verifyRestoredState(parsed); }));
    events.ms.push_back(timeOnce([&] {
      for (const Event& e : parsed.events) (void)validateEventRecord(e);
    }));
    // The fresh StateDocument is both built and destroyed inside the timed lambda, so freeing the
    // sections counts toward parse.
    parse.ms.push_back(timeOnce([&] {
      StateDocument d;
      if (auto r = readSections(document, d); !r) die("reading", r.error());
    }));
    // The checks take the parsed sections as const, so the same `parsed` serves every repetition.
    checks.ms.push_back(timeOnce([&] {
      if (auto r = runChecks(parsed); !r) die("checks", r.error());
    }));
    // Every repetition loads into a new DurableState, with the built document's installation id
    // set before decodeState is called.
    decode.ms.push_back(timeOnce([&] {
      PosixIo io;
      DurableState state(io);
      state.installationId = built.installationId;
      if (auto r = decodeState(state, document); !r) die("decodeState", r.error());
    }));
  }
  std::printf("%-8s %10s %10s   (ms, %d repetitions)\n", "", "best", "median", repetitions);
  std::printf("%-8s %10.1f %10.1f\n", "parse", parse.best(), parse.median());
  std::printf("%-8s %10.1f %10.1f\n", "checks", checks.best(), checks.median());
  std::printf("%-8s %10.1f %10.1f\n", "decode", decode.best(), decode.median());
  std::printf("checks, by part: consistency %.1f, integrity pass %.1f, event records %.1f (medians)\n",
              consistency.median(), integrity.median(), events.median());
  // For example, a best decode of 30 ms over a best parse of 15 ms prints 2.00, which meets the
  // aim. The medians are divided on their own, so the two ratios can differ.
  std::printf("decode/parse: %.2f (best), %.2f (median); aim: at most 2\n", decode.best() / parse.best(),
              decode.median() / parse.median());
  return 0;
}

}  // namespace
}  // namespace orvex::divida

int main(int argc, char** argv) {
  // The number of repetitions comes from --repetitions and is 7 when the option is absent.
  return orvex::divida::run(orvex::bench::repetitionsOption(argc, argv, 7));
}
