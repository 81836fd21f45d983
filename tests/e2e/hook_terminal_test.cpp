// Terminal messages through the built hook, read on the master side of a
// pseudo-terminal the test owns: a bash on the terminal's slave side runs
// the hook as its child, as an agent in the host's terminal would.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "tests/e2e/hook_fixture.h"
#include "tests/e2e/zuza_pty.h"

namespace orvex::e2e {
namespace {

constexpr std::string_view kEsc = "\x1b";
const std::string kEnd = "-- hook done --";

class HookTerminal : public HookFixture {
 protected:
  // Runs the hook with `args` and `event` under bash on a new terminal and
  // returns everything the terminal received.
  std::string onTerminal(const std::vector<std::string>& args, const std::string& event,
                         const std::map<std::string, std::string>& extra) {
    const std::string input = path("event.json");
    writeFile(input, event);
    std::string command = "'" + std::string(kHookPath) + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    // The trailing echo keeps bash from replacing itself by the hook, so
    // the hook's parent is the shell that holds the terminal.
    command += " < '" + input + "'; echo '" + kEnd + "'";
    PtyProcess pty(PtyOptions{{"/bin/bash", "--noprofile", "--norc", "-c", command}, environment(extra)});
    EXPECT_TRUE(pty.waitFor(kEnd));
    const std::optional<PtyExit> exit = pty.waitExit();
    EXPECT_TRUE(exit && exit->exited(0));
    return pty.output();
  }

  // Every control message in `output`, with "updated=<seconds>" checked to
  // lie in [from, to] and replaced by "updated=<now>".
  std::vector<std::string> messages(const std::string& output, std::time_t from, std::time_t to) {
    std::vector<std::string> out;
    static const std::regex message("\x1b\\]7727;[^\x1b]*\x1b\\\\");
    static const std::regex updated("updated=(\\d+);");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), message); it != std::sregex_iterator(); ++it) {
      std::string m = it->str();
      std::smatch u;
      if (std::regex_search(m, u, updated)) {
        const long seconds = std::stol(u[1]);
        EXPECT_GE(seconds, from);
        EXPECT_LE(seconds, to);
        m = std::regex_replace(m, updated, "updated=<now>;");
      }
      out.push_back(m);
    }
    return out;
  }

  std::string status(std::string_view fields) {
    return std::string(kEsc) + "]7727;action=set-tab-status;" + std::string(fields) + ";confidence=green" +
           std::string(kEsc) + "\\";
  }
};

TEST_F(HookTerminal, StopSendsSummaryThenStatus) {
  const std::string transcript = path("t.jsonl");
  writeFile(transcript, R"({"type":"ai-title","aiTitle":"Fix build"})"
                        "\n"
                        R"({"type":"assistant","message":{"content":"All green; 100% done"}})"
                        "\n");
  const std::time_t from = std::time(nullptr);
  const std::string out = onTerminal({"claude", "stop"},
                                     R"({"session_id":"s-1","transcript_path":")" + transcript + R"("})",
                                     {{"DOZOZAV_SURFACE_ID", ""}});
  const std::time_t to = std::time(nullptr);
  EXPECT_EQ(messages(out, from, to),
            (std::vector<std::string>{
                std::string(kEsc) + "]7727;action=set-tab-summary;value=Fix build;session_id=s-1" + std::string(kEsc) + "\\",
                status("status=idle;activity=All green%3B 100%25 done;updated=<now>;session_id=s-1;run_state=finished"),
            }));
}

TEST_F(HookTerminal, StatusOnlyEventsAndTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string event;
    std::string fields;
  };
  const Case cases[] = {
      {{"claude", "notification"}, R"({"session_id":"s-1","message":"Claude needs your PERMISSION to use Bash"})",
       "status=blocked;activity=Claude needs your PERMISSION to use Bash;updated=<now>;session_id=s-1;run_state=waiting_approval"},
      {{"claude", "notification"}, R"({"session_id":"s-1"})",
       "status=idle;activity=Waiting for your input;updated=<now>;session_id=s-1;run_state=waiting_user"},
      {{"claude", "user-input-start"},
       R"({"session_id":"s-1","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which\nbranch?"}]}})",
       "status=waiting;activity=Which branch?;updated=<now>;session_id=s-1;run_state=waiting_user"},
      {{"codex", "user-input-end"}, R"({"session_id":"x-1","tool_name":"request_user_input"})",
       "status=streaming;activity=Continuing with your answer;updated=<now>;session_id=x-1;run_state=working"},
      {{"codex", "user-prompt"}, R"({"session_id":"x-1","prompt":"Ship it"})",
       "status=streaming;activity=Ship it;updated=<now>;session_id=x-1;run_state=working"},
  };
  for (const Case& c : cases) {
    const std::time_t from = std::time(nullptr);
    const std::string out = onTerminal(c.args, c.event, {{"TERM_PROGRAM", "dozozav"}});
    const std::vector<std::string> got = messages(out, from, std::time(nullptr));
    ASSERT_FALSE(got.empty()) << c.event;
    EXPECT_EQ(got.back(), status(c.fields)) << c.event;
  }
}

TEST_F(HookTerminal, HostileTextsStayInsideTheirField) {
  // ESC \ (the message's end), a title sequence with BEL, C1 CSI, DEL, and
  // the three escaped characters, in the message and in the session id.
  const std::string event =
      R"({"session_id":"s;x=1\u001b\\","message":"\u001b\\\u001b]0;owned\u0007 50%; a\\b \u009b2J\u007f end"})";
  const std::string out = onTerminal({"claude", "notification"}, event, {{"DOZOZAV_SURFACE_ID", "tab-1"}});
  EXPECT_EQ(messages(out, 0, std::time(nullptr)),
            (std::vector<std::string>{status("status=idle;activity=%5C]0%3Bowned 50%25%3B a%5Cb 2J end;updated=<now>;"
                                             "session_id=s%3Bx=1%5C;run_state=waiting_user")}));
  std::size_t escapes = 0;
  for (const char c : out) escapes += c == '\x1b';
  EXPECT_EQ(escapes, 2u) << "only the framing ESC bytes may reach the terminal";
  EXPECT_EQ(out.find("\x07"), std::string::npos);
  EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
}

TEST_F(HookTerminal, NothingOutsideTheHostsTerminal) {
  const std::string event = R"({"session_id":"s-1","message":"hello"})";
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{
           {}, {{"TERM_PROGRAM", "Dozozav"}}, {{"TERM_PROGRAM", "xterm"}}}) {
    const std::string out = onTerminal({"claude", "notification"}, event, extra);
    EXPECT_EQ(out.find("7727"), std::string::npos) << out;
  }
}

TEST_F(HookTerminal, NoProcessIsStartedForTerminalMessages) {
  // strace follows the hook and its children: a status event starts none,
  // whether the host's terminal is named or not (no ps, no git).
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{{}, {{"DOZOZAV_SURFACE_ID", "1"}}}) {
    ProcessOptions o;
    o.argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3,execve", "-o", path("trace"),
              std::string(kHookPath), "claude", "notification"};
    std::map<std::string, std::string> vars = extra;
    vars["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    o.environment = environment(vars);
    o.stdinText = R"({"session_id":"s-1","message":"Needs approval"})";
    const ProcessResult r = runProcess(std::move(o));
    ASSERT_TRUE(r.exited(0)) << describe(r);
    // Each trace line is "<pid> <call>(<arguments>" or "<pid> <... <call>
    // resumed>"; only the call names count, since paths in the arguments
    // may hold any word.
    const std::string trace = readFile(path("trace"));
    std::size_t execs = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string pid;
      std::string call;
      fields >> pid >> call;
      const bool resumed = call == "<...";
      if (resumed) fields >> call;
      call = call.substr(0, call.find('('));
      EXPECT_EQ(call, "execve") << "a process was started: " << line;
      execs += call == "execve" && !resumed;
    }
    EXPECT_EQ(execs, 1u) << trace;  // the hook itself
  }
}

}  // namespace
}  // namespace orvex::e2e
