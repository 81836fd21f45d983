// The agent process pool: at most four coding agents running as child
// processes, each in one slot with the identity it was launched under and
// the run it currently serves. A start first tries to rebind an idle
// pooled process whose keys prove it was launched for the same executable,
// workspace conversation and credential context; otherwise it launches a
// new one, after making the launch intent durable (the run starting and
// its runtime session record written and committed before the spawn).
//
// Also here: the digests that identify a launch (workspace conversation
// key, executable reuse key, unverified-executable digest, launch digest,
// pool key), the allow-list
// test and the look-up of a live pool entry.
//
// Not thread-safe: used under the state lock, on the serve loop's thread,
// which owns every entry's ProcessClient.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "divida/state/durable_state.h"
#include "divida/base/error.h"
#include "divida/base/io.h"
#include "divida/runs/policy_profile.h"
#include "divida/records/remote/capability_snapshot.h"
#include "divida/records/remote/runtime_session_validation.h"
#include "divida/runtime/acp_process_client.h"
#include "divida/runtime/agent_pool_entry.h"
#include "divida/runtime/agent_session_identity.h"

namespace orvex::divida {

class Scheduler;
struct CredentialBinding;

inline constexpr std::int64_t kPoolIdleLimitMs = 30'000;
// After the close path puts an entry idle, at most this many stay idle.
inline constexpr std::size_t kMaxIdleReusableEntries = 2;
inline constexpr std::size_t kMaxLaunchIdentityTextBytes = 256;
inline constexpr std::size_t kMaxExecutableKeyBytes = 4096;
inline constexpr std::size_t kMaxExecutablePathBytes = 4096;
// The executable reuse key reads at most this much of the head and the tail.
inline constexpr std::uint64_t kExecutableIdentityChunkBytes = 65'536;
inline constexpr std::string_view kAcpFeatureSet = "sessions-prompt-permission-usage-cancel";
inline constexpr std::string_view kUnreportedExecutableVersion = "unreported";

// What the start handler asks the pool for; nothing here is stored as such.
struct LaunchRequest {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> environment;  // "NAME=value", in insertion order
  LaunchIdentity identity;
  std::optional<std::string> sandboxRequest;  // always absent: no sandbox here
  bool multipleSessions = false;
  bool contentKeyedPrompt = false;
  std::string taskId;
  AgentSessionIdentity session;
  std::string backendId;
  std::string executableVersion{kUnreportedExecutableVersion};
  std::string policyDigest;
  DefaultPolicyProfile policy;
  TerminalMode terminalMode = TerminalMode::AgentReported;
  bool writable = false;
  bool reuseKeyVerified = false;
  std::int64_t cancellationConfirmationTimeoutMs = kCancellationConfirmationTimeoutMs;
};

// Reusable, idle, no bound session, no prompt in flight, neither parked nor
// unparking, client not lost.
bool isIdleReusable(const AgentPoolEntry& entry);

// Links every entry, and each one launched from now on, to `sink`.
void linkTraceSink(AgentPool& pool, ExecutionPushSink& sink);
// Unlinks every entry; later launches are not linked.
void clearTraceLinks(AgentPool& pool);
inline bool isLive(const AgentPoolEntry& entry) { return !isIdleReusable(entry); }
std::size_t poolEntryCount(const AgentPool& pool);

// Keys and digests (64 lowercase hex digits unless stated).
Result<std::string> workspaceConversationKey(std::string_view access, std::optional<std::string_view> roomId,
                                             std::optional<std::string_view> threadId);
Result<std::string> executableReuseKey(Io& io, std::string_view path, std::optional<std::string_view> baseDirectory);
std::string digestUnverifiedExecutable(std::string_view path, std::string_view processInstanceId);
Result<void> validateLaunchIdentity(const LaunchIdentity& identity);
Result<std::string> computeLaunchDigest(const LaunchIdentity& identity);
std::array<std::uint8_t, 32> digestPoolKey(const LaunchRequest& request);
bool reuseKeysStillValid(Io& io, const LaunchRequest& request, const CredentialBinding& binding);
bool sameLaunchIdentity(const AgentPoolEntry& entry, const LaunchIdentity& identity);
bool poolEntryMatches(Io& io, const DurableState& state, const AgentPoolEntry& entry, const LaunchRequest& request);

// Launch and rebind, for a run of `state` placed by `scheduler` (the
// caller's: the pool keeps neither). The entry stays owned by its slot; the
// pointer is valid until the slot is emptied.
Result<AgentPoolEntry*> launchAcpProcess(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler,
                                         const LaunchRequest& request, std::int64_t nowMs);
struct RebindOutcome {
  AgentPoolEntry* entry = nullptr;
  bool reused = false;
};
Result<RebindOutcome> rebindPooledProcess(AgentPool& pool, Io& io, DurableState& state, Scheduler& scheduler,
                                          const LaunchRequest& request, std::int64_t nowMs);
Result<void> bindSchedulerSlot(Scheduler& scheduler, AgentPoolEntry& entry, bool reused);

// Lifecycle.
void expireIdlePoolEntries(AgentPool& pool, std::int64_t nowMs);
// Ends the process and frees what the entry owns; the caller empties the slot.
void releasePoolEntry(AgentPoolEntry& entry);
// Empties the slot holding `entry` (when it owns it) and releases it.
void removePoolEntry(AgentPool& pool, AgentPoolEntry& entry);
// Evicts the entry idle longest (idle flag set, smallest idle-since time)
// other than `keep`, ties to the lowest slot; false when there is none.
bool evictIdlePoolEntry(AgentPool& pool, const AgentPoolEntry* keep = nullptr);
// The agent process is lost: ends it, records the loss for the run (or,
// for an unparking entry, only expires deliveries and loses the sessions),
// then brings the scheduler slot in line.
void abandonPoolEntry(AgentPoolEntry& entry, DurableState& state, Scheduler& scheduler, std::int64_t nowMs);
// The slot index of `entry`, if the pool holds it.
std::optional<std::size_t> findPoolSlot(const AgentPool& pool, const AgentPoolEntry& entry);

// Look-ups and comparisons.
AgentPoolEntry* findLivePoolEntry(AgentPool& pool, std::string_view runtimeSessionId);

// Asks the next service tick to take the entry's agent back while its run
// waits on a delegation join (the tick cancels the agent's prompt turn). An
// entry already asked, or already being taken back, is left as it is.
// UnknownRun when the entry's run is gone, RuntimeSessionMissing when it
// holds no agent session; false, changing nothing, when the stored run is
// not the entry's run and generation waiting on delegations.
Result<bool> parkAgentForDelegation(AgentPoolEntry& entry, const DurableState& state);
bool allowListContains(const DefaultPolicyProfile& profile, std::string_view executablePath);

}  // namespace orvex::divida
