#!/usr/bin/env bash
# The agent tool server at work, as an MCP client and the host application
# would drive it: orvex-mcp against the stand-in host of tests/peers (node),
# first as a normal session (the developer API found through control.json),
# then as a run the daemon admitted (the runtime socket and capability in
# its environment). Usage: scripts/demo_mcp.sh <path-to-orvex-mcp>
set -euo pipefail
cd "$(dirname "$0")/.."
mcp="$1"
demo="$(mktemp -d /tmp/mcpdemoXXXXXX)"
hosts=()
cleanup() {
  for pid in "${hosts[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$demo"
}
trap cleanup EXIT

start_host() {  # start_host <dir> [args...]: the stand-in host, ready when it says so
  local dir="$1"; shift
  mkfifo "$demo/ready.$$"
  node tests/peers/mcp-host.mjs --dir "$dir" "$@" >"$demo/ready.$$" &
  hosts+=("$!")
  read -r _ <"$demo/ready.$$"
  rm "$demo/ready.$$"
}
show_tools() {  # the tools/list answer on stdin: count and names
  python3 -c 'import json,sys
for line in sys.stdin:
    r = json.loads(line).get("result", {})
    if "protocolVersion" in r: print("  initialize: protocol %s, server %s %s" % (r["protocolVersion"], r["serverInfo"]["name"], r["serverInfo"]["version"]))
    elif "tools" in r: print("  %d tools: %s" % (len(r["tools"]), " ".join(t["name"] for t in r["tools"])))
    elif "content" in r: print("  tool result (isError %s): %s" % (str(r["isError"]).lower(), r["content"][0]["text"].replace(chr(10), " ")))
    else: print("  " + line.strip())'
}

echo "$ $mcp --version"
"$mcp" --version

state="$demo/state"
start_host "$state"
echo "$ ORVEX_STATE_DIR=$state $mcp --ping    # the host's developer API, found through control.json"
ORVEX_STATE_DIR="$state" "$mcp" --ping

shell_id=0123456789abcdef0123456789abcdef
echo "$ (initialize; tools/list; tools/call orvex_session_stop; tools/call orvex_task_submit) | ORVEX_STATE_DIR=... ORVEX_SHELL_ID=$shell_id $mcp serve"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"orvex_session_stop","arguments":{"host_id":"h1","session_id":"'"$shell_id"'","force":true}}}' \
  '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"orvex_task_submit","arguments":{"workspace_id":"w1","title":"demo","request":"say hello","environment_kind":"shared_project","idempotency_key":"demo-1"}}}' \
  | ORVEX_STATE_DIR="$state" ORVEX_SHELL_ID="$shell_id" "$mcp" serve | show_tools
echo "  what the host received (one connection per call, one capability each):"
sed 's/"token":"[0-9a-f]*"/"token":"…"/; s/^/    /' "$state/calls.jsonl"

runtime="$demo/run"
capability="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_host "$runtime" --runtime-token "$capability"
echo "$ (tools/list; tools/call workflow_catalog; tools/call orvex_hosts_list) | ORVEX_AGENT_RUNTIME_SOCKET_PATH=... ORVEX_AGENT_RUNTIME_CAPABILITY=... $mcp serve    # an admitted run"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"workflow_catalog","arguments":{}}}' \
  '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"orvex_hosts_list","arguments":{}}}' \
  | ORVEX_AGENT_RUNTIME_SOCKET_PATH="$runtime/runtime.sock" ORVEX_AGENT_RUNTIME_CAPABILITY="$capability" "$mcp" serve | show_tools
echo "  what the runtime socket received (one kept connection):"
sed 's/"token":"[0-9a-f]*"/"token":"…"/; s/^/    /' "$runtime/calls.jsonl"
