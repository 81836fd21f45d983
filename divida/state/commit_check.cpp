#include "divida/state/commit_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "divida/state/document.h"
#include "divida/state/document_bounds.h"
#include "divida/state/load_refusal.h"
#include "divida/state/loader.h"

namespace orvex::divida {
namespace {

std::atomic<int> suspensions{0};

// The size of the last document over kCommitCheckEveryDocumentBytes read
// back in this process, 0 before the first.
std::atomic<std::size_t> lastLargeReadBack{0};

// Whether to read back a document of `bytes`, taking its turn of the budget
// when it is a large one: of two threads with the same size, one reads.
bool takesReadBack(std::size_t bytes) {
  if (bytes > kMaxDocumentBytes) return false;
  std::size_t last = lastLargeReadBack.load(std::memory_order_relaxed);
  do {
    if (!commitCheckReadsBack(bytes, last)) return false;
    if (bytes <= kCommitCheckEveryDocumentBytes) return true;
  } while (!lastLargeReadBack.compare_exchange_weak(last, bytes, std::memory_order_relaxed));
  return true;
}

// The bare name of a check out of the compiler's signature of it
// ("Result<void> ns::{anonymous}::checkRoutines(const LoadLookups&)").
std::string_view checkName(std::string_view signature) {
  const auto open = signature.find('(');
  if (open == std::string_view::npos) return signature;
  std::string_view name = signature.substr(0, open);
  const auto scope = name.rfind("::");
  if (scope != std::string_view::npos) name.remove_prefix(scope + 2);
  const auto space = name.rfind(' ');
  if (space != std::string_view::npos) name.remove_prefix(space + 1);
  return name;
}

}  // namespace

bool commitCheckReadsBack(std::size_t documentBytes, std::size_t lastLargeBytes) {
  if (documentBytes <= kCommitCheckEveryDocumentBytes || lastLargeBytes == 0) return true;
  return documentBytes >= lastLargeBytes + lastLargeBytes / 2;
}

CommitCheckSuspension::CommitCheckSuspension() { suspensions.fetch_add(1, std::memory_order_relaxed); }
CommitCheckSuspension::~CommitCheckSuspension() { suspensions.fetch_sub(1, std::memory_order_relaxed); }

std::optional<std::string> describeLoadRefusal(std::string_view document, std::string_view installationId) {
  PosixIo io;
  DurableState reloaded(io);
  reloaded.installationId = installationId;
  const auto loaded = decodeState(reloaded, document);
  if (loaded) return std::nullopt;
  const LoadRefusal& refusal = lastLoadRefusal();
  std::string text(errorName(loaded.error()));
  text += " in ";
  text += refusal.stage;
  if (refusal.hasSite) {
    text += ": ";
    text += checkName(refusal.site.function_name());
    text += " at ";
    text += std::filesystem::path(refusal.site.file_name()).filename().string();
    text += ":";
    text += std::to_string(refusal.site.line());
  }
  return text;
}

void checkCommitLoads(const DurableState& state, std::uint64_t version) {
  if (suspensions.load(std::memory_order_relaxed) > 0) return;
  std::string document;
  writeStateDocument(state, version, document);
  if (!takesReadBack(document.size())) return;
  const auto refusal = describeLoadRefusal(document, state.installationId);
  if (!refusal) return;
  PosixIo io;
  std::string line = "orvex-divida: commit check: the loader would refuse commit " + std::to_string(version) + ": " +
                     *refusal + "\n";
  // The refused document is kept for whoever reads the failure, in the
  // temporary folder, never in the store.
  const char* tmp = std::getenv("TMPDIR");
  const std::string kept = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/orvex-commit-check-" +
                           std::to_string(::getpid()) + ".json";
  if (auto file = io.open(kept, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      file && io.pwrite(file->get(), document, 0)) {
    line += "orvex-divida: commit check: the refused document is " + kept + "\n";
  }
  (void)io.writeStderr(line);
  std::abort();
}

}  // namespace orvex::divida
