/*
 * Runs the churn plugin's built-in checks without a real repository. Fixed GitHistory values feed
 * inference and panel rendering directly. Executors that answer Git queries from fields or maps
 * drive the evaluator, its cache and the JSON-RPC engine end to end. Each suite returns its first
 * failed check as a PluginFailure naming that check, and runChurnscopeSelfTests runs the four
 * suites in order. CoverageIdentityExecutor wraps FixtureExecutor; tests flip its identity fields
 * between evaluations to probe cache separation.
 */
#include "plugins/churn/self_test.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/json/value.h"
#include "plugins/churn/engine.h"
#include "plugins/churn/evaluator.h"
#include "plugins/churn/history_parser.h"
#include "plugins/churn/inference.h"
#include "plugins/churn/panel.h"
#include "plugins/kit/envelope.h"
#include "plugins/kit/panel_request.h"
#include "plugins/kit/self_test_directory.h"

namespace orvex::churn {

namespace {

using Failure = plugins::PluginFailure;
using Outcome = std::expected<void, Failure>;
using Q = GitMetadataQuery;

// A fixed evaluation time keeps two inference runs comparable byte for byte.
constexpr Instant kEvaluationTime = 1'800'000'000;

// Revisions, parents and trees are 40 copies of one character, so each fixture id is named by a
// single letter or digit.
std::string repeated(char c) { return std::string(40, c); }

// Turns a condition into an Outcome. On failure the message is the selfTest error's description
// for the check's name, so a failing run reports which check broke.
Outcome check(bool holds, std::string_view name) {
  if (holds) return {};
  return std::unexpected(Failure::withMessage(ChurnscopeError::selfTest(std::string(name)).description()));
}

// Renders through the kit's canonical JSON so substring and equality checks see the same bytes as
// the host. A serialization error becomes a runtime failure.
std::expected<std::string, Failure> panelJSON(const ChurnscopeSnapshot& snapshot) {
  auto text = plugins::pluginCanonicalJSON(frictionPanelContent(snapshot));
  if (!text) return std::unexpected(Failure::fromRuntime(text.error()));
  return *text;
}

// ASCII-only lowercasing; bytes outside A–Z, including UTF-8 sequences, pass through unchanged.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A component change with files, added and deleted lines. The three remaining counters start at
// zero, and callers set them where needed, as the vendor change does for excluded files.
ComponentChange change(std::string component, std::int64_t files, std::int64_t additions, std::int64_t deletions) {
  return {std::move(component), files, additions, deletions, 0, 0, 0};
}

// Builds one commit, with no parent making it a root commit. massChange is set once changed files
// reach kMassChangeFiles, which later counts toward the mass-change exclusion.
CommitObservation commit(char revision, Instant time, std::optional<char> parent, char tree, std::int64_t changed,
                         std::vector<ComponentChange> components) {
  CommitObservation c;
  c.revision = repeated(revision);
  c.timestamp = time;
  if (parent) c.parents = {repeated(*parent)};
  c.tree = repeated(tree);
  c.changedFiles = changed;
  c.components = std::move(components);
  c.massChange = changed >= kMassChangeFiles;
  return c;
}

std::vector<ComponentChange> threeComponents() {
  return {change("Sources/Feature", 2, 40, 10), change("Sources/Volume", 3, 300, 100),
          change("Tests/Feature", 1, 20, 4)};
}

// Returns the first finding whose component matches exactly, or null. The pointer is valid only
// while the snapshot lives.
const FrictionFinding* findingFor(const ChurnscopeSnapshot& snapshot, std::string_view component) {
  for (const auto& finding : snapshot.findings) {
    if (finding.component == component) return &finding;
  }
  return nullptr;
}

// A null finding has no signals, so callers can pass findingFor's result straight in without a
// separate null check.
bool hasSignal(const FrictionFinding* finding, FrictionSignalKind kind) {
  if (finding == nullptr) return false;
  for (const auto& signal : finding->signals) {
    if (signal.kind == kind) return true;
  }
  return false;
}

// Exit status 0 with the given bytes as stdout.
GitCommandOutput output(std::string bytes) { return {0, std::move(bytes)}; }

// Evaluates the system temporary directory as the workspace. Only an evaluation error becomes a
// failure, mapped through workspaceFailure, and it leaves the target snapshot untouched. An
// unavailable snapshot counts as success and overwrites it.
Outcome evaluation(ChurnscopeEvaluator& evaluator, Instant at, ChurnscopeSnapshot& into, Token token = nullptr) {
  auto snapshot = evaluator.evaluate(plugins::systemTemporaryDirectory().string(), at, std::move(token));
  if (!snapshot) return std::unexpected(workspaceFailure(snapshot.error()));
  into = std::move(*snapshot);
  return {};
}

// Returns the failing Outcome from the enclosing function. The do/while(false) wrapper lets the
// macro stand as a single statement.
#define CHURN_CHECK(condition, name)                         \
  do {                                                       \
    if (auto checked = check((condition), (name)); !checked) \
      return checked;                                        \
  } while (false)
// Like CHURN_CHECK, but for expressions that already return an expected; their error is passed on
// unchanged.
#define CHURN_TRY(expression)                 \
  do {                                        \
    if (auto done = (expression); !done)      \
      return std::unexpected(done.error());   \
  } while (false)

}  // namespace

// Cancellation is checked before the lookup, so a cancelled token wins even with an empty map. An
// unknown query reports GitFailed, a stored error is returned as is, and otherwise the stored
// output is copied out. The workspace argument is unused.
std::expected<GitCommandOutput, ChurnscopeError> FixtureExecutor::run(const std::string&, const GitMetadataQuery& query,
                                                                      const Token& token) {
  if (token && token->isCancelled()) return std::unexpected(ChurnscopeError::of(ChurnscopeError::Kind::Cancelled));
  const auto found = outputs_.find(query);
  if (found == outputs_.end()) return std::unexpected(ChurnscopeError::of(ChurnscopeError::Kind::GitFailed));
  if (const auto* error = std::get_if<ChurnscopeError>(&found->second)) return std::unexpected(*error);
  return std::get<GitCommandOutput>(found->second);
}

// Counts history runs so the cache tests can prove how often history was collected.
std::expected<GitCommandOutput, ChurnscopeError> CoverageIdentityExecutor::run(const std::string& workspace,
                                                                               const GitMetadataQuery& query,
                                                                               const Token& token) {
  switch (query.kind) {
    case Q::Kind::History:
      ++historyExecutions;
      return base_->run(workspace, query, token);
    case Q::Kind::Head:
    case Q::Kind::Branch: return base_->run(workspace, query, token);
    // These three answers come from public fields, so flipping shallow, sparse or totalCommits
    // between evaluations changes the repository identity while the history bytes stay the same.
    case Q::Kind::Shallow: return output(shallow ? "true\n" : "false\n");
    case Q::Kind::Sparse: return output(sparse ? "true\n" : "false\n");
    case Q::Kind::TotalCommits: return output(std::to_string(totalCommits) + "\n");
  }
  // Reached only for a kind value outside the cases handled above.
  return std::unexpected(ChurnscopeError::of(ChurnscopeError::Kind::GitFailed));
}

// Five commits with totalCommits 5. The first adds a vendor component with two excluded files, and
// the commit records two as well, matching the expected excludedGeneratedVendorFiles of 2. Commit
// 3 reuses commit 1's tree b, and the revert-topology check depends on this history. Gaps between
// commits are 1, 1, 3 and 1 days. Commit 5 changes 80 files against 8 or 6 elsewhere, and the
// inference check expects exactly one mass-change exclusion.
GitHistory makeReferenceHistory() {
  GitHistory history;
  history.identity = {repeated('a'), false, false, false, 5};
  auto first = threeComponents();
  ComponentChange vendor = change("vendor/pkg", 2, 1000, 1000);
  vendor.excludedFiles = 2;
  first.push_back(vendor);
  history.commits.push_back(commit('1', 1'700'000'000, std::nullopt, 'b', 8, first));
  history.commits.back().excludedFiles = 2;
  history.commits.push_back(commit('2', 1'700'086'400, '1', 'c', 6, threeComponents()));
  history.commits.push_back(commit('3', 1'700'172'800, '2', 'b', 6, threeComponents()));
  history.commits.push_back(commit('4', 1'700'432'000, '3', 'd', 6, threeComponents()));
  history.commits.push_back(commit('5', 1'700'518'400, '4', 'e', 80, {change("Sources/Feature", 2, 40, 10)}));
  return history;
}

// Three commits four days apart that touch only Sources/Volume with 400 changed lines each. The
// inference check expects its finding to stay Low, since volume is its only evidence.
GitHistory makeVolumeOnlyHistory() {
  GitHistory history;
  history.identity = {repeated('8'), false, false, false, 3};
  history.commits.push_back(commit('6', 1'700'000'000, std::nullopt, 'b', 3, {change("Sources/Volume", 3, 300, 100)}));
  history.commits.push_back(commit('7', 1'700'345'600, '6', 'c', 3, {change("Sources/Volume", 3, 300, 100)}));
  history.commits.push_back(commit('8', 1'700'691'200, '7', 'd', 3, {change("Sources/Volume", 3, 300, 100)}));
  return history;
}

// The reference history with every degradation at once: detached, shallow, sparse, truncated, two
// malformed entries and totalCommits 500 against five observed commits. Coverage must become
// Partial and no finding may be High.
GitHistory makeDegradedHistory() {
  GitHistory history = makeReferenceHistory();
  history.identity.detached = true;
  history.identity.shallow = true;
  history.identity.sparse = true;
  history.identity.totalCommits = 500;
  history.truncated = true;
  history.malformedEntries = 2;
  return history;
}

// Answers for every query the collector issues, over a two-commit history with TotalCommits
// reporting the matching 2. The cache suite expects these history bytes to parse into two commits,
// the second of which has a first component with one rename and one binary file.
std::map<GitMetadataQuery, FixtureExecutor::Result> makeFixtureRepositoryOutputs() {
  using namespace std::string_literals;
  const std::string a = "Sources/Feature/a.swift", b = "Sources/Feature/b.swift";
  const std::string history = "\x1e"s + repeated('b') + "\x1f" + "1700000000" + "\x1f" + "\x1f" + repeated('c') +
                              '\0' + "\n1\t2\t" + a + '\0' + "\x1e" + repeated('a') + "\x1f" + "1700000100" +
                              "\x1f" + repeated('b') + "\x1f" + repeated('d') + '\0' + "\n-\t-\t" + '\0' + a + '\0' +
                              b + '\0';
  return {{Q::of(Q::Kind::Head), output(repeated('a') + "\n")},
          {Q::of(Q::Kind::Branch), output("main\n")},
          {Q::of(Q::Kind::Shallow), output("false\n")},
          {Q::of(Q::Kind::Sparse), output("false\n")},
          {Q::of(Q::Kind::TotalCommits), output("2\n")},
          {Q::history(kHistoryWindow), output(history)}};
}

// Counts non-overlapping matches, so "aa" in "aaaa" counts 2. An empty needle returns 0 because
// find would match it at the same position forever.
std::size_t occurrenceCount(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Runs inference twice on identical input and requires identical models and identical panel JSON.
// It then checks that Sources/Feature reaches High with three named signals, that volume alone
// stays Low, and that the exclusions and panel fields appear.
Outcome runInferenceSelfTests() {
  const GitHistory reference = makeReferenceHistory();
  const ChurnscopeSnapshot first = inferFrictionFindings(reference, kEvaluationTime, false);
  const ChurnscopeSnapshot second = inferFrictionFindings(reference, kEvaluationTime, false);
  CHURN_CHECK(first == second, "byte-equivalent normalized model");
  const FrictionFinding* feature = findingFor(first, "Sources/Feature");
  CHURN_CHECK(feature != nullptr, "missing recurrence finding");
  CHURN_CHECK(feature->confidence == FrictionConfidence::High, "two independent signals required for high confidence");
  CHURN_CHECK(hasSignal(feature, FrictionSignalKind::Recurrence), "recurrence signal");
  CHURN_CHECK(hasSignal(feature, FrictionSignalKind::RapidFollowUp), "rapid fix/follow-up signal");
  CHURN_CHECK(hasSignal(feature, FrictionSignalKind::RevertTopology), "revert topology signal");
  const ChurnscopeSnapshot volume = inferFrictionFindings(makeVolumeOnlyHistory(), kEvaluationTime, false);
  CHURN_CHECK(!volume.findings.empty() && volume.findings.front().confidence == FrictionConfidence::Low,
              "churn alone cannot be high confidence");
  CHURN_CHECK(first.excludedGeneratedVendorFiles == 2, "generated/vendor exclusions");
  CHURN_CHECK(first.excludedMassChangeCommits == 1, "mass-format exclusion");
  auto firstJSON = panelJSON(first);
  if (!firstJSON) return std::unexpected(firstJSON.error());
  auto secondJSON = panelJSON(second);
  if (!secondJSON) return std::unexpected(secondJSON.error());
  CHURN_CHECK(*firstJSON == *secondJSON, "byte-equivalent normalized findings");
  for (const char* field : {"Coverage and caveats", "How to challenge these results", "History read",
                            "Recurring touch pattern", "HEAD", "Evaluated"}) {
    CHURN_CHECK(firstJSON->find(field) != std::string::npos, std::string("panel field ") + field);
  }
  CHURN_CHECK(firstJSON->find(feature->hypothesis) == std::string::npos,
              "generic hypothesis is not repeated per component");
  // The mass-change text must appear once in the whole panel, not once per finding.
  CHURN_CHECK(occurrenceCount("broad mass-change commit(s) were excluded", *firstJSON) == 1,
              "shared counterevidence is rendered once");
  return {};
}

Outcome runDegradationSelfTests() {
  const ChurnscopeSnapshot degraded = inferFrictionFindings(makeDegradedHistory(), kEvaluationTime, false);
  CHURN_CHECK(degraded.coverage.level == FrictionCoverage::Level::Partial, "partial coverage");
  bool anyHigh = false;
  for (const auto& finding : degraded.findings) anyHigh = anyHigh || finding.confidence == FrictionConfidence::High;
  CHURN_CHECK(!anyHigh, "degraded history cannot claim high confidence");
  auto json = panelJSON(degraded);
  if (!json) return std::unexpected(json.error());
  const std::string lower = lowercase(*json);
  // Both sides go through lowercase, so "Sparse" matches whatever case the panel uses.
  for (const char* word : {"detached", "shallow", "Sparse", "truncated"}) {
    CHURN_CHECK(lower.find(lowercase(word)) != std::string::npos, std::string("degradation ") + word);
  }
  auto token = plugins::PluginCancellationToken::create(kEvaluatorTokenCapacity);
  if (!token) return std::unexpected(Failure::fromRuntime(token.error()));
  (*token)->cancel();
  ChurnscopeEvaluator evaluator(FrictionGitCollector(std::make_shared<FixtureExecutor>(
      std::map<GitMetadataQuery, FixtureExecutor::Result>{})));
  ChurnscopeSnapshot cancelled;
  CHURN_TRY(evaluation(evaluator, kEvaluationTime, cancelled, *token));
  CHURN_CHECK(cancelled.unavailableReason && cancelled.unavailableReason->find("cancelled") != std::string::npos,
              "cancellation degradation");
  return {};
}

Outcome runPrivacyAndProtocolSelfTests() {
  auto json = panelJSON(inferFrictionFindings(makeReferenceHistory(), kEvaluationTime, false));
  if (!json) return std::unexpected(json.error());
  for (const char* secret : {"/opt/orvex-fixture/workspace", "dev@example.com", "Bearer sk-live-fixture",
                             "fix private customer"}) {
    CHURN_CHECK(json->find(secret) == std::string::npos, std::string("privacy ") + secret);
  }
  // For a path whose leading segment contains "secret", the component name that
  // isGeneratedOrVendorPath derives must not contain it.
  CHURN_CHECK(isGeneratedOrVendorPath("secret-token/customer/Feature.swift").component.find("secret") ==
                  std::string::npos,
              "secret-like component redaction");
  ChurnscopePluginEngine engine(std::make_shared<FixtureExecutor>(makeFixtureRepositoryOutputs()));
  // Serializes every answer the engine returns for one request and concatenates them, so a check
  // can search across all of them.
  auto answerText = [&](const json::Value& request) -> std::expected<std::string, Failure> {
    std::string text;
    for (const auto& answer : engine.handle(request)) {
      auto line = plugins::pluginCanonicalJSON(answer);
      if (!line) return std::unexpected(Failure::fromRuntime(line.error()));
      text += *line;
    }
    return text;
  };
  auto activation = answerText(json::Value::object({{"jsonrpc", json::Value::string("2.0")},
                                                    {"id", json::Value::integer(1)},
                                                    {"method", json::Value::string("plugin/activate")}}));
  if (!activation) return std::unexpected(activation.error());
  CHURN_CHECK(activation->find("\"readOnly\":true") != std::string::npos, "read-only activation");
  CHURN_CHECK(activation->find("\"localOnly\":true") != std::string::npos, "local-only activation");
  // Asking for a panel the engine does not serve must still produce answers, and they carry an
  // Unknown panel message.
  auto unknown = answerText(json::Value::object(
      {{"jsonrpc", json::Value::string("2.0")},
       {"id", json::Value::integer(2)},
       {"method", json::Value::string("plugin/panelSnapshot")},
       {"params", json::Value::object({{"panel", json::Value::string("unknown")}})}}));
  if (!unknown) return std::unexpected(unknown.error());
  CHURN_CHECK(unknown->find("Unknown panel") != std::string::npos, "unknown panel");
  return {};
}

Outcome runCacheSelfTests() {
  auto fixture = std::make_shared<FixtureExecutor>(makeFixtureRepositoryOutputs());
  {
    auto token = plugins::PluginCancellationToken::create(kEvaluatorTokenCapacity);
    if (!token) return std::unexpected(Failure::fromRuntime(token.error()));
    const FrictionGitCollector collector(fixture);
    const std::string workspace = plugins::systemTemporaryDirectory().string();
    const bool identityRead = collector.readIdentity(workspace, *token).has_value();
    auto history = fixture->run(workspace, Q::history(kHistoryWindow), *token);
    if (!history || history->status != 0) {
      return std::unexpected(Failure::withMessage(ChurnscopeError::of(ChurnscopeError::Kind::GitFailed).description()));
    }
    auto parsed = FrictionGitCollector::parseHistory(history->stdoutBytes);
    CHURN_CHECK(identityRead && parsed && parsed->commits.size() == 2, "history parser count");
    const auto& components = parsed->commits[1].components;
    CHURN_CHECK(!components.empty() && components.front().renames == 1, "rename metadata");
    CHURN_CHECK(components.front().binaryFiles == 1, "binary metadata");
  }
  ChurnscopeSnapshot snapshot;
  {
    // A second evaluation one second later hits the cache, so evaluation time alone does not cause
    // a miss.
    ChurnscopeEvaluator evaluator{FrictionGitCollector(fixture)};
    CHURN_TRY(evaluation(evaluator, kEvaluationTime, snapshot));
    CHURN_CHECK(!snapshot.cacheHit, "initial HEAD/window cache miss");
    CHURN_TRY(evaluation(evaluator, kEvaluationTime + 1, snapshot));
    CHURN_CHECK(snapshot.cacheHit, "repeat HEAD/window cache hit");
  }
  {
    // Every identity change must miss the cache and collect history again. The first run plus the
    // shallow, sparse and three-commit changes make 4 history runs. Returning to two commits with
    // nothing else set matches the first identity, so it reuses that entry and the count stays at
    // 4.
    auto coverage = std::make_shared<CoverageIdentityExecutor>(fixture);
    ChurnscopeEvaluator evaluator{FrictionGitCollector(coverage)};
    CHURN_TRY(evaluation(evaluator, kEvaluationTime, snapshot));
    CHURN_CHECK(!snapshot.cacheHit, "full identity initial miss");
    coverage->shallow = true;
    CHURN_TRY(evaluation(evaluator, kEvaluationTime + 1, snapshot));
    CHURN_CHECK(!snapshot.cacheHit, "shallow identity cache separation");
    CHURN_CHECK(snapshot.coverage.level == FrictionCoverage::Level::Partial, "shallow coverage");
    coverage->shallow = false;
    coverage->sparse = true;
    CHURN_TRY(evaluation(evaluator, kEvaluationTime + 2, snapshot));
    CHURN_CHECK(!snapshot.cacheHit, "sparse identity cache separation");
    coverage->sparse = false;
    // Three total commits against two observed also makes coverage Partial.
    coverage->totalCommits = 3;
    CHURN_TRY(evaluation(evaluator, kEvaluationTime + 3, snapshot));
    CHURN_CHECK(!snapshot.cacheHit, "commit-count cache separation");
    CHURN_CHECK(snapshot.coverage.level == FrictionCoverage::Level::Partial, "deeper coverage");
    coverage->totalCommits = 2;
    CHURN_TRY(evaluation(evaluator, kEvaluationTime + 4, snapshot));
    CHURN_CHECK(snapshot.cacheHit, "compatible identity cache reuse");
    CHURN_CHECK(coverage->historyExecutions == 4, "coverage identities require distinct history collections");
  }
  {
    // A nonzero Head exit status must degrade to an Unavailable snapshot, not fail the evaluation.
    auto outputs = makeFixtureRepositoryOutputs();
    outputs[Q::of(Q::Kind::Head)] = GitCommandOutput{1, ""};
    ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<FixtureExecutor>(outputs))};
    CHURN_TRY(evaluation(evaluator, kEvaluationTime, snapshot));
    CHURN_CHECK(snapshot.coverage.level == FrictionCoverage::Level::Unavailable, "nonzero Git exit degradation");
  }
  // Each executor error on the Head query must likewise give Unavailable coverage with a reason to
  // show.
  for (auto kind : {ChurnscopeError::Kind::GitTimedOut, ChurnscopeError::Kind::GitOutputFlood,
                    ChurnscopeError::Kind::GitFailed}) {
    const ChurnscopeError error = ChurnscopeError::of(kind);
    auto outputs = makeFixtureRepositoryOutputs();
    outputs[Q::of(Q::Kind::Head)] = error;
    ChurnscopeEvaluator evaluator{FrictionGitCollector(std::make_shared<FixtureExecutor>(outputs))};
    CHURN_TRY(evaluation(evaluator, kEvaluationTime, snapshot));
    const std::string name(error.caseName());
    CHURN_CHECK(snapshot.coverage.level == FrictionCoverage::Level::Unavailable, "unavailable failure " + name);
    CHURN_CHECK(snapshot.unavailableReason.has_value(), "public failure reason " + name);
  }
  return {};
}

// Suites run in a fixed order, and the first failure is returned without running the rest.
Outcome runChurnscopeSelfTests() {
  for (const auto& suite : {runInferenceSelfTests, runDegradationSelfTests, runPrivacyAndProtocolSelfTests,
                            runCacheSelfTests}) {
    if (auto passed = suite(); !passed) return passed;
  }
  return {};
}

}  // namespace orvex::churn
