/*
 * Helpers shared by the end-to-end tests: exact file writes and reads, a snapshot of a directory
 * tree, journal lines framed with a CRC-32, small text probes into JSON documents, and waits that
 * poll /proc until another process blocks on its input or holds a lock. DaemonE2eTest gives each
 * test a fresh temporary root, builds command lines for the built daemon that run in that root,
 * and removes the root afterwards. A store check first asks lastDaemonOn how the store's last
 * daemon ended, then runs check_store.py under Python, adding --after-crash when that ending calls
 * for it.
 */
#include "tests/e2e/daemon_fixture.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/support/daemon_endings.h"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

// How long a helper waits for another process to reach a state, and how
// often it looks.
constexpr std::chrono::seconds kStateWait{30};
constexpr std::chrono::milliseconds kStatePoll{5};

// Looks once more after the deadline has passed, before giving up: a test
// that comes back from its sleep late on a busy machine still sees the state
// the other process reached meanwhile.
template <typename Predicate>
bool pollUntil(Predicate&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  for (;;) {
    // Taken before done() is called, so a call that runs after the deadline still gets one final
    // chance to succeed.
    const bool lastLook = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (lastLook) return false;
    std::this_thread::sleep_for(kStatePoll);
  }
}

// Lowercase hex with no padding and no prefix: 255 gives ff.
std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << std::hex << value;
  return s.str();
}

}  // namespace

std::string readFile(const fs::path& path) {
  // A file that cannot be opened fails the test without stopping it and reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  // Created as 0600 and truncated; fchmod afterwards sets exactly the asked mode, which the umask
  // would narrow if open were given it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << "cannot create " << path;
  // write may take fewer bytes than asked, so the loop writes the rest until the whole view is
  // out; a zero or failed write stops the test.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << "cannot write " << path;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

void appendFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot append to " << path;
}

mode_t permissions(const fs::path& path) {
  struct stat st{};
  // 07777 stands for no file: lstat failed, and no value masked with 0777 can equal it. lstat
  // looks at a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  // Only the nine permission bits remain; type, setuid, setgid and sticky bits are dropped.
  return st.st_mode & 0777;
}

Tree readTree(const fs::path& root) {
  Tree tree;
  // Each entry keeps the full st_mode, type included, and content only for a regular file; a path
  // gone before lstat is left out.
  auto add = [&](const fs::path& path, const std::string& name) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    Entry entry{st.st_mode, {}};
    if (S_ISREG(st.st_mode)) entry.content = readFile(path);
    tree[name] = std::move(entry);
  };
  // The root is stored under the empty name, which printTree prints as a dot.
  add(root, "");
  std::error_code ec;
  // An error while walking ends the walk and returns what was read so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    add(it->path(), fs::relative(it->path(), root).string());
  }
  return tree;
}

std::vector<std::string> listNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be read gives an empty list; sorting makes the order independent of
  // the file system.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string printTree(const Tree& tree) {
  std::ostringstream s;
  for (const auto& [name, entry] : tree) {
    s << "  " << (name.empty() ? "." : name) << " mode " << std::oct << entry.mode << std::dec << ", "
      << entry.content.size() << " bytes\n";
  }
  return s.str();
}

std::uint32_t crc32Of(std::string_view bytes) {
  // zlib's crc32 takes its length as uInt, so the bytes go in pieces of at most 1 GiB, the running
  // value carried across pieces.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string journalLine(std::string_view document) {
  std::string crc = hex(crc32Of(document));
  // Pads the checksum to eight hex digits: a crc of 1a2b gives 00001a2b, then a tab, the document
  // and a newline.
  std::string line(8 - crc.size(), '0');
  line += crc;
  line += '\t';
  line += document;
  line += '\n';
  return line;
}

std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence changes; a missing one fails the test without stopping it and
  // returns the text unchanged.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string withVersion(const std::string& document, std::uint64_t version) {
  static constexpr std::string_view kFirst = "\"snapshot_version\":1,";
  // Only a document with snapshot_version 1 followed by a comma qualifies; with version 7 that
  // first place becomes "snapshot_version":7, instead.
  const auto at = document.find(kFirst);
  EXPECT_NE(at, std::string::npos) << "not a first-commit document: " << document;
  if (at == std::string::npos) return document;
  std::string out = document;
  out.replace(at, kFirst.size(), "\"snapshot_version\":" + std::to_string(version) + ",");
  return out;
}

std::string stringField(const std::string& document, std::string_view key) {
  // Returns the characters up to the next double quote after the first "key":" anywhere in the
  // document, or empty when either is missing.
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = document.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  const auto end = document.find('"', start);
  return end == std::string::npos ? std::string() : document.substr(start, end - start);
}

std::uint64_t numberField(const std::string& document, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":";
  const auto at = document.find(marker);
  if (at == std::string::npos) return 0;
  // strtoull stops at the first non-digit, so "seq":42, gives 42; a missing key gives 0, the same
  // as a literal zero.
  return std::strtoull(document.c_str() + at + marker.size(), nullptr, 10);
}

bool isV4Id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hexDigit = (t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f');
    if (dash ? t[i] != '-' : !hexDigit) return false;
  }
  // Lowercase only; version digit 4 at position 14 and variant digit 8, 9, a or b at position 19,
  // as RFC 4122 sets for random ids.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

void waitUntilReadingStdin(pid_t pid) {
  // /proc/PID/syscall starts with the number of the blocking call and its
  // arguments: read(0, ...), or poll of a single descriptor (the serve loop
  // waits for its standard input with a timeout), is the daemon waiting for
  // input.
  const std::string readCall = std::to_string(SYS_read) + " 0x0 ";
  // The trailing space stops a longer call number that begins with these digits from matching.
  const std::string pollCall = std::to_string(SYS_poll) + " ";
  const fs::path file = "/proc/" + std::to_string(pid) + "/syscall";
  const bool reading = pollUntil([&] {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    if (line.starts_with(readCall)) return true;
    if (!line.starts_with(pollCall)) return false;
    // After the call number come poll's descriptor array address and the descriptor count in hex;
    // 0x1 means a single descriptor.
    std::istringstream fields(line.substr(pollCall.size()));
    std::string descriptors, count;
    fields >> descriptors >> count;
    return count == "0x1";
  });
  ASSERT_TRUE(reading) << "process " << pid << " never blocked reading its standard input";
}

void waitUntilLocked(const fs::path& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // /proc/locks names a file as MAJOR:MINOR:INODE, the numbers in hex, hex, decimal.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string device = hex(major(st.st_dev)) + ":" + hex(minor(st.st_dev));
  const bool locked = pollUntil([&] {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
      // Only flock locks are looked for; a lock taken with fcntl shows as POSIX and is not seen.
      if (line.find("FLOCK") == std::string::npos) continue;
      if (line.find(inode) != std::string::npos && line.find(device) != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(locked) << "nobody took the lock on " << path;
}

std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Without PATH, /usr/bin and /bin are searched; the first executable found wins, and an empty
  // string means none was.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void DaemonE2eTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "orvex-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The daemon sees its working directory with links resolved.
  root_ = fs::canonical(pattern);
}

void DaemonE2eTest::TearDown() {
  if (root_.empty()) return;
  std::error_code ec;
  // Tests narrow or widen modes; make everything removable first.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Directories get 0700 so remove_all can list and unlink their contents even where a test left
    // them unreadable or unwritable.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root_, ec);
}

std::vector<std::string> DaemonE2eTest::serveArgs(const std::string& stateDir, std::string_view installationId) {
  return {"serve", "--installation-id", std::string(installationId), "--state-dir", stateDir};
}

ProcessOptions DaemonE2eTest::daemonOptions(std::vector<std::string> args) const {
  ProcessOptions options;
  options.argv.push_back(orvex::e2e::builtPath("divida/orvex-divida"));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Running in root_ lets tests name a state directory relative to it, as serveArgs("s") does.
  options.workingDirectory = root_.string();
  return options;
}

LiveDaemonOptions DaemonE2eTest::liveDaemonOptions(std::vector<std::string> args, std::filesystem::path stderrPath) {
  LiveDaemonOptions options;
  options.program = orvex::e2e::builtPath("divida/orvex-divida");
  options.args = std::move(args);
  options.stderrPath = std::move(stderrPath);
  // By default a fault fails the test; a fixture may replace onFault to collect faults instead.
  options.onFault = [](const std::string& fault) { ADD_FAILURE() << fault; };
  return options;
}

ProcessResult DaemonE2eTest::runDaemon(std::vector<std::string> args) const {
  return runProcess(daemonOptions(std::move(args)));
}

void DaemonE2eTest::startCleanly(const std::string& stateDir, std::string_view installationId) const {
  const ProcessResult r = runDaemon(serveArgs(stateDir, installationId));
  // A clean start exits with status 0 and writes nothing on either stream.
  ASSERT_TRUE(r.exited(0) && r.out.empty() && r.err.empty()) << describe(r);
}

std::string DaemonE2eTest::freshDocument(std::string_view installationId) {
  // Each call takes the next seed directory, so no two fresh documents come from the same store.
  const std::string dir = "seed-" + std::to_string(seeds_++);
  startCleanly(dir, installationId);
  return readFile(root_ / dir / "snapshot.json");
}

const std::string& pythonInterpreter() {
  static const std::string path = [] {
    ProcessOptions options;
    // sys.executable yields the interpreter's absolute path; the static keeps it for the whole
    // test program.
    options.argv = {ORVEX_PYTHON3, "-c", "import sys; print(sys.executable)"};
    const ProcessResult r = runProcess(std::move(options));
    std::string found = r.exited(0) && r.out.ends_with("\n") ? r.out.substr(0, r.out.size() - 1) : "";
    // Falls back to ORVEX_PYTHON3 as given when the run fails or prints no absolute path.
    return found.starts_with("/") ? found : std::string(ORVEX_PYTHON3);
  }();
  return path;
}

namespace {

// How long a check waits for a daemon still on the store: one killed just
// before ends at once, even on a busy machine; one never stopped is a fault
// of the test.
constexpr std::chrono::milliseconds kDaemonEndWait{30'000};

ProcessResult runChecker(const fs::path& stateDir, std::string_view installationId, const LastDaemon& last) {
  // A daemon still on the store is reported as a failure, yet the checker still runs.
  if (last.ending == StoreEnding::StillRunning) {
    ADD_FAILURE() << last.account << " on " << stateDir << ": stop or kill it before its store is checked";
  }
  ProcessOptions options;
  // -S: the checker needs only the standard library.
  options.argv = {pythonInterpreter(), "-S", orvex::e2e::sourcePath("tests/e2e/check_store.py"), "--installation-id",
                  std::string(installationId)};
  if (last.afterCrash()) options.argv.emplace_back("--after-crash");
  options.argv.push_back(stateDir.string());
  options.timeLimit = kCheckerTimeLimit;
  return runProcess(std::move(options));
}

}  // namespace

ProcessResult DaemonE2eTest::checkStore(const fs::path& stateDir, std::string_view installationId) const {
  // The checker's result is returned unjudged, for tests that expect a store to fail the check.
  return runChecker(stateDir, installationId, lastDaemonOn(stateDir, kDaemonEndWait));
}

void DaemonE2eTest::expectValidStore(const fs::path& stateDir, std::string_view installationId) const {
  // Waits up to kDaemonEndWait for the last daemon's end, then fails unless the checker exits 0,
  // naming the flag used and how the daemon ended.
  const LastDaemon last = lastDaemonOn(stateDir, kDaemonEndWait);
  const ProcessResult r = runChecker(stateDir, installationId, last);
  EXPECT_TRUE(r.exited(0)) << "check_store.py" << (last.afterCrash() ? " --after-crash" : "") << " on " << stateDir
                           << (last.account.empty() ? ", where no daemon ran" : ", after " + last.account) << ": "
                           << describe(r);
}

std::vector<std::string> splitLines(const std::string& text) {
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give a and b, "a\n\nb" keeps the
  // empty middle line, and empty text gives none.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace orvex::e2e
