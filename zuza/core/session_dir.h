// The per-user session directory, session ids, per-session file names, the
// session lock and the liveness probe.
//
// The directory comes from ORVEX_ZUZA_DIR, else $XDG_RUNTIME_DIR/orvex-zuza,
// else $TMPDIR (or /tmp)/orvex-zuza-<uid>; a variable that is set but empty
// is an error, never a fall-through. ensureSessionDir creates it 0700 once per
// process and caches it; it is thread-safe (one process-wide mutex). The
// other functions are pure or plain system calls and thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zuza/core/error.h"
#include "zuza/core/fd.h"

namespace orvex::zuza {

// A Unix socket path must be shorter than the address's path field.
inline constexpr size_t kSocketPathLimit = 108;
// System calls take paths as zero-terminated copies in buffers of this size.
inline constexpr size_t kPathBufferSize = 4096;
inline constexpr size_t kSessionIdLength = 32;

// Looks a variable up; nullopt when unset, an empty string when set empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnvironment();

Result<std::string> resolveSessionDir(const EnvLookup& env, uid_t uid);
Result<std::string> resolveSessionDir();

// Creates `path` (one level) with mode 0700 when absent and sets its mode to
// exactly 0700. Refuses a path that is not a real directory owned by this
// user (a symbolic link planted in a shared temporary directory would
// otherwise redirect the sessions into a directory of the attacker's choice).
Result<void> prepareSessionDir(const std::string& path);

// The cached session directory, created on the first successful call.
Result<std::string> ensureSessionDir();

bool isValidSessionId(std::string_view id);

// Joins with exactly one "/" between directory and name; an empty directory
// yields the name alone.
std::string joinPath(std::string_view dir, std::string_view name);

// <dir>/<id>.sock and <dir>/<id>.meta; they check the id (InvalidSessionId)
// and create the session directory as a side effect.
Result<std::string> sessionPath(std::string_view id);
Result<std::string> metaPath(std::string_view id);

// Takes the exclusive, non-blocking lock on <socket path>.lock. The lock lasts
// while the returned descriptor stays open. WouldBlock when held elsewhere.
Result<UniqueFd> acquireSessionLock(std::string_view socketPath);

// True when a Unix stream connection to `path` can be made (nothing is sent).
bool isSocketLive(std::string_view path);
bool isSessionSocketLive(std::string_view id);

}  // namespace orvex::zuza
