/*
 * Handles one hook event of either agent. Each handler first needs a session id; question-tool
 * events and Claude notifications only set the tab status, while other events read the transcript
 * into an ExtractedSession, pass it to recordSession for the git baseline or diff, the stored
 * summary record and the tab summary, and finish with sendTurnStatus. Every outside effect goes
 * through HookEnvironment, which processHookEnvironment fills with the real store, clock,
 * environment variable and terminal calls.
 */
#include "agent-hook/hook_events.h"

#include <cstdlib>
#include <ctime>

#include "agent-hook/extraction.h"
#include "agent-hook/json_members.h"
#include "agent-hook/session_diff.h"
#include "agent-hook/summary_store.h"
#include "agent-hook/terminal_control.h"
#include "agent-hook/text_limits.h"
#include "agent-hook/unicode_text.h"

namespace orvex::hook {
namespace {

constexpr std::size_t kParentKeyLimit = 420;
constexpr std::size_t kActivityLimit = 240;

constexpr std::string_view kClaude = "claude";
constexpr std::string_view kCodex = "codex";
constexpr std::string_view kClaudeQuestionTool = "AskUserQuestion";
constexpr std::string_view kCodexQuestionTool = "request_user_input";

constexpr std::string_view kWorkingOnRequest = "Working on request";
constexpr std::string_view kTurnComplete = "Turn complete";
constexpr std::string_view kWaitingForApproval = "Waiting for approval";
constexpr std::string_view kWaitingForInput = "Waiting for your input";
constexpr std::string_view kContinuing = "Continuing with your answer";

std::string orText(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? *text : std::string(fallback);
}

// The git baseline, diff, summary and tab summary steps shared by both
// agents; the tab status follows in the caller.
void recordSession(std::string_view agentId, const std::string& sessionId, std::string_view eventName,
                   const ExtractedSession& session, const std::optional<std::string>& cwd,
                   const std::optional<std::string>& transcriptPath, bool summaryFallsBackToResult,
                   const HookEnvironment& env) {
  const std::optional<std::string> store = env.storeDirectory();
  const std::string agent(agentId);
  // A session id names files only once it passes the identity rule, so no
  // id can lead outside the store.
  if (store && isValidIdentity(sessionId) && (eventName == "user-prompt" || eventName == "stop")) {
    // When no scratch folder can be made, the git steps are skipped, but the summary is still
    // built and stored.
    std::optional<ScratchFolder> scratch = ScratchFolder::create();
    if (scratch) {
      const GitContext git{&*scratch, env.gitTimeLimitMs};
      if (eventName == "user-prompt") {
        // The baseline needs a working directory; the git results are ignored either way.
        if (cwd) (void)captureBaseline(agent, sessionId, *cwd, *store, git);
      } else {
        (void)captureSessionDiff(agent, sessionId, transcriptPath, *store, git);
      }
    }
  }

  SessionSummaryArtifact draft;
  draft.agentId = agent;
  draft.sessionId = sessionId;
  draft.capturedAt = env.nowSeconds();
  // A summary counts as coming from the final response only when a result was extracted.
  draft.source = session.result ? SummarySource::FinalResponse : SummarySource::Deterministic;
  draft.cwd = cwd;
  draft.transcriptPath = transcriptPath;
  draft.headline = session.headline;
  draft.request = session.request;
  draft.result = session.result;
  draft.validation = session.validation;
  draft.filesTouched = session.files;
  draft.parentSessionKey = compactText(env.parentSessionKey(), kParentKeyLimit);
  // A parent session key, when set, marks this session as a fork.
  if (draft.parentSessionKey) draft.relationship = SessionRelationship::Fork;

  // With no store directory nothing is saved and no tab summary is sent; the caller still sends
  // the turn status.
  if (!store) return;
  auto made = makeSessionSummary(std::move(draft));
  if (!made) return;
  auto fitted = fitSessionSummary(std::move(*made));
  if (!fitted) return;
  // Each stage can reject the record, and any rejection also skips the tab summary.
  if (!storeSessionSummary(*fitted, *store)) return;
  std::optional<std::string> summary = session.headline ? session.headline : session.request;
  // Headline first, then request; only the Codex handler lets the result stand in when both are
  // missing.
  if (!summary && summaryFallsBackToResult) summary = session.result;
  env.tabSummary(summary, sessionId);
}

// Only user-prompt and stop set a status here; the activity is the request or the result cut to
// kActivityLimit, else fixed text.
void sendTurnStatus(std::string_view eventName, const ExtractedSession& session, const std::string& sessionId,
                    const HookEnvironment& env) {
  if (eventName == "user-prompt") {
    env.tabStatus("streaming", orText(compactText(session.request, kActivityLimit), kWorkingOnRequest), sessionId,
                  "working");
  } else if (eventName == "stop") {
    env.tabStatus("idle", orText(compactText(session.result, kActivityLimit), kTurnComplete), sessionId, "finished");
  }
}

}  // namespace

HookEnvironment processHookEnvironment() {
  HookEnvironment env;
  env.storeDirectory = summariesDirectory;
  env.parentSessionKey = []() -> std::optional<std::string> {
    // An unset variable gives nullopt, so the summary has no parent key.
    const char* key = std::getenv("ORVEX_PARENT_SESSION_KEY");
    return key == nullptr ? std::nullopt : std::optional<std::string>(key);
  };
  env.nowSeconds = [] { return static_cast<std::int64_t>(::time(nullptr)); };
  env.tabStatus = setTabStatus;
  env.tabSummary = setTabSummary;
  env.gitTimeLimitMs = kGitTimeLimitMs;
  return env;
}

void handleQuestionToolEvent(std::string_view eventName, const json::Value& event, std::string_view sessionId,
                             std::string_view toolName, const HookEnvironment& env) {
  // An event for any other tool is ignored entirely.
  if (textMember(&event, "tool_name") != toolName) return;
  if (eventName == "user-input-start") {
    std::optional<std::string> question;
    if (auto questions = objectArrayMember(objectMember(&event, "tool_input"), "questions");
        questions && !questions->empty()) {
      // Only the first question is shown; with none, the fixed waiting text is used.
      question = textMember(questions->front(), "question");
    }
    env.tabStatus("waiting", orText(compactText(question, kActivityLimit), kWaitingForInput), sessionId,
                  "waiting_user");
  } else if (eventName == "user-input-end") {
    env.tabStatus("streaming", kContinuing, sessionId, "working");
  }
}

void handleClaudeHook(const json::Value& event, std::string_view eventName, const HookEnvironment& env) {
  // The id is only cut to length here; the identity rule is checked in recordSession, before the
  // git steps.
  const std::optional<std::string> sessionId = compactText(textMember(&event, "session_id"), kMaxIdentityCharacters);
  if (!sessionId) return;
  if (eventName == "notification") {
    const std::optional<std::string> message = textMember(&event, "message");
    const std::string lower = lowercased(message.value_or(""));
    const std::optional<std::string> shown = compactText(message, kActivityLimit);
    // A case-insensitive match on "permission" or "approve" marks the tab blocked; any other
    // notification means the agent waits for input.
    if (lower.find("permission") != std::string::npos || lower.find("approve") != std::string::npos) {
      env.tabStatus("blocked", orText(shown, kWaitingForApproval), *sessionId, "waiting_approval");
    } else {
      env.tabStatus("idle", orText(shown, kWaitingForInput), *sessionId, "waiting_user");
    }
    return;
  }
  if (eventName == "user-input-start" || eventName == "user-input-end") {
    handleQuestionToolEvent(eventName, event, *sessionId, kClaudeQuestionTool, env);
    return;
  }
  const std::optional<std::string> transcriptPath =
      compactText(textMember(&event, "transcript_path"), kTranscriptPathLimit);
  // Without a transcript path a Claude event changes nothing further, not even the turn status.
  if (!transcriptPath) return;
  const ExtractedSession session = extractClaudeTranscript(*transcriptPath);
  // The transcript's cwd takes precedence over the event's.
  const std::optional<std::string> cwd = session.cwd ? session.cwd : compactText(textMember(&event, "cwd"), kCwdLimit);
  recordSession(kClaude, *sessionId, eventName, session, cwd, transcriptPath, false, env);
  sendTurnStatus(eventName, session, *sessionId, env);
}

void handleCodexHook(const json::Value& event, std::string_view eventName, const HookEnvironment& env) {
  const std::optional<std::string> sessionId = compactText(textMember(&event, "session_id"), kMaxIdentityCharacters);
  if (!sessionId) return;
  if (eventName == "user-input-start" || eventName == "user-input-end") {
    handleQuestionToolEvent(eventName, event, *sessionId, kCodexQuestionTool, env);
    return;
  }
  const std::optional<std::string> transcriptPath =
      compactText(textMember(&event, "transcript_path"), kTranscriptPathLimit);
  // Codex goes on without a transcript, so the event's own fields below can still fill the
  // session.
  ExtractedSession session = transcriptPath ? extractCodexTranscript(*transcriptPath) : ExtractedSession{};
  const std::optional<std::string> cwd = session.cwd ? session.cwd : compactText(textMember(&event, "cwd"), kCwdLimit);
  // Same rule as a transcript user_message: the prompt is used only when the transcript gave no
  // request and it is not a continuation or feedback.
  if (eventName == "user-prompt" && !session.request) {
    const std::optional<std::string> prompt = textMember(&event, "prompt");
    if (prompt && !isContinuationOrFeedback(*prompt)) {
      if (std::optional<std::string> request = compactText(*prompt, kRequestLimit)) {
        session.headline = compactText(*request, kHeadlineFromRequestLimit);
        session.request = std::move(request);
      }
    }
  }
  if (eventName == "stop") {
    // The stop event's last message replaces the transcript result, and validation is recomputed
    // from it.
    if (std::optional<std::string> last = compactText(textMember(&event, "last_assistant_message"), kResultLimit)) {
      session.validation = validationLines(*last);
      session.result = std::move(last);
    }
  }
  recordSession(kCodex, *sessionId, eventName, session, cwd, transcriptPath, true, env);
  sendTurnStatus(eventName, session, *sessionId, env);
}

}  // namespace orvex::hook
