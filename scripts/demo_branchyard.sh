#!/usr/bin/env bash
# branchyard as a host runs it: a repository with a feature worktree one
# commit ahead and a stale registration, a one-off snapshot, then a serving
# session in which the merge of the feature is asked for, shown for
# confirmation, confirmed, and a press on a row asks the host to open it.
# Usage: scripts/demo_branchyard.sh [path-to-branchyard]
set -euo pipefail
bin="$(realpath "${1:-build/default/plugins/worktrees/branchyard}")"
base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
export HOME="$base/home"
mkdir -p "$HOME"
git config --global user.name Demo
git config --global user.email demo@example.com
repo="$base/app"
git init -q -b main "$repo"
git -C "$repo" commit -q --allow-empty -m init
git -C "$repo" worktree add -q -b feature "$base/app.feature"
git -C "$base/app.feature" commit -q --allow-empty -m "feature work"
git -C "$repo" worktree add -q -b stale "$base/app.stale"
rm -rf "$base/app.stale"
id=$(python3 -c 'import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) % 2**64
print("%016x" % h)' "$base/app.feature")

echo "$ $bin --self-test"
"$bin" --self-test

echo "$ $bin --snapshot \$repo    # the panel tree, once"
"$bin" --snapshot "$repo" | cut -c1-300

snapshot='{"jsonrpc":"2.0","id":%s,"method":"plugin/panelSnapshot","params":{"instanceId":"demo","workspace":{"directory":"'"$repo"'"}}}\n'
event='{"jsonrpc":"2.0","id":%s,"method":"plugin/panelEvent","params":{"instanceId":"demo","id":"%s"}}\n'
echo "$ (snapshot; merge feature; snapshot; confirm; snapshot; open; the host's answer) | $bin"
{
  printf "$snapshot" 1
  printf "$event" 2 "merge-$id"
  printf "$snapshot" 3
  printf "$event" 4 confirm
  printf "$snapshot" 5
  printf "$event" 6 "open-$id"
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"workspaceId":"w-1"}}' '{"jsonrpc":"2.0","id":7,"method":"plugin/shutdown"}'
} | "$bin" | python3 -c '
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    content = message.get("result", {}).get("content")
    if content is None:
        print(line.rstrip()[:200])
        continue
    shown = [c for c in content["children"] if c["type"] in ("state", "section")]
    rows = [i["title"] + " [" + i["metadata"] + "]" for c in content["children"] if c["type"] == "list" for i in c["items"]]
    print("id %s: %s rows: %s" % (message["id"], "; ".join(c["title"] for c in shown) or "-", ", ".join(rows)))
'
echo "$ git -C \$repo log --format=%s main"
git -C "$repo" log --format=%s main
