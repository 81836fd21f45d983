#!/usr/bin/env bash
# slotkeeper as a host runs it: a build queue written the way the build tools
# write it (one waiting request, one running build whose slot owner is a live
# process, one finished build), a one-off snapshot, then a serving session in
# which a change of the queue reaches the host as a notification and a press
# on a row asks the host to open its worktree.
# Usage: scripts/demo_slotkeeper.sh [path-to-slotkeeper]
set -euo pipefail
bin="${1:-build/default/plugins/buildslots/slotkeeper}"
pool="$(mktemp -d)"
sleep 600 & owner=$!
trap 'kill "$owner" 2>/dev/null || true; rm -rf "$pool"' EXIT
export ORVEX_BUILDPOOL_ROOT="$pool"
now=$(date +%s)

request() {  # request <ticket> <state> <branch> <recipe> [run.meta]
  local dir="$pool/queue-v1/requests/$(printf '%012d' "$1")-demo"
  mkdir -p "$dir"
  printf 'schema=1\nid=demo-%s\nticket=%s\npid=%s\nlstart=demo\nworktree=/work/app\nproject_id=app\nproject_name=App\nbranch=%s\nsha=0123abc\ndirty=0\nrecipe=%s\nrequester_kind=codex\nrequester_id=session-%s\nenqueued=%s\ncommand_digest=never-shown\n' \
    "$1" "$1" "$owner" "$3" "$4" "$1" "$now" >"$dir/request.meta"
  printf 'state=%s\n' "$2" >"$dir/state"
  if [ -n "${5:-}" ]; then printf '%b' "$5" >"$dir/run.meta"; fi
}
request 1 running main check-compile-test "started=$now\nslot=0\n"
request 2 queued feature release-ReleaseFast
request 3 completed main check-compile
mkdir -p "$pool/slots/0"
printf 'pid=%s\nlstart=demo\nrepo=/work/app\nacquired=%s\n' "$owner" "$now" >"$pool/slots/0/owner"

echo "$ $bin --self-test"
"$bin" --self-test

echo "$ ORVEX_BUILDPOOL_ROOT=\$pool $bin --snapshot /work/app    # the panel tree, once"
"$bin" --snapshot /work/app

echo "$ (activate; a change of the queue; press a row; the host's answer) | $bin"
{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"plugin/activate"}'
  sleep 0.3
  echo "value=1" >>"$pool/queue-v1/generation"    # a build tool records a change
  sleep 0.3
  printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"plugin/panelSnapshot","params":{"instanceId":"demo","workspace":{"directory":"/work/app"}}}' \
    '{"jsonrpc":"2.0","id":3,"method":"plugin/panelEvent","params":{"instanceId":"demo","event":"press","id":"open-active-2"}}' \
    '{"jsonrpc":"2.0","id":1,"result":{"workspaceId":"w-1"}}' \
    '{"jsonrpc":"2.0","id":4,"method":"plugin/shutdown"}'
} | "$bin" | cut -c1-200
