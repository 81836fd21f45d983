// The session metadata file <dir>/<id>.meta: key=value lines in which a
// keeper publishes its pid, its shell's pid, the terminal size, start and
// last-attach times, the shell's starting directory and its portable
// takeover metadata. The writer replaces the file through a temporary file
// and a rename, so a reader never sees it half written; the parser never
// fails and reports damage through metadata_ok.
//
// Thread-safety: the functions share no state; each session's file has one
// writer, its keeper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zuza/core/error.h"
#include "zuza/core/takeover.h"

namespace orvex::zuza {

// The whole file is built in, and never longer than, this many bytes.
inline constexpr size_t kMaxMetaFileSize = 16384;
// At most this many bytes of the directory are recorded.
inline constexpr size_t kMaxMetaCwd = 4096;

struct SessionMetaFields {
  int64_t started_at = 0;
  int64_t last_attached_at = 0;
  std::string_view cwd;
  std::string_view workspace_id;
  std::string_view replica_id;
  std::optional<uint64_t> lease_generation;
  std::string_view migration_id;
  std::string_view agent_kind;
  std::string_view adapter_id;
  int32_t keeper_pid = 0;
  int32_t shell_pid = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct SessionInfo {
  std::string id;
  std::optional<int64_t> keeper_pid;
  std::optional<int64_t> shell_pid;
  std::optional<int64_t> cols;
  std::optional<int64_t> rows;
  std::optional<int64_t> started_at;
  std::optional<int64_t> last_attached_at;
  std::string cwd;
  std::string workspace_id;
  std::string replica_id;
  std::optional<uint64_t> lease_generation;
  std::string migration_id;
  std::string agent_kind;
  std::string adapter_id;
  bool metadata_ok = false;

  PortableMetadata portable() const;
};

// The file's exact bytes. MetadataTooLarge when the directory's digits would
// reach the bound, NoSpaceLeft when a later line would run past it.
Result<std::string> formatSessionMeta(const SessionMetaFields& fields);

// Writes <dir>/<id>.meta (mode 0600) through .<id>.meta.tmp and a rename.
Result<void> writeSessionMeta(std::string_view id, const SessionMetaFields& fields);
// Deletes <dir>/<id>.meta, ignoring every error.
void removeSessionMeta(std::string_view id);
// "<id>.meta", for opening relative to an open directory.
std::string metaFileName(std::string_view id);

// Parses the raw bytes of a metadata file (at most its first 16384 bytes)
// for session `id`.
SessionInfo parseSessionMeta(std::string_view bytes, std::string_view id);

// Replaces cwd with the shell's current directory from /proc when readable.
void fillCwdFromProc(SessionInfo& info);

}  // namespace orvex::zuza
