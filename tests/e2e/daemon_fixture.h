// Fixture for end-to-end tests of orvex-divida: a private temporary folder
// per test, helpers that start the built daemon in it, read and write the
// store files, and run the independent Python checker of a state directory.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/support/process.h"
#include "tests/support/live_daemon.h"

namespace orvex::e2e {

inline constexpr std::string_view kInstallationId = "123e4567-e89b-42d3-a456-426614174000";
inline constexpr std::string_view kOtherInstallationId = "9b2f0c1e-5d4a-4e8b-b1c2-0123456789ab";
inline constexpr std::string_view kUsageText =
    "usage: orvex-divida serve --installation-id <lowercase-uuid> [--state-dir <path>] "
    "[--acp-executable <absolute-path> [--acp-backend <backend-id>]]\n";
inline constexpr std::string_view kJournalNotice =
    "orvex-divida: durable store recovered: journal quarantined, state rebuilt\n";
inline constexpr std::string_view kSnapshotNotice =
    "orvex-divida: durable store recovered: snapshot quarantined, state rebuilt\n";

// What one file or folder of a tree looked like: enough to tell any change.
struct Entry {
  mode_t mode = 0;  // type and permission bits
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;  // by path relative to the root, "" for the root

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
void appendFile(const std::filesystem::path& path, std::string_view bytes);
mode_t permissions(const std::filesystem::path& path);  // the 0777 bits, or 07777 if missing
Tree readTree(const std::filesystem::path& root);
std::vector<std::string> listNames(const std::filesystem::path& dir);  // sorted
// The lines of a program's output, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);
std::string printTree(const Tree& tree);

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

// Prints a table row as its name, so CTest's test names and failure
// messages stay readable. Bring it into a test file's unnamed namespace with
// `using ::orvex::e2e::PrintTo;`.
template <typename Case>
  requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
  }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A journal line for `document`: 8 lowercase hex digits of its CRC-32, TAB,
// the document, LF (zlib's CRC-32, not the daemon's).
std::string journalLine(std::string_view document);
std::uint32_t crc32Of(std::string_view bytes);
// `text` with the first `from` replaced by `to`; `from` must occur.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to);
// The document with its snapshot_version (which must be 1) replaced.
std::string withVersion(const std::string& document, std::uint64_t version);
// The value of a top-level string field of a compact document.
std::string stringField(const std::string& document, std::string_view key);
std::uint64_t numberField(const std::string& document, std::string_view key);
bool isV4Id(std::string_view text);

// Blocks until `pid` is reading its standard input (the serve loop), as seen
// in /proc; fails the test after the time limit.
void waitUntilReadingStdin(pid_t pid);
// Blocks until some process holds an flock on `path`, as seen in /proc/locks.
void waitUntilLocked(const std::filesystem::path& path);
// Full path of a program found on PATH, or empty.
std::string findProgram(std::string_view name);

// The interpreter itself rather than a launcher script in front of it (a
// version manager's shim costs tens of milliseconds a start, and far more on
// a busy machine).
const std::string& pythonInterpreter();

// The store checker parses every document of the journal: on a machine busy
// with a whole parallel test run that can take minutes, and its limit only
// guards against a hang.
inline constexpr std::chrono::milliseconds kCheckerTimeLimit{600'000};

class DaemonE2eTest : public ::testing::Test {
 public:
  const std::filesystem::path& root() const { return root_; }
  // "serve --installation-id <id> --state-dir <dir>".
  static std::vector<std::string> serveArgs(const std::string& stateDir,
                                            std::string_view installationId = kInstallationId);
  // Options that run the daemon with `args` in `cwd` (the root by default),
  // standard input at end.
  ProcessOptions daemonOptions(std::vector<std::string> args) const;
  ProcessResult runDaemon(std::vector<std::string> args) const;
  // Options that run the daemon with `args` as a LiveDaemon, its standard
  // error appended to `stderrPath`; each of its faults fails the test.
  static LiveDaemonOptions liveDaemonOptions(std::vector<std::string> args, std::filesystem::path stderrPath);
  // Starts the daemon on `stateDir` (relative to the root) and expects a
  // clean start: status 0, nothing on either stream.
  void startCleanly(const std::string& stateDir, std::string_view installationId = kInstallationId) const;
  // A new store's document for the installation, made by the daemon in a
  // folder of its own under the root.
  std::string freshDocument(std::string_view installationId = kInstallationId);
  // Runs check_store.py on the folder, judged by how its last daemon ended
  // (daemon_endings.h): as a crash leaves a store after a kill or a crash
  // (the snapshot may lag behind the journal), exactly after a clean stop or
  // when no daemon served it. A daemon still serving it is waited for a
  // while, then fails the test. Its result.
  ProcessResult checkStore(const std::filesystem::path& stateDir,
                           std::string_view installationId = kInstallationId) const;
  // Asserts that the checker accepts the folder, judged as checkStore does.
  void expectValidStore(const std::filesystem::path& stateDir,
                        std::string_view installationId = kInstallationId) const;

 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::filesystem::path root_;
  int seeds_ = 0;
};

}  // namespace orvex::e2e
