/*
 * Writes and reads the per-session metadata file. formatSessionMeta turns SessionMetaFields into
 * key=value lines within a fixed byte bound through BoundedText, hex-encoding the directory so any
 * byte survives. writeSessionMeta puts that text in place through a temporary file.
 * parseSessionMeta reads the lines back into SessionInfo, and fillCwdFromProc can then replace the
 * recorded directory with the shell's live one.
 */
#include "zuza/core/session_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zuza/core/decimal.h"
#include "zuza/core/fd.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// A cwd_hex value carries at most two digits per recorded byte.
constexpr size_t kMaxCwdHexDigits = 2 * kMaxMetaCwd;

// Appends to a buffer that must stay within kMaxMetaFileSize.
class BoundedText {
 public:
  // A piece that would pass kMaxMetaFileSize is refused whole and leaves the text unchanged.
  bool append(std::string_view piece) {
    if (text_.size() + piece.size() > kMaxMetaFileSize) return false;
    text_ += piece;
    return true;
  }
  bool line(std::string_view key, std::string_view value) {
    // This short-circuits, so a refused piece can leave a partial line behind; formatSessionMeta
    // then returns an error instead of the text.
    return append(key) && append("=") && append(value) && append("\n");
  }
  size_t size() const { return text_.size(); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  // An odd count cannot pair into bytes, and more than 8192 digits would exceed the 4096 bytes the
  // writer records.
  if (hex.size() % 2 != 0 || hex.size() > kMaxCwdHexDigits) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "2f" gives hi 2 and lo 15, which is byte 0x2f, "/".
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace

PortableMetadata SessionInfo::portable() const {
  return PortableMetadata{workspace_id, replica_id, lease_generation, migration_id, agent_kind, adapter_id};
}

Result<std::string> formatSessionMeta(const SessionMetaFields& f) {
  BoundedText out;
  // The six fixed lines always come first and in this order. The cwd_hex key is written even for
  // an empty directory.
  bool ok = out.line("keeper_pid", formatDecimal(f.keeper_pid)) && out.line("shell_pid", formatDecimal(f.shell_pid)) &&
            out.line("cols", formatUnsigned(f.cols)) && out.line("rows", formatUnsigned(f.rows)) &&
            out.line("started_at", formatDecimal(f.started_at)) &&
            out.line("last_attached_at", formatDecimal(f.last_attached_at)) && out.append("cwd_hex=");
  if (!ok) return fail(Error::NoSpaceLeft);
  // A directory longer than 4096 bytes is cut rather than refused. The loop below writes two
  // lower-case digits per byte, so "/home/u" becomes 2f686f6d652f75.
  std::string_view cwd = f.cwd.substr(0, kMaxMetaCwd);
  if (out.size() + 2 * cwd.size() >= kMaxMetaFileSize) return fail(Error::MetadataTooLarge);
  std::string hex;
  hex.reserve(2 * cwd.size());
  for (unsigned char c : cwd) {
    hex.push_back(kHexDigits[c >> 4]);
    hex.push_back(kHexDigits[c & 0xF]);
  }
  ok = out.append(hex) && out.append("\n");
  // Optional lines appear only when set. A lease generation of 0 is still written, because the
  // optional holds a value.
  if (ok && !f.workspace_id.empty()) ok = out.line("workspace_id", f.workspace_id);
  if (ok && !f.replica_id.empty()) ok = out.line("replica_id", f.replica_id);
  if (ok && f.lease_generation) ok = out.line("lease_generation", formatUnsigned(*f.lease_generation));
  if (ok && !f.migration_id.empty()) ok = out.line("migration_id", f.migration_id);
  if (ok && !f.agent_kind.empty()) ok = out.line("agent_kind", f.agent_kind);
  if (ok && !f.adapter_id.empty()) ok = out.line("adapter_id", f.adapter_id);
  if (!ok) return fail(Error::NoSpaceLeft);
  return out.take();
}

std::string metaFileName(std::string_view id) { return std::string(id) + ".meta"; }

Result<void> writeSessionMeta(std::string_view id, const SessionMetaFields& fields) {
  auto path = metaPath(id);
  if (!path) return fail(path.error());
  auto text = formatSessionMeta(fields);
  if (!text) return fail(text.error());
  auto dir = ensureSessionDir();
  if (!dir) return fail(dir.error());
  std::string tmpPath = joinPath(*dir, "." + std::string(id) + ".meta.tmp");
  // The temporary name starts with a dot and lives in the session directory itself, so the rename
  // replaces the file within one filesystem. O_NOFOLLOW refuses a symbolic link at that name.
  UniqueFd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(errorFromErrno(errno));
  Result<void> result = {};
  // The mode passed with O_CREAT applies only to a new file and is reduced by the umask, so fchmod
  // sets 0600 even on a leftover temporary.
  if (::fchmod(fd.get(), 0600) != 0) {
    result = fail(errorFromErrno(errno));
  } else {
    result = writeAll(fd.get(), *text);
  }
  // The descriptor is closed before the rename. If any step fails, the temporary is removed, so
  // none is left behind.
  fd.reset();
  if (result && ::rename(tmpPath.c_str(), path->c_str()) != 0) result = fail(errorFromErrno(errno));
  if (!result) ::unlink(tmpPath.c_str());
  return result;
}

void removeSessionMeta(std::string_view id) {
  auto path = metaPath(id);
  if (path) ::unlink(path->c_str());
}

SessionInfo parseSessionMeta(std::string_view bytes, std::string_view id) {
  SessionInfo info;
  info.id = std::string(id);
  bool damaged = false;
  // A number field keeps its earlier value on a bad parse, whereas the uuid and name helpers clear
  // their field.
  auto number = [&](std::optional<int64_t>& field, std::string_view value) {
    auto parsed = parseSignedDecimal(value, INT64_MIN, INT64_MAX);
    if (parsed) {
      field = *parsed;
    } else {
      damaged = true;
    }
  };
  auto uuid = [&](std::string& field, std::string_view value) {
    if (isCanonicalUuid(value)) {
      field = std::string(value);
    } else {
      damaged = true;
      field.clear();
    }
  };
  auto name = [&](std::string& field, std::string_view value) {
    if (isTakeoverName(value)) {
      field = std::string(value);
    } else {
      damaged = true;
      field.clear();
    }
  };

  std::string_view rest = bytes;
  while (!rest.empty()) {
    // The last line need not end in a line feed: npos makes it the whole remainder and empties
    // rest.
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    size_t eq = line.find('=');
    // Lines without '=' and unknown keys are skipped without marking damage. A repeated key is
    // parsed again, so the last good value wins.
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "cwd_hex") {
      if (auto cwd = decodeHex(value)) {
        info.cwd = std::move(*cwd);
      } else {
        damaged = true;
        info.cwd.clear();
      }
    } else if (key == "workspace_id") {
      uuid(info.workspace_id, value);
    } else if (key == "replica_id") {
      uuid(info.replica_id, value);
    } else if (key == "migration_id") {
      uuid(info.migration_id, value);
    } else if (key == "agent_kind") {
      name(info.agent_kind, value);
    } else if (key == "adapter_id") {
      name(info.adapter_id, value);
    } else if (key == "lease_generation") {
      auto parsed = parseUnsignedDecimal(value, UINT64_MAX);
      if (parsed) {
        info.lease_generation = *parsed;
      } else {
        damaged = true;
        info.lease_generation.reset();
      }
    } else if (key == "keeper_pid") {
      number(info.keeper_pid, value);
    } else if (key == "shell_pid") {
      number(info.shell_pid, value);
    } else if (key == "cols") {
      number(info.cols, value);
    } else if (key == "rows") {
      number(info.rows, value);
    } else if (key == "started_at") {
      number(info.started_at, value);
    } else if (key == "last_attached_at") {
      number(info.last_attached_at, value);
    }
  }
  // Portable fields can each parse well and still fail together, as with a workspace id that lacks
  // a replica id and lease; that also clears metadata_ok.
  bool portableOk = static_cast<bool>(validatePortableMetadata(info.portable()));
  // metadata_ok needs a keeper_pid, no damaged line, valid portable fields and non-empty input.
  // The other fields are returned even when it is false.
  info.metadata_ok = info.keeper_pid.has_value() && !damaged && portableOk && !bytes.empty();
  return info;
}

void fillCwdFromProc(SessionInfo& info) {
  // A missing, zero or negative shell pid leaves cwd untouched.
  if (!info.shell_pid || *info.shell_pid < 1) return;
  std::string link = "/proc/" + formatDecimal(*info.shell_pid) + "/cwd";
  char buffer[kMaxMetaCwd];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator. A result that fills the whole buffer may be cut, so it is
  // ignored, as is a failure; in both cases cwd keeps its earlier value.
  if (n >= 1 && static_cast<size_t>(n) < sizeof buffer) info.cwd.assign(buffer, static_cast<size_t>(n));
}

}  // namespace orvex::zuza
