// The session directory is the only registry of sessions. scanSessions lists
// every session whose keeper answers on its socket, with the raw bytes of its
// metadata file, and on the way removes the socket and metadata left behind
// by keepers that died: only while holding that session's lock and after a
// second failed liveness test, so a keeper that is starting or stopping (it
// holds the lock) is never touched. Lock and log files always stay.
//
// Thread-safety: scans may run at once, in threads or processes, and beside
// keepers; the lock keeps two scanners from removing the same files.
#pragma once

#include <string>
#include <vector>

#include "zuza/core/error.h"
#include "zuza/core/session_meta.h"

namespace orvex::zuza {

// Bytes of directory entries read per getdents batch.
inline constexpr std::size_t kScanBatchBytes = 2048;

struct SessionScanEntry {
  std::string id;    // 32 lowercase hex characters
  std::string meta;  // the first (at most kMaxMetaFileSize) bytes of <id>.meta
};

// In directory order. A missing directory is an empty listing; it is never
// created.
Result<std::vector<SessionScanEntry>> scanSessions();
Result<std::vector<SessionScanEntry>> scanSessionsIn(const std::string& dir);

// parseSessionMeta then fillCwdFromProc: the form the record writers use.
SessionInfo sessionInfoFor(const SessionScanEntry& entry);

}  // namespace orvex::zuza
