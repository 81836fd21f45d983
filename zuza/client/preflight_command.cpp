/*
 * Parses options, scans live sessions, and treats a --session id found among them as a reattach
 * that skips the other checks. Otherwise it opens --cwd as a directory and, only if that passes,
 * probes for --executable through the login shell, so at most one Failure results. Text mode
 * prints ready or one message on standard error. JSON mode builds one document with versions,
 * capabilities, reattach, ready and either the session records or the error object.
 */
#include "zuza/client/preflight_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/json/writer.h"
#include "common/posix/unique_fd.h"
#include "zuza/client/attach_session.h"
#include "zuza/client/buffered_output.h"
#include "zuza/client/command_options.h"
#include "zuza/client/preflight_probe.h"
#include "zuza/client/session_record.h"
#include "zuza/client/session_scan.h"
#include "zuza/core/log.h"
#include "zuza/core/messages.h"
#include "zuza/core/session_dir.h"

namespace orvex::zuza {
namespace {

constexpr std::size_t kPreflightOutputBuffer = 16384;

// These are plain free functions because OptionRule::valid is a function pointer.
bool validSessionOption(std::string_view v) { return isValidSessionId(v); }
bool validCwdOption(std::string_view v) { return !v.empty(); }
bool validExecutableOption(std::string_view v) { return isPreflightExecutableName(v); }

// valueKey picks the JSON key that carries value and, in text mode, which message is printed.
struct Failure {
  std::string_view code;
  std::string_view valueKey;  // "path" or "executable"
  std::string value;
  std::string_view message;
};

// Opens the directory path-only (no read permission needed) and closes it.
std::optional<Failure> checkDirectory(const std::string& path) {
  if (UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).valid()) return std::nullopt;
  const int err = errno;
  // errno picks the code: ENOENT or ENOTDIR gives missing_directory, EACCES gives
  // directory_not_accessible, and anything else gives directory_unavailable.
  if (err == ENOENT || err == ENOTDIR) {
    return Failure{"missing_directory", "path", path, "The remote directory does not exist."};
  }
  if (err == EACCES) {
    return Failure{"directory_not_accessible", "path", path, "The remote directory is not accessible."};
  }
  return Failure{"directory_unavailable", "path", path, "The remote directory could not be opened."};
}

}  // namespace

bool isPreflightExecutableName(std::string_view name) {
  // Accepts 1 to 128 letters, digits and + - . _ characters, so "g++" passes while "/bin/sh" or "a
  // b" fails.
  if (name.empty() || name.size() > kMaxExecutableName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<int> cmdPreflight(std::span<const std::string> args) {
  ignoreSigpipe();
  static constexpr std::array<OptionRule, 5> kRules{
      OptionRule{"--json"},
      OptionRule{"--cwd", true, validCwdOption, Error::InvalidOptionValue},
      kDirOption,
      OptionRule{"--session", true, validSessionOption, Error::InvalidOptionValue},
      OptionRule{"--executable", true, validExecutableOption, Error::InvalidOptionValue},
  };
  auto options = parseCommandOptions(args, kRules);
  if (!options) {
    printInvalidArguments("preflight", options.error());
    return 2;
  }
  const bool asJson = options->contains("--json");
  // Returns a pointer to the option's value in the map, or null when the option was not given.
  auto option = [&](std::string_view name) -> const std::string* {
    auto it = options->find(name);
    return it == options->end() ? nullptr : &it->second;
  };

  auto entries = scanSessions();
  if (!entries) return fail(entries.error());

  // The id must match a live entry; a valid but absent id leaves reattach false, and the checks
  // run.
  bool reattach = false;
  if (const std::string* session = option("--session")) {
    for (const SessionScanEntry& e : *entries) {
      if (e.id == *session) reattach = true;
    }
  }
  std::optional<Failure> failure;
  if (!reattach) {
    if (const std::string* cwd = option("--cwd")) failure = checkDirectory(*cwd);
    const std::string* executable = option("--executable");
    // Skipped once the directory check has failed, so only the first failure is kept.
    if (!failure && executable != nullptr) {
      auto available = runPreflightShellProbe(*executable);
      // A probe error fails the whole command; a probe that ran and found nothing becomes
      // executable_missing.
      if (!available) return fail(available.error());
      if (!*available) {
        failure = Failure{"executable_missing", "executable", *executable,
                          "The requested tool is not executable on the remote PATH."};
      }
    }
  }

  if (!asJson) {
    // Only two failure kinds exist, and valueKey tells them apart.
    if (failure && failure->valueKey == "path") {
      writeStderr("preflight: working directory is unavailable: " + failure->value + "\n");
      return 1;
    }
    if (failure) {
      writeStderr("preflight: executable is unavailable: " + failure->value + "\n");
      return 1;
    }
    BufferedOutput out(STDOUT_FILENO, kPreflightOutputBuffer);
    out.append("ready\n");
    if (auto ok = out.flush(); !ok) return fail(ok.error());
    return 0;
  }

  std::string doc;
  json::Writer w(doc);
  w.beginObject();
  w.key("protocol_version");
  w.integer(kJsonProtocolVersion);
  w.key("helper_version");
  w.quoted(kHelperVersion);
  w.key("capabilities");
  w.beginArray();
  w.quoted("interactive_login_shell");
  w.endArray();
  w.key("reattach");
  w.boolean(reattach);
  w.key("ready");
  // ready is true exactly when no failure was recorded, which includes every reattach.
  w.boolean(!failure);
  if (!failure) {
    w.key("sessions");
    w.beginArray();
    // Each record is already JSON, so it is inserted raw.
    for (const SessionScanEntry& e : *entries) w.raw(sessionRecordJson(sessionInfoFor(e)));
    w.endArray();
  } else {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.quoted(failure->code);
    w.key(failure->valueKey);
    w.text(failure->value);
    w.key("message");
    w.quoted(failure->message);
    w.endObject();
  }
  w.endObject();
  doc += '\n';
  BufferedOutput out(STDOUT_FILENO, kPreflightOutputBuffer);
  out.append(doc);
  if (auto ok = out.flush(); !ok) return fail(ok.error());
  return 0;
}

}  // namespace orvex::zuza
