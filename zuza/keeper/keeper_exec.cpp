/*
 * Turns the twelve keeper-exec words into a KeeperConfig, failing on the first bad one before the
 * process is changed in any way. It then points standard input and output at /dev/null and
 * standard error at the session's log file, and calls runKeeper. The shell's code becomes the
 * result. Any keeper failure gives 1, and only failures other than SessionAlreadyRunning are
 * logged.
 */
#include "zuza/keeper/keeper_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix/unique_fd.h"
#include "zuza/core/decimal.h"
#include "zuza/core/session_dir.h"
#include "zuza/keeper/keeper.h"
#include "zuza/keeper/keeper_log.h"

namespace orvex::zuza {
namespace {

// Replaces `target` with /dev/null; leaves it as it was when /dev/null
// cannot be opened.
void nullOnto(int target) {
  UniqueFd null(openRetry("/dev/null", O_RDWR));
  if (null.valid()) (void)dup2Retry(null.get(), target);
}

// Appends to <session dir>/<id>.log, creating it with mode 0600. When the directory or the file is
// unavailable, standard error becomes /dev/null instead of keeping the inherited descriptor.
void logOntoStderr(const std::string& id) {
  auto dir = ensureSessionDir();
  if (!dir) {
    nullOnto(STDERR_FILENO);
    return;
  }
  std::string path = joinPath(*dir, id + ".log");
  UniqueFd log(openRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
  if (!log.valid()) {
    nullOnto(STDERR_FILENO);
    return;
  }
  (void)dup2Retry(log.get(), STDERR_FILENO);
}

// Accepts 1..65535. The test shows 65536 failing in the parser as Overflow, while 0 parses and is
// refused as InvalidDimension.
Result<uint16_t> parseDimension(const std::string& text) {
  auto value = parseUnsignedDecimal(text, UINT16_MAX);
  if (!value) return fail(value.error());
  if (*value == 0) return fail(Error::InvalidDimension);
  return static_cast<uint16_t>(*value);
}

}  // namespace

Result<int> keeperExecMain(std::span<const std::string> args) {
  if (args.size() != kKeeperArgumentCount) return fail(Error::BadKeeperArgs);
  KeeperConfig config;
  config.sessionId = args[0];
  if (!isValidSessionId(config.sessionId)) return fail(Error::InvalidSessionId);
  auto cols = parseDimension(args[1]);
  if (!cols) return fail(cols.error());
  auto rows = parseDimension(args[2]);
  if (!rows) return fail(rows.error());
  config.cols = *cols;
  config.rows = *rows;
  config.command = args[3];
  config.workingDirectory = args[4];
  // The descriptor is parsed as signed, so "-1" is refused as InvalidReadyFd rather than as a
  // parse error. Empty text gives InvalidCharacter.
  auto ready = parseSignedDecimal(args[5], INT32_MIN, INT32_MAX);
  if (!ready) return fail(ready.error());
  if (*ready < 0) return fail(Error::InvalidReadyFd);
  config.readyFd = static_cast<int>(*ready);
  PortableMetadata& p = config.portable;
  p.workspace_id = args[6];
  p.replica_id = args[7];
  // An empty lease leaves the default generation. Otherwise the whole u64 range is accepted, and
  // the test shows "-1" giving Overflow.
  if (!args[8].empty()) {
    auto lease = parseUnsignedDecimal(args[8], UINT64_MAX);
    if (!lease) return fail(lease.error());
    p.lease_generation = *lease;
  }
  p.migration_id = args[9];
  p.agent_kind = args[10];
  p.adapter_id = args[11];
  if (auto ok = validatePortableMetadata(p); !ok) return fail(ok.error());

  nullOnto(STDIN_FILENO);
  nullOnto(STDOUT_FILENO);
  logOntoStderr(config.sessionId);

  auto status = runKeeper(config);
  if (status) return *status;
  // The status is 1 either way; this only decides whether the failure is written to the log.
  if (status.error() != Error::SessionAlreadyRunning) keeperlog::logKeeperRunFailed(status.error());
  return 1;
}

}  // namespace orvex::zuza
