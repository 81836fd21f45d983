#!/usr/bin/env bash
# churnscope as a host runs it: a repository whose history shows friction
# (one component touched on four days, one commit reverting the one before),
# a one-off snapshot, then a serving session in which the second look at the
# unchanged repository is served from the history cache.
# Usage: scripts/demo_churnscope.sh [path-to-churnscope]
set -euo pipefail
bin="${1:-build/default/plugins/churn/churnscope}"
repo="$(mktemp -d)/app"
trap 'rm -rf "$(dirname "$repo")"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git init -q -b main "$repo"
commit() {  # commit <day> <content>: src/feature/a.txt at a fixed time
  local at="@$((1700000000 + $1 * 86400)) +0000"
  printf '%s\n' "$2" >"$repo/src/feature/a.txt"
  git -C "$repo" add -A
  GIT_AUTHOR_DATE="$at" GIT_COMMITTER_DATE="$at" git -C "$repo" -c user.name=demo -c user.email=demo@example.com commit -qm "day $1"
}
mkdir -p "$repo/src/feature"
commit 0 zero
commit 1 one
GIT_AUTHOR_DATE="@1700172800 +0000" GIT_COMMITTER_DATE="@1700172800 +0000" \
  git -C "$repo" -c user.name=demo -c user.email=demo@example.com revert --no-edit HEAD >/dev/null
commit 5 five

echo "$ $bin --self-test"
"$bin" --self-test

echo "$ $bin --snapshot \$repo    # the panel tree, once (cut to 300 characters)"
"$bin" --snapshot "$repo" | cut -c1-300

echo "$ (activate; two snapshots; shutdown) | $bin    # the second look reuses the history"
snapshot='{"jsonrpc":"2.0","id":%s,"method":"plugin/panelSnapshot","params":{"panel":"churnscope","workspace":{"directory":"%s"}}}\n'
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"plugin/activate"}'
  printf "$snapshot" 2 "$repo"
  printf "$snapshot" 3 "$repo"
  printf '%s\n' '{"jsonrpc":"2.0","id":4,"method":"plugin/shutdown"}'
} | "$bin" | grep -o '"id":[0-9]*\|"title":"[^"]*hotspot[^"]*"\|"value":"Re[a-z]* [^"]*"\|"activated":true\|"shutdown":true'
