/*
 * Keeps a fixed set of slots that own ACP agent processes, and either launches a new process for a
 * run or rebinds an idle pooled one. A launch first checks the run, its credential binding, the
 * launch digest and scheduler admission, all before any durable change. It then moves the run to
 * starting, writes a Starting runtime session, spawns the process and admits the run; once the
 * durable step has happened, any failure marks the run lost. Reuse requires an idle reusable entry
 * whose freshly recomputed workspace and executable keys, launch identity and pool key all match
 * the request. Every digest is a SHA-256 over FieldHasher's fixed field encoding.
 */
#include "common/text_checks.h"
#include "divida/runtime/agent_pool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <utility>

#include "common/sha256.h"
#include "divida/runs/run_scheduling.h"
#include "divida/runs/run_transition.h"
#include "divida/runs/scheduler.h"
#include "divida/runtime/observation_pump.h"
#include "divida/runtime/permission_requests.h"
#include "divida/runtime/runtime_session_context.h"
#include "divida/runtime/runtime_session_state.h"
#include "divida/usage/credential_binding_methods.h"
#include "divida/records/usage/credential_binding_records.h"
#include "divida/state/state_lookups.h"

namespace orvex::divida {
namespace {

// The domain strings open their digests, so a workspace key, an executable key and an unverified
// digest never share an input, even when their fields coincide.
constexpr std::string_view kWorkspaceConversationDomain = "orvex-workspace-conversation-v1";
constexpr std::string_view kExecutableReuseDomain = "orvex-executable-reuse-v1";
constexpr std::string_view kUnverifiedExecutableDomain = "orvex-unverified-executable-v1";
constexpr std::string_view kLaunchFailedSummary = "ACP process launch failed";
// Byte limits for the access mode and for each optional conversation dimension, enforced through
// boundedText.
constexpr std::size_t kMaxWorkspaceAccessBytes = 256;
constexpr std::size_t kMaxConversationDimensionBytes = 256;

// File times are hashed as signed 128-bit nanoseconds.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Feeds fields into one SHA-256 in the fixed encoding of every launch digest:
// texts length-prefixed (u64 little-endian), integers little-endian of their
// width, optional fields behind a 0x00 / 0x01 presence byte.
class FieldHasher {
 public:
  // The length prefix keeps field boundaries apart: text("ab") then text("c") hashes differently
  // from text("a") then text("bc"). For example, "ab" is fed as 02 followed by seven 00 bytes,
  // then 'a' and 'b'.
  void text(std::string_view bytes) {
    unsignedLe(bytes.size(), 8);
    sha_.update(bytes);
  }
  // An absent value hashes as the single byte 00. A present one hashes as 01 followed by its
  // length and bytes, so absent and present-but-empty give different digests.
  void optionalText(std::optional<std::string_view> bytes) {
    if (!bytes) {
      byte(0);
      return;
    }
    byte(1);
    text(*bytes);
  }
  void byte(std::uint8_t value) { unsignedLe(value, 1); }
  void u32(std::uint32_t value) { unsignedLe(value, 4); }
  void u64(std::uint64_t value) { unsignedLe(value, 8); }
  // The cast to unsigned keeps the two's-complement bits, which are then written least significant
  // byte first; for example, -1 becomes sixteen 0xff bytes.
  void i128(Int128 value) {
    std::array<char, 16> bytes{};
    auto bits = static_cast<UInt128>(value);
    for (char& b : bytes) {
      b = static_cast<char>(static_cast<std::uint8_t>(bits & 0xff));
      bits >>= 8;
    }
    sha_.update(std::string_view(bytes.data(), bytes.size()));
  }
  Sha256Bytes finish() { return sha_.finish(); }
  std::string finishHex() { return hexLower(sha_.finish()); }

 private:
  // Writes the low `width` bytes of value, least significant first. For example, u32(0x01020304)
  // feeds the bytes 04 03 02 01.
  void unsignedLe(std::uint64_t value, std::size_t width) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
    sha_.update(std::string_view(bytes.data(), width));
  }

  Sha256 sha_;
};


// Accepts text only if it is non-empty, no longer than limit, and free of NUL bytes.
bool boundedText(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && !hasNul(text);
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// ---- executable identity ---------------------------------------------------

// The status fields the key covers, compared before and after the reads.
struct ExecutableStatus {
  std::uint64_t inode = 0;
  std::uint32_t linkCount = 0;
  std::uint64_t size = 0;
  bool regular = false;
  // The times are kept as 128-bit nanoseconds, because seconds times one billion can exceed the
  // range of a signed 64-bit value.
  Int128 modifiedNs = 0;
  Int128 changedNs = 0;

  bool operator==(const ExecutableStatus&) const = default;
};

Int128 nanosecondsOf(const timespec& time) {
  // For example, {tv_sec 2, tv_nsec 5} gives 2000000005.
  return static_cast<Int128>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

Result<ExecutableStatus> readExecutableStatus(Io& io, int fd) {
  auto st = io.fileStatus(fd);
  if (!st) return fail(st.error());
  ExecutableStatus status;
  status.inode = st->inode;
  status.linkCount = static_cast<std::uint32_t>(st->linkCount);
  status.size = st->size;
  status.regular = st->regular;
  status.modifiedNs = nanosecondsOf(st->modified);
  status.changedNs = nanosecondsOf(st->changed);
  return status;
}

// Positional reads until `buffer` is full; a file that ends early is one
// that changed under us.
Result<void> readChunk(Io& io, int fd, std::span<char> buffer, std::uint64_t offset) {
  // pread may return fewer bytes than asked for, so the loop continues from offset plus the bytes
  // already read until the buffer is full.
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = io.pread(fd, buffer.subspan(done), offset + done);
    if (!n) return fail(n.error());
    // A zero-byte read before the buffer is full means the file is now shorter than the size
    // recorded at the start.
    if (*n == 0) return fail(Error::ExecutableIdentityUnstable);
    done += *n;
  }
  return {};
}

Result<std::string> canonicalPath(Io& io, const std::string& path) {
  auto canonical = io.resolvePath(path);
  if (!canonical) return fail(canonical.error());
  // A resolved path over kMaxExecutablePathBytes is refused, even though the path given was within
  // the limit.
  if (canonical->size() > kMaxExecutablePathBytes) return fail(Error::NameTooLong);
  return canonical;
}

Result<std::string> hashOpenExecutable(Io& io, int fd, const std::string& canonical) {
  // The key covers the path, the status fields, and the first and last chunk of content. Status is
  // read before and after the reads, so a file that changes while it is hashed yields an error
  // instead of a key.
  auto first = readExecutableStatus(io, fd);
  if (!first) return fail(first.error());
  // An empty file or anything that is not a regular file has no identity.
  if (first->size == 0 || !first->regular) return fail(Error::InvalidExecutableIdentity);

  FieldHasher h;
  h.text(kExecutableReuseDomain);
  h.text(canonical);
  h.u64(first->inode);
  h.u32(first->linkCount);
  h.u64(first->size);
  h.i128(first->modifiedNs);
  h.i128(first->changedNs);
  // A file smaller than one chunk is hashed whole, once. A larger file also hashes its final
  // chunk, which overlaps the first when the size is under two chunks.
  std::string chunk(static_cast<std::size_t>(std::min(first->size, kExecutableIdentityChunkBytes)), '\0');
  if (auto r = readChunk(io, fd, chunk, 0); !r) return fail(r.error());
  h.text(chunk);
  if (first->size > kExecutableIdentityChunkBytes) {
    chunk.assign(static_cast<std::size_t>(kExecutableIdentityChunkBytes), '\0');
    if (auto r = readChunk(io, fd, chunk, first->size - kExecutableIdentityChunkBytes); !r) return fail(r.error());
    h.text(chunk);
  }

  auto second = readExecutableStatus(io, fd);
  if (!second) return fail(second.error());
  // Any difference in inode, link count, size, type or either time between the two reads counts as
  // a file that changed underfoot.
  if (!(*second == *first)) return fail(Error::ExecutableIdentityUnstable);
  return h.finishHex();
}

// ---- pool slots -------------------------------------------------------------

// Empties an owning slot and tears its entry down; a slot that does not own
// its entry is left as it is.
void emptySlot(AgentPoolSlot& slot) {
  // A slot that does not own its entry, or has none, is left untouched. The entry is moved out
  // first, so the slot is already empty while the entry is torn down.
  if (!slot.owning || !slot.entry) return;
  std::unique_ptr<AgentPoolEntry> entry = std::move(slot.entry);
  slot.owning = false;
  releasePoolEntry(*entry);
}

bool allSlotsOccupied(const AgentPool& pool) {
  // True for an empty slot list, so a pool with no slots counts as full.
  return std::all_of(pool.slots.begin(), pool.slots.end(), [](const AgentPoolSlot& s) { return s.entry != nullptr; });
}

bool anyIdleEntry(const AgentPool& pool) {
  return std::any_of(pool.slots.begin(), pool.slots.end(),
                     [](const AgentPoolSlot& s) { return s.entry != nullptr && s.entry->idle; });
}

// ---- run and binding checks ----------------------------------------------

const CredentialBinding* bindingOfRun(const DurableState& state, const Run& run) {
  if (!run.credentialBindingId) return nullptr;
  return findRecord<CredentialBinding>(state, *run.credentialBindingId);
}

// Every binding dimension must equal the request. An absent runtimeSessionLinkId compares as an
// empty string. The backend id and policy digest are checked between the request and its own
// identity, not against the binding.
bool bindingMatchesRequest(const CredentialBinding& binding, const LaunchRequest& request) {
  const BindingDimensions& d = binding.dimensions;
  const LaunchIdentity& id = request.identity;
  return d.runtimeSessionLinkId.value_or(std::string()) == request.session.runtimeSessionId &&
         d.executionHostId == id.executionHostId && d.agentDefinitionId == id.agentDefinitionId &&
         d.agentDefinitionRevision == id.agentDefinitionRevision && d.credentialProfileId == id.credentialProfileId &&
         d.credentialProfileRevision == id.credentialProfileRevision && d.accountIdentifier == id.accountIdentifier &&
         request.backendId == id.backendId && request.policyDigest == id.policyDigest;
}

// The run and its binding as a launch needs them: UnknownRun,
// StaleRunGeneration, RuntimeTaskMismatch, RunAlreadyTerminal,
// MissingCredentialBinding, RuntimeCredentialBindingMismatch.
Result<const Run*> checkLaunchRun(const DurableState& state, const LaunchRequest& request) {
  // The order of these checks decides which error a request that fails several of them reports.
  const Run* run = findRecord<Run>(state, request.session.runId);
  if (run == nullptr) return fail(Error::UnknownRun);
  if (compareRunIdentity(request.session.runId, request.session.runGeneration, run->id, run->generation) !=
      IdentityDifference::None) {
    return fail(Error::StaleRunGeneration);
  }
  if (run->taskId != request.taskId) return fail(Error::RuntimeTaskMismatch);
  if (isTerminalRunState(run->state)) return fail(Error::RunAlreadyTerminal);
  const CredentialBinding* binding = bindingOfRun(state, *run);
  if (binding == nullptr) return fail(Error::MissingCredentialBinding);
  if (!bindingMatchesRequest(*binding, request)) return fail(Error::RuntimeCredentialBindingMismatch);
  return run;
}

// Whether the run could take its place in the scheduler once it is
// starting, asked before the move is made durable, so that a start the
// scheduler refuses changes nothing. `warm`: the run would reuse a pooled
// process and so not count as a cold start.
Result<void> checkAdmissionAhead(const Scheduler& scheduler, std::string_view runId, bool warm) {
  // A run with no scheduler slot passes. A queued run is checked through a copy, with coldStart
  // cleared when warm, so the stored slot is unchanged. A blocked run goes through testAdmission.
  // A finished run is refused. Admitted and started runs pass.
  const SchedulerSlot* slot = scheduler.find(runId);
  if (slot == nullptr) return {};
  switch (slot->state) {
    case SchedulerSlotState::Queued: {
      SchedulerSlot candidate = *slot;
      if (warm) candidate.coldStart = false;
      return scheduler.checkAdmission(candidate);
    }
    case SchedulerSlotState::Blocked:
      return scheduler.testAdmission(*slot, runId);
    case SchedulerSlotState::Finished:
      return fail(Error::SchedulerRunTerminal);
    case SchedulerSlotState::Admitted:
    case SchedulerSlotState::Started:
      return {};
  }
  // Reached only for a value outside the listed states.
  return {};
}

bool needsStartingTransition(RunState state) { return state == RunState::Queued || state == RunState::Admitted; }

Result<void> moveRunToStarting(DurableState& state, const LaunchRequest& request, const Run& run, std::int64_t nowMs) {
  // Runs that are already starting or later are left as they are, so a rebind of such a run makes
  // no transition.
  if (!needsStartingTransition(run.state)) return {};
  auto moved = transitionRun(state, request.session.runId, request.session.runGeneration, RunState::Starting,
                             nowMs, "");
  if (!moved) return fail(moved.error());
  return {};
}

Result<void> writeStartingSession(DurableState& state, const LaunchRequest& request, std::string_view launchDigest,
                                  std::int64_t nowMs) {
  // The session records the launch digest as its pool key digest, which ties it to the process
  // identity it was started under.
  RuntimeSession session;
  session.id = request.session.runtimeSessionId;
  session.runId = request.session.runId;
  session.runGeneration = request.session.runGeneration;
  session.processInstanceId = request.session.processInstanceId;
  session.adapterKind = AdapterKind::Acp;
  session.backendId = request.backendId;
  session.poolKeyDigest = std::string(launchDigest);
  session.terminalMode = request.terminalMode;
  session.state = RuntimeSessionState::Starting;
  session.createdAtMs = nowMs;
  session.updatedAtMs = nowMs;
  auto stored = setRuntimeSessionState(state, session);
  if (!stored) return fail(stored.error());
  return {};
}

// A launch that fails once its run may be durably `starting` leaves the run
// lost rather than starting with no process behind it; nothing would ever
// move it on. Returns `error`.
std::unexpected<Error> failStartedLaunch(DurableState& state, Scheduler& scheduler, const LaunchRequest& request,
                                         std::int64_t nowMs, Error error) {
  (void)loseRuntimeSessionsOfProcess(state, request.session.processInstanceId, nowMs);
  (void)transitionRun(state, request.session.runId, request.session.runGeneration, RunState::Lost, nowMs,
                      kLaunchFailedSummary);
  (void)settleSchedulerSlot(state, scheduler, request.session.runId);
  // Errors from the cleanup calls are ignored, so the caller always receives the error that caused
  // the failure.
  return fail(error);
}

void bindEntryToRequest(AgentPoolEntry& entry, const LaunchRequest& request) {
  // Copies only the per-request fields. The launch identity, pool key and digest are set by the
  // launcher, and are unchanged on a rebind, where they already matched.
  entry.policy = request.policy;
  entry.taskId = request.taskId;
  entry.session = request.session;
  entry.backendId = request.backendId;
  entry.executableVersion = request.executableVersion;
  entry.policyDigest = request.policyDigest;
  entry.terminalMode = request.terminalMode;
  entry.writable = request.writable;
}

ProcessLaunch processLaunchOf(const LaunchRequest& request, std::string_view launchDigest) {
  ProcessLaunch launch;
  launch.argv = request.argv;
  // An empty cwd leaves workingDirectory unset rather than setting it to an empty path.
  if (!request.cwd.empty()) launch.workingDirectory = request.cwd;
  launch.environment = request.environment;
  launch.launchDigest = std::string(launchDigest);
  launch.sandboxRequested = request.sandboxRequest.has_value();
  launch.multipleSessions = request.multipleSessions;
  launch.contentKeyedPrompt = request.contentKeyedPrompt;
  launch.cancellationConfirmationTimeoutMs = request.cancellationConfirmationTimeoutMs;
  return launch;
}

Result<void> admitEntryRun(const DurableState& state, Scheduler& scheduler, const AgentPoolEntry& entry) {
  // Settling the scheduler slot is what admits the run, or reports that the scheduler refuses it.
  return settleSchedulerSlot(state, scheduler, entry.session.runId);
}

std::optional<std::string_view> baseDirectoryOf(const LaunchRequest& request) {
  if (request.cwd.empty()) return std::nullopt;
  return std::string_view(request.cwd);
}

// The request's run and its binding as they stand now, or null.
const CredentialBinding* requestBinding(const DurableState& state, const LaunchRequest& request) {
  // Looks the run up again, so the binding reflects any writes made since the request was checked.
  const Run* run = findRecord<Run>(state, request.session.runId);
  return run != nullptr ? bindingOfRun(state, *run) : nullptr;
}

}  // namespace

// ---- derived conditions -------------------------------------------------------

bool isIdleReusable(const AgentPoolEntry& entry) {
  // An entry is reusable only if it is idle, marked reusable, bound to no backend session, has no
  // prompt in flight, is not parked or unparking for delegation, and still has a live client.
  return entry.reusable && entry.idle && !entry.boundBackendSessionId && !entry.promptInFlight &&
         !entry.delegationParked && !entry.delegationUnparking && entry.client != nullptr && !entry.client->lost;
}

std::size_t poolEntryCount(const AgentPool& pool) {
  return static_cast<std::size_t>(
      std::count_if(pool.slots.begin(), pool.slots.end(), [](const AgentPoolSlot& s) { return s.entry != nullptr; }));
}

// ---- keys and digests -----------------------------------------------------------

Result<std::string> workspaceConversationKey(std::string_view access, std::optional<std::string_view> roomId,
                                             std::optional<std::string_view> threadId) {
  // The access text and each conversation dimension that is present must be non-empty, bounded and
  // free of NUL bytes. An absent room or thread id is allowed and hashed as absent.
  if (!boundedText(access, kMaxWorkspaceAccessBytes)) return fail(Error::InvalidRuntimeValue);
  for (const auto& dimension : {roomId, threadId}) {
    if (dimension && !boundedText(*dimension, kMaxConversationDimensionBytes)) return fail(Error::InvalidRuntimeValue);
  }
  FieldHasher h;
  h.text(kWorkspaceConversationDomain);
  h.text(access);
  h.optionalText(roomId);
  h.optionalText(threadId);
  return h.finishHex();
}

// A relative path is joined onto the base directory when one is given. An absolute path, or a
// relative one with no base, is resolved as it stands.
Result<std::string> executableReuseKey(Io& io, std::string_view path, std::optional<std::string_view> baseDirectory) {
  if (!boundedText(path, kMaxExecutablePathBytes)) return fail(Error::InvalidRuntimeValue);
  std::string located(path);
  if (path.front() != '/' && baseDirectory) {
    // The 1 counts the joining slash. For example, a 10-byte base and a 5-byte path need 16 bytes.
    if (baseDirectory->size() + 1 + path.size() > kMaxExecutablePathBytes) return fail(Error::NoSpaceLeft);
    located = std::string(*baseDirectory) + "/" + std::string(path);
    // The joined text is checked again, because the base directory was not checked for NUL bytes.
    if (hasNul(located)) return fail(Error::InvalidRuntimeValue);
  }
  auto canonical = canonicalPath(io, located);
  if (!canonical) return fail(canonical.error());
  // Non-blocking, so that a FIFO planted at the path cannot stall the open.
  auto fd = io.open(*canonical, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return fail(fd.error());
  return hashOpenExecutable(io, fd->get(), *canonical);
}

// The process instance id makes this digest differ for each process instance, even when two
// instances share the same path.
std::string digestUnverifiedExecutable(std::string_view path, std::string_view processInstanceId) {
  FieldHasher h;
  h.text(kUnverifiedExecutableDomain);
  h.text(path);
  h.text(processInstanceId);
  return h.finishHex();
}

Result<void> validateLaunchIdentity(const LaunchIdentity& identity) {
  const bool textsOk =
      boundedText(identity.executionHostId, kMaxLaunchIdentityTextBytes) &&
      boundedText(identity.backendId, kMaxBackendIdBytes) &&
      boundedText(identity.executableKey, kMaxExecutableKeyBytes) &&
      boundedText(identity.agentDefinitionId, kMaxLaunchIdentityTextBytes) &&
      boundedText(identity.credentialProfileId, kMaxLaunchIdentityTextBytes) &&
      (!identity.accountIdentifier || boundedText(*identity.accountIdentifier, kMaxLaunchIdentityTextBytes)) &&
      boundedText(identity.policyDigest, kMaxLaunchIdentityTextBytes) &&
      boundedText(identity.workspaceConversationKey, kMaxLaunchIdentityTextBytes) &&
      boundedText(identity.featureSet, kMaxLaunchIdentityTextBytes);
  if (!textsOk) return fail(Error::InvalidRuntimeValue);
  // Only protocol versions 1 and 2 are accepted. The account identifier may be absent, but if
  // present it must pass the same text rules.
  if (identity.acpProtocolVersion != 1 && identity.acpProtocolVersion != 2) return fail(Error::InvalidRuntimeValue);
  return {};
}

// The identity is validated before hashing, so every digest comes from well-formed fields. Field
// order is fixed, and changing it would change every digest.
Result<std::string> computeLaunchDigest(const LaunchIdentity& identity) {
  if (auto valid = validateLaunchIdentity(identity); !valid) return fail(valid.error());
  FieldHasher h;
  h.text(identity.executionHostId);
  h.text(identity.backendId);
  h.text(identity.executableKey);
  h.byte(identity.acpProtocolVersion);
  h.text(identity.agentDefinitionId);
  h.u64(identity.agentDefinitionRevision);
  h.text(identity.credentialProfileId);
  h.u64(identity.credentialProfileRevision);
  h.optionalText(viewOf(identity.accountIdentifier));
  h.text(identity.policyDigest);
  h.text(identity.workspaceConversationKey);
  h.text(identity.featureSet);
  return h.finishHex();
}

std::array<std::uint8_t, 32> digestPoolKey(const LaunchRequest& request) {
  FieldHasher h;
  // Each argument is hashed as a length-prefixed text. The environment count is hashed before the
  // variables.
  for (const std::string& argument : request.argv) h.text(argument);
  h.optionalText(request.cwd.empty() ? std::nullopt : std::optional<std::string_view>(request.cwd));
  h.u64(request.environment.size());
  for (const std::string& variable : request.environment) {
    const std::string_view entry(variable);
    // Each variable is split at its first '='. For example, "A=b=c" hashes as name "A" and value
    // "b=c", and a variable with no '=' hashes its whole text as the name with an empty value.
    const std::size_t eq = entry.find('=');
    h.text(entry.substr(0, eq));
    h.text(eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1));
  }
  h.byte(request.contentKeyedPrompt ? 1 : 0);
  h.byte(request.multipleSessions ? 1 : 0);
  h.optionalText(viewOf(request.sandboxRequest));
  return h.finish();
}

bool reuseKeysStillValid(Io& io, const LaunchRequest& request, const CredentialBinding& binding) {
  // Both keys are recomputed from the current binding and the current file on disk. The executable
  // key changes if the binary is replaced or touched, and the conversation key changes if the
  // binding's room or thread changes.
  if (!request.reuseKeyVerified || request.argv.empty()) return false;
  auto conversation = workspaceConversationKey(request.writable ? "writable" : "read_only",
                                               binding.dimensions.roomId, binding.dimensions.threadId);
  if (!conversation || *conversation != request.identity.workspaceConversationKey) return false;
  auto executable = executableReuseKey(io, request.argv[0], baseDirectoryOf(request));
  return executable && *executable == request.identity.executableKey;
}

bool sameLaunchIdentity(const AgentPoolEntry& entry, const LaunchIdentity& identity) {
  // Whole-identity equality, including host, credential revisions and feature set, on an entry
  // that is still idle and reusable.
  return isIdleReusable(entry) && entry.launchIdentity == identity;
}

bool poolEntryMatches(Io& io, const DurableState& state, const AgentPoolEntry& entry, const LaunchRequest& request) {
  // The cheap flag checks come before reuseKeysStillValid, which reads the executable from disk.
  if (!isIdleReusable(entry) || !request.reuseKeyVerified) return false;
  const CredentialBinding* binding = requestBinding(state, request);
  if (binding == nullptr || request.argv.empty()) return false;
  // reuseKeysStillValid recomputes both keys; a digest the start handler
  // computed is always 64 hex digits, so equality implies the form.
  if (!isLowercaseHexDigest(request.identity.workspaceConversationKey) ||
      !isLowercaseHexDigest(request.identity.executableKey) || !reuseKeysStillValid(io, request, *binding)) {
    return false;
  }
  if (!sameLaunchIdentity(entry, request.identity)) return false;
  if (entry.backendId != request.backendId || entry.terminalMode != request.terminalMode ||
      entry.policyDigest != request.policyDigest || entry.writable != request.writable) {
    return false;
  }
  // The pool key covers argv, cwd, environment and launch flags. Both it and a completed handshake
  // must match before reuse.
  if (digestPoolKey(request) != entry.poolKey || !entry.initialized) return false;
  const std::uint8_t version = request.identity.acpProtocolVersion;
  // Both the negotiated version and the capability snapshot must equal the requested version, so a
  // process initialized under the other protocol is not reused.
  return entry.capabilitySnapshot && entry.negotiatedProtocolVersion == version &&
         entry.capabilitySnapshot->protocolVersion == version;
}

// ---- launch and rebind ------------------------------------------------------------

Result<AgentPoolEntry*> launchAcpProcess(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler,
                                         const LaunchRequest& request, std::int64_t nowMs) {
  // Expiring first frees slots held by stale or lost entries before the pool is judged full.
  expireIdlePoolEntries(pool, nowMs);
  // Which entry makes room is decided now, but it is evicted only once the
  // request has passed its checks: a refused start ends no pooled process.
  const bool mustEvict = allSlotsOccupied(pool);
  // When every slot is taken and none is idle, nothing can be evicted, so the request is refused
  // before any check or write.
  if (mustEvict && !anyIdleEntry(pool)) return fail(Error::AcpRuntimeOwnerLimit);

  auto run = checkLaunchRun(state, request);
  if (!run) return fail(run.error());
  auto launchDigest = computeLaunchDigest(request.identity);
  if (!launchDigest) return fail(launchDigest.error());
  // A fresh launch is checked as a cold start.
  if (auto admissible = checkAdmissionAhead(scheduler, request.session.runId, false); !admissible) {
    return fail(admissible.error());
  }
  if (mustEvict) (void)evictIdlePoolEntry(pool);

  // A failed transition is returned as it is, without the lost-run cleanup used after the steps
  // below.
  if (auto moved = moveRunToStarting(state, request, **run, nowMs); !moved) return fail(moved.error());
  if (auto written = writeStartingSession(state, request, *launchDigest, nowMs); !written) {
    return failStartedLaunch(state, scheduler, request, nowMs, written.error());
  }

  auto client = spawnProcessClient(io, processLaunchOf(request, *launchDigest));
  if (!client) return failStartedLaunch(state, scheduler, request, nowMs, client.error());

  // The binding is read after the writes above, so reusability reflects the state as stored now.
  const CredentialBinding* binding = requestBinding(state, request);
  auto entry = std::make_unique<AgentPoolEntry>();
  bindEntryToRequest(*entry, request);
  entry->io = &io;
  entry->client = std::move(*client);
  entry->launchIdentity = request.identity;
  entry->poolKey = digestPoolKey(request);
  entry->launchDigest = std::move(*launchDigest);
  // Only a launch whose recomputed keys still match may later be rebound; otherwise the entry
  // serves this run alone.
  entry->reusable = binding != nullptr && reuseKeysStillValid(io, request, *binding);

  // If the scheduler refuses the run, the new process is released and the run is marked lost.
  if (auto admitted = admitEntryRun(state, scheduler, *entry); !admitted) {
    releasePoolEntry(*entry);
    return failStartedLaunch(state, scheduler, request, nowMs, admitted.error());
  }
  // Takes the first empty slot. The pool's push sink is copied only while it is enabled.
  for (AgentPoolSlot& slot : pool.slots) {
    if (slot.entry) continue;
    if (pool.pushSinkEnabled) entry->pushSink = pool.pushSink;
    slot.entry = std::move(entry);
    slot.owning = true;
    return slot.entry.get();
  }
  // When no slot is empty, the new entry is released and the started run is marked lost.
  releasePoolEntry(*entry);
  return failStartedLaunch(state, scheduler, request, nowMs, Error::AcpRuntimeOwnerLimit);
}

namespace {

// Gives up a rebind candidate: its process ends and a fresh launch serves
// the request instead.
Result<RebindOutcome> giveUpAndLaunch(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler,
                                      AgentPoolEntry& candidate, const LaunchRequest& request, std::int64_t nowMs) {
  // The candidate's slot is emptied first, so the fresh launch can use it.
  removePoolEntry(pool, candidate);
  auto launched = launchAcpProcess(pool, io, state, scheduler, request, nowMs);
  if (!launched) return fail(launched.error());
  return RebindOutcome{*launched, false};
}

// The state may have changed since the candidate matched. Generation, task, binding presence,
// terminal state and binding dimensions are all checked again.
bool candidateStillFits(const DurableState& state, const LaunchRequest& request) {
  const Run* run = findRecord<Run>(state, request.session.runId);
  if (run == nullptr || run->generation != request.session.runGeneration || run->taskId != request.taskId ||
      !run->credentialBindingId || isTerminalRunState(run->state)) {
    return false;
  }
  const CredentialBinding* binding = bindingOfRun(state, *run);
  return binding != nullptr && bindingMatchesRequest(*binding, request);
}

}  // namespace

Result<RebindOutcome> rebindPooledProcess(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler,
                                          const LaunchRequest& request, std::int64_t nowMs) {
  expireIdlePoolEntries(pool, nowMs);
  AgentPoolEntry* candidate = nullptr;
  // Without a verified reuse key no entry is considered, and the request always gets a fresh
  // launch.
  if (request.reuseKeyVerified) {
    for (AgentPoolSlot& slot : pool.slots) {
      if (slot.entry && poolEntryMatches(io, state, *slot.entry, request)) {
        candidate = slot.entry.get();
        break;
      }
    }
  }
  if (candidate == nullptr) {
    auto launched = launchAcpProcess(pool, io, state, scheduler, request, nowMs);
    if (!launched) return fail(launched.error());
    return RebindOutcome{*launched, false};
  }
  AgentPoolEntry& entry = *candidate;
  if (!candidateStillFits(state, request)) return giveUpAndLaunch(pool, io, state, scheduler, entry, request, nowMs);
  // A run the scheduler would refuse even as a warm reuse is refused as a
  // cold start too; refuse it here and keep the pooled process.
  if (auto admissible = checkAdmissionAhead(scheduler, request.session.runId, true); !admissible) {
    return fail(admissible.error());
  }

  // candidateStillFits has just confirmed that this run exists.
  const Run& run = *findRecord<Run>(state, request.session.runId);
  // If either durable write fails, the pooled process is given up and a fresh launch is tried in
  // its place.
  if (!moveRunToStarting(state, request, run, nowMs)) {
    return giveUpAndLaunch(pool, io, state, scheduler, entry, request, nowMs);
  }
  if (!writeStartingSession(state, request, entry.launchDigest, nowMs)) {
    return giveUpAndLaunch(pool, io, state, scheduler, entry, request, nowMs);
  }

  bindEntryToRequest(entry, request);
  // The entry leaves the idle set, so expiry and eviction skip it while it serves this run.
  entry.reusable = true;
  entry.idle = false;
  entry.idleSinceMs = 0;
  (void)bindSchedulerSlot(scheduler, entry, true);
  if (!admitEntryRun(state, scheduler, entry)) {
    (void)bindSchedulerSlot(scheduler, entry, false);
    return giveUpAndLaunch(pool, io, state, scheduler, entry, request, nowMs);
  }
  return RebindOutcome{&entry, true};
}

Result<void> bindSchedulerSlot(Scheduler& scheduler, AgentPoolEntry& entry, bool reused) {
  // A run id whose length differs from the UUID text length cannot have a scheduler slot.
  if (entry.session.runId.size() != kUuidTextLength) return fail(Error::SchedulerRunMissing);
  std::optional<std::string_view> reuseKey;
  // Only a reused process passes its launch digest as the reuse key; a cold start passes none.
  if (reused) reuseKey = entry.launchDigest;
  return scheduler.recordRuntimeAdmission(entry.session.runId, reuseKey);
}

// ---- lifecycle --------------------------------------------------------------------

void expireIdlePoolEntries(AgentPool& pool, std::int64_t nowMs) {
  for (AgentPoolSlot& slot : pool.slots) {
    // Busy entries never expire here.
    if (!slot.entry || !slot.entry->idle) continue;
    const AgentPoolEntry& entry = *slot.entry;
    // Both times are i64; their difference may not be.
    const Int128 idleFor = static_cast<Int128>(nowMs) - entry.idleSinceMs;
    const bool clientLost = entry.client == nullptr || entry.client->lost;
    if (idleFor >= 0 && idleFor <= kPoolIdleLimitMs && !clientLost) continue;
    emptySlot(slot);
  }
}

void releasePoolEntry(AgentPoolEntry& entry) {
  // Drops the client and clears the identifying fields. Flags such as idle and reusable are not
  // touched here.
  entry.client.reset();
  entry.boundBackendSessionId.reset();
  entry.launchIdentity = LaunchIdentity{};
  entry.taskId.clear();
  entry.session.runId.clear();
  entry.session.runtimeSessionId.clear();
  entry.session.processInstanceId.clear();
  entry.backendId.clear();
  entry.executableVersion.clear();
  entry.policyDigest.clear();
}

void removePoolEntry(AgentPool& pool, AgentPoolEntry& entry) {
  // Only a slot that owns this exact entry is emptied; for any other entry the call does nothing.
  const auto at = findPoolSlot(pool, entry);
  if (!at) return;
  emptySlot(pool.slots[*at]);
}

// Evicts the entry that has been idle the longest, never `keep`. When idle times are equal, the
// earlier slot is evicted.
bool evictIdlePoolEntry(AgentPool& pool, const AgentPoolEntry* keep) {
  AgentPoolSlot* chosen = nullptr;
  for (AgentPoolSlot& slot : pool.slots) {
    if (!slot.entry || slot.entry.get() == keep || !slot.entry->idle) continue;
    if (chosen == nullptr || slot.entry->idleSinceMs < chosen->entry->idleSinceMs) chosen = &slot;
  }
  if (chosen == nullptr) return false;
  emptySlot(*chosen);
  return true;
}

void abandonPoolEntry(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::int64_t nowMs) {
  // The process is terminated before its loss is recorded. An entry that was unparking from
  // delegation is handled through the pool-entry path instead of the session context. Either way,
  // the run's scheduler slot is then settled.
  if (entry.client) (void)terminateProcessClient(*entry.client);
  if (entry.delegationUnparking) {
    (void)losePoolEntryProcess(entry, state, nowMs);
  } else {
    (void)recordProcessLost(runtimeSessionContextOf(entry, state), nowMs);
  }
  (void)admitEntryRun(state, scheduler, entry);
}

std::optional<std::size_t> findPoolSlot(const AgentPool& pool, const AgentPoolEntry& entry) {
  for (std::size_t i = 0; i < pool.slots.size(); ++i) {
    // A slot that holds the entry without owning it is not reported.
    if (pool.slots[i].owning && pool.slots[i].entry.get() == &entry) return i;
  }
  return std::nullopt;
}

// ---- look-ups and comparisons ---------------------------------------------------------

AgentPoolEntry* findLivePoolEntry(AgentPool& pool, std::string_view runtimeSessionId) {
  for (AgentPoolSlot& slot : pool.slots) {
    // Returns the first live entry serving this runtime session.
    if (slot.entry && isLive(*slot.entry) && slot.entry->session.runtimeSessionId == runtimeSessionId) {
      return slot.entry.get();
    }
  }
  return nullptr;
}

Result<bool> parkAgentForDelegation(AgentPoolEntry& entry, const DurableState& state) {
  // An entry that is already parked or unparking reports true without checking the run again.
  if (entry.delegationParked || entry.delegationUnparking) return true;
  const Run* run = findRecord<Run>(state, entry.session.runId);
  if (run == nullptr) return fail(Error::UnknownRun);
  // False rather than an error when the run has moved to another generation or is no longer
  // waiting on delegation; the entry stays unparked.
  if (compareRunIdentity(entry.session.runId, entry.session.runGeneration, run->id, run->generation) !=
          IdentityDifference::None ||
      run->state != RunState::WaitingOnDelegation) {
    return false;
  }
  // Parking requires a bound backend session.
  if (!entry.boundBackendSessionId) return fail(Error::RuntimeSessionMissing);
  entry.delegationParked = true;
  return true;
}

bool allowListContains(const DefaultPolicyProfile& profile, std::string_view executablePath) {
  // With process execution off nothing is allowed. Otherwise the path must equal an allow-list
  // item exactly, with no prefix or pattern matching.
  if (!profile.processExecution) return false;
  return std::any_of(profile.executableAllowlist.begin(), profile.executableAllowlist.end(),
                     [&](const std::string& item) { return item == executablePath; });
}

void linkTraceSink(AgentPool& pool, ExecutionPushSink& sink) {
  // Enabling the sink at pool level makes later launches pick it up as well as the entries already
  // present.
  pool.pushSink = &sink;
  pool.pushSinkEnabled = true;
  for (AgentPoolSlot& slot : pool.slots) {
    if (slot.entry != nullptr) slot.entry->pushSink = &sink;
  }
}

void clearTraceLinks(AgentPool& pool) {
  // The pool pointer is kept but disabled, so new launches stop copying it.
  pool.pushSinkEnabled = false;
  for (AgentPoolSlot& slot : pool.slots) {
    if (slot.entry != nullptr) slot.entry->pushSink = nullptr;
  }
}

}  // namespace orvex::divida
