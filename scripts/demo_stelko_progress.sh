#!/usr/bin/env bash
# stelko-progress as a host runs it, after its built-in self-test: a
# workspace "fx" with one pipeline whose only gate is still open (the strict
# status tool is named but absent, so the pipeline is read from its ledger
# alone), a one-off snapshot of the folder, then a serving session in which
# a panel snapshot waits for the host's workspace list and answers with the
# listed workspace's pipelines.
# Usage: scripts/demo_stelko_progress.sh [path-to-stelko-progress]
set -euo pipefail
bin="${1:-build/default/plugins/progress/stelko-progress}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/fx/.stelko/p"
printf '# Gates: p\n\n- [ ] G1: in progress\n  EVIDENCE: pending' >"$root/fx/.stelko/p/GATES.md"
export STELKO_GATE_CHECK=/missing TZ=UTC

echo "$ $bin --self-test"
"$bin" --self-test

echo "$ $bin --snapshot \$root/fx    # the panel tree, once (its titles)"
"$bin" --snapshot "$root/fx" | grep -o '"title":"[^"]*"\|"value":"Fallback[^"]*"\|"subtitle":"Complete[^"]*"'

echo "$ (a panel snapshot; the host's workspace list; shutdown) | $bin    # the answer waits for the list"
{
  printf '%s\n' '{"jsonrpc":"2.0","id":"s1","method":"plugin/panelSnapshot","params":{"panel":"progress"}}'
  printf '{"id":1,"result":{"workspaces":[{"name":"fx","target":"local","running":true,"visible":true,"directory":"%s"}]}}\n' "$root/fx"
  printf '%s\n' '{"jsonrpc":"2.0","id":"q","method":"plugin/shutdown"}'
} | "$bin" | grep -o '^{"id":[^,]*,"jsonrpc":"2.0","[a-z]*"\|"title":"Needs attention"\|"title":"Incomplete coverage"\|"stopped":true'
