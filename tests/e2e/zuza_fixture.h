// Fixture for end-to-end tests of orvex-zuza: a fresh, short, private session
// directory per test (never a shared one), a home folder whose login profile
// gives bash a plain "$ " prompt without bracketed paste, and helpers that run
// the built program as a plain child or on a pseudo-terminal the test owns.
//
// Every session a test creates is ended in TearDown: `kill --force` through
// the program, then SIGKILL for any keeper still alive, found by the exact
// pid recorded from its metadata (never by name).
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/support/process.h"
#include "tests/e2e/zuza_pty.h"
#include "tests/support/build_paths.h"

namespace orvex::e2e {

inline const std::string kZuzaPath = orvex::e2e::builtPath("zuza/orvex-zuza");
inline constexpr std::string_view kPrompt = "$ ";
// The unprivileged identity the permission cases run as.
inline constexpr uid_t kNobodyUid = 65534;

// `key=value` lines of a metadata file.
std::map<std::string, std::string> parseMetaLines(std::string_view text);

class ZuzaFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dir() const { return dir_; }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A distinct session id for this test: 32 lowercase hex characters.
  std::string newId();
  // Remembers an id to end in TearDown (ids from `newId` are remembered).
  void track(const std::string& id) { ids_.insert(id); }

  std::vector<std::string> environment() const { return env_; }
  void setEnv(const std::string& name, const std::string& value);

  // orvex-zuza with `args`, --dir added unless `withDir` is false.
  ProcessResult run(std::vector<std::string> args, bool withDir = true, std::string stdinText = "");
  // The same, as uid/gid 65534 without supplementary groups.
  ProcessResult runAsNobody(std::vector<std::string> args, std::optional<std::string> dirArg);
  std::unique_ptr<PtyProcess> pty(std::vector<std::string> args, unsigned short cols = 100,
                                  unsigned short rows = 30);

  // Starts `ensure` on a terminal and waits for the first prompt.
  std::unique_ptr<PtyProcess> ensureAttached(const std::string& id, std::vector<std::string> extra = {});

  // The session's metadata (empty when the file is absent); remembers the
  // keeper's pid for clean-up.
  std::map<std::string, std::string> meta(const std::string& id);
  bool exists(std::string_view name) const;

  // Waits until `check` holds, polling; false at the deadline.
  static bool eventually(const std::function<bool()>& check, int limitMs = 20'000);

 private:
  std::string dir_;
  std::string home_;
  std::vector<std::string> env_;
  std::set<std::string> ids_;
  std::set<pid_t> keeperPids_;
  int nextId_ = 1;
};

}  // namespace orvex::e2e
