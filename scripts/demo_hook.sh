#!/usr/bin/env bash
# Runs orvex-agent-hook as a coding agent's hook configuration would, on a
# scratch git repository: a Codex prompt takes the session's baseline, the
# agent edits a file, the stop event writes the diff and the summary (and
# answers "{}"); a Claude stop event with a small transcript stores its
# summary. Prints the history store's files: scripts/demo_hook.sh <hook>
set -euo pipefail
hook="$(realpath "$1")"
demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
export ORVEX_HOME="$demo/orvex"
store="$ORVEX_HOME/app-support/history/summaries/v1"
git -C "$demo" init -q -b main r
echo a > "$demo/r/f"

echo "$ echo '{\"session_id\":\"s1\",\"cwd\":\"…/r\",\"prompt\":\"edit f\"}' | orvex-agent-hook codex user-prompt"
echo '{"session_id":"s1","cwd":"'"$demo"'/r","prompt":"edit f"}' | "$hook" codex user-prompt
echo b > "$demo/r/f"
echo "$ echo '{\"session_id\":\"s1\",\"cwd\":\"…/r\",\"last_assistant_message\":\"Changed f; tests passed.\"}' | orvex-agent-hook codex stop"
echo '{"session_id":"s1","cwd":"'"$demo"'/r","last_assistant_message":"Changed f; tests passed."}' | "$hook" codex stop
echo "$ cat codex/s1.baseline.json; cat codex/s1.diff; git status --porcelain    # the user's index is untouched"
cat "$store/codex/s1.baseline.json"; echo
cat "$store/codex/s1.diff"; echo
git -C "$demo/r" status --porcelain

printf '%s\n' '{"type":"user","cwd":"/w","message":{"content":"Fix the build"}}' \
  '{"type":"assistant","message":{"content":[{"type":"text","text":"Build passed"}]}}' > "$demo/t.jsonl"
echo "$ echo '{\"session_id\":\"s-1\",\"transcript_path\":\"…/t.jsonl\"}' | orvex-agent-hook claude stop; cat claude/s-1.json"
echo '{"session_id":"s-1","transcript_path":"'"$demo"'/t.jsonl"}' | "$hook" claude stop
cat "$store/claude/s-1.json"; echo
ls -l "$store/codex" "$store/claude" | sed "s|$demo|…|"
