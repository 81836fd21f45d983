/*
 * Implements the orvex-zuza fixture. SetUp makes a private mkdtemp directory, a sibling home
 * holding the bash profile, and a small environment list. run, runAsNobody and pty launch the
 * built program with that environment, pointing it at the directory through --dir. meta() reads a
 * session's key=value file and remembers the keeper pid, which ensureAttached and TearDown both
 * call for. TearDown gathers session ids from socket names and from tracked ids, ends each one
 * with `kill --force`, SIGKILLs remembered pids that still look like keepers, then removes both
 * directories, retrying the session directory.
 */
#include "tests/e2e/zuza_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;

// The login profile of the test's bash: a fixed prompt and nothing that
// writes control sequences around it.
constexpr std::string_view kBashProfile =
    "PS1='$ '\n"
    "unset PROMPT_COMMAND\n"
    "HISTFILE=/dev/null\n"
    "bind 'set enable-bracketed-paste off' 2>/dev/null\n";

// The whole file as bytes; an absent or unreadable file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True while `pid` is a keeper process (its command line names the
// keeper's hidden option), so a recycled pid is never signalled.
bool isKeeper(pid_t pid) {
  // /proc cmdline separates arguments with NUL bytes, so searching for the 14 bytes
  // "--keeper-exec\0" matches that whole argument and not a longer one beginning with it.
  const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(std::string("--keeper-exec\0", 14)) != std::string::npos;
}

}  // namespace

// Each line is split at its first '=', so a value may contain '='. Lines without '=' are skipped
// and a later key overwrites an earlier one: "keeper_pid=42\nx\n" gives {keeper_pid: "42"}.
std::map<std::string, std::string> parseMetaLines(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// mkdtemp fills the X's in place and creates the directory with mode 0700.
void ZuzaFixture::SetUp() {
  std::string pattern = "/tmp/zz-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // The home sits beside the session directory, not inside it, so TearDown's scan of dir_ never
  // sees it.
  home_ = dir_ + "-home";
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  std::ofstream(home_ + "/.bash_profile") << kBashProfile;
  const char* path = std::getenv("PATH");
  env_ = {
      "HOME=" + home_,
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      "LC_ALL=C.UTF-8",
      "PATH=" + std::string(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
  };
}

void ZuzaFixture::TearDown() {
  // Every session of the test's own directory, tracked or not (a test that
  // failed half-way may not have learnt the id it created).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // A session socket is named from 32 id characters plus ".sock", which is 37 in all.
    if (name.size() == 37 && name.ends_with(".sock")) ids_.insert(name.substr(0, 32));
  }
  for (const std::string& id : ids_) {
    // Reading the metadata first records the keeper pid in case `kill --force` does not end it.
    if (exists(id + ".meta")) meta(id);
    ProcessOptions kill;
    kill.argv = {std::string(kZuzaPath), "kill", id, "--force", "--dir", dir_};
    kill.stdinMode = InputMode::DevNull;
    kill.timeLimit = std::chrono::seconds(20);
    runProcess(std::move(kill));
  }
  for (pid_t pid : keeperPids_) {
    // The pid > 1 check keeps kill() away from 0, which signals the whole process group, and from
    // init.
    if (pid > 1 && isKeeper(pid)) ::kill(pid, SIGKILL);
  }
  // A keeper that was just stopped may still be removing its own files.
  for (int attempt = 0; attempt < 50; ++attempt) {
    fs::remove_all(dir_, ec);
    if (!fs::exists(dir_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove_all(home_, ec);
}

// 8 hex digits of the test process pid plus 24 of a counter give 32: pid 0x1a2b and counter 1 give
// "00001a2b" followed by 23 zeros and a 1.
std::string ZuzaFixture::newId() {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(::getpid()), nextId_++);
  track(buf);
  return buf;
}

// The first entry named `name` is replaced; without one, the entry is appended.
void ZuzaFixture::setEnv(const std::string& name, const std::string& value) {
  for (std::string& e : env_) {
    if (e.starts_with(name + "=")) {
      e = name + "=" + value;
      return;
    }
  }
  env_.push_back(name + "=" + value);
}

ProcessResult ZuzaFixture::run(std::vector<std::string> args, bool withDir, std::string stdinText) {
  std::vector<std::string> argv{std::string(kZuzaPath)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (withDir) {
    argv.push_back("--dir");
    argv.push_back(dir_);
  }
  ProcessOptions options;
  options.argv = std::move(argv);
  options.environment = env_;
  options.stdinMode = InputMode::Text;
  options.stdinText = std::move(stdinText);
  options.timeLimit = std::chrono::seconds(60);
  return runProcess(std::move(options));
}

// setpriv drops to uid/gid 65534 with no groups. HOME and the working directory become "/", so the
// run touches nothing in the fixture's home. The directory argument is optional and may be any
// path.
ProcessResult ZuzaFixture::runAsNobody(std::vector<std::string> args, std::optional<std::string> dirArg) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                std::string(kZuzaPath)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (dirArg) {
    argv.push_back("--dir");
    argv.push_back(*dirArg);
  }
  std::vector<std::string> env = env_;
  for (std::string& e : env) {
    if (e.starts_with("HOME=")) e = "HOME=/";
  }
  ProcessOptions options;
  options.argv = std::move(argv);
  options.workingDirectory = "/";
  options.environment = std::move(env);
  options.stdinMode = InputMode::DevNull;
  options.timeLimit = std::chrono::seconds(60);
  return runProcess(std::move(options));
}

std::unique_ptr<PtyProcess> ZuzaFixture::pty(std::vector<std::string> args, unsigned short cols,
                                             unsigned short rows) {
  std::vector<std::string> argv{std::string(kZuzaPath)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--dir");
  argv.push_back(dir_);
  auto p = std::make_unique<PtyProcess>(PtyOptions{argv, env_, cols, rows});
  EXPECT_TRUE(p->started());
  return p;
}

// The metadata is read after the prompt so that the keeper pid is known for TearDown.
std::unique_ptr<PtyProcess> ZuzaFixture::ensureAttached(const std::string& id, std::vector<std::string> extra) {
  std::vector<std::string> args{"ensure", id};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = pty(args);
  EXPECT_TRUE(p->waitFor(kPrompt)) << "no prompt; saw: " << p->output();
  meta(id);
  return p;
}

std::map<std::string, std::string> ZuzaFixture::meta(const std::string& id) {
  auto fields = parseMetaLines(slurp(file(id + ".meta")));
  // std::stoi throws when keeper_pid is not a number.
  if (auto it = fields.find("keeper_pid"); it != fields.end()) keeperPids_.insert(std::stoi(it->second));
  return fields;
}

// lstat counts a symlink as present even when its target is missing.
bool ZuzaFixture::exists(std::string_view name) const {
  struct stat st{};
  return ::lstat(file(name).c_str(), &st) == 0;
}

// The check runs before each deadline test, so it runs at least once even with a zero limit.
bool ZuzaFixture::eventually(const std::function<bool()>& check, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvex::e2e
