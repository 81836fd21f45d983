#!/usr/bin/env python3
"""Drives orvex-divida through one agent run, as a client would.

Starts the daemon on an existing state directory with the scripted ACP
agent of tests/peers, subscribes to the event stream, submits a task, binds
a credential to its run, starts the agent with a prompt, prints the events
as they are pushed until the run ends, then shows the run's finalized
message and closes the agent session.

usage: demo_agent.py DAEMON STATE_DIR INSTALLATION_ID AGENT WORKSPACE
"""
import json
import subprocess
import sys
import time

daemon, state_dir, installation_id, agent, workspace = sys.argv[1:6]

TASK = "00000000-0000-4000-8000-000000000007"
WORKSPACE_ID = "00000000-0000-4000-8000-000000001007"
BINDING = "00000000-0000-4000-8000-000000000907"
SESSION = "00000000-0000-4000-8000-000000002007"
PROCESS = "00000000-0000-4000-8000-000000003007"
PROMPT = "say:hello from the scripted agent"

proc = subprocess.Popen(
    [daemon, "serve", "--installation-id", installation_id, "--state-dir", state_dir,
     "--acp-executable", agent, "--acp-backend", "demo-acp"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
next_id = 0
notifications = []


def call(method, **params):
    """Sends one request and returns its result, keeping the pushes that come first."""
    global next_id
    next_id += 1
    params = {"protocol_major": 1, "protocol_minor": 1, **params}
    line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
    print(f"> {method}")
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    while True:
        message = json.loads(proc.stdout.readline())
        if message.get("id") == next_id:
            if "error" in message:
                sys.exit(f"{method} failed: {message['error']}")
            return message["result"]
        notifications.append(message)


def show_pushes():
    for message in notifications:
        if message.get("method") == "events/push":
            event = message["params"]["event"]
            print(f"  event {event['sequence']}: {event['kind']}: {event['summary']}")
    notifications.clear()


subscribed = call("events.subscribe", after_cursor=0, include_ephemeral=False)
print(f"  subscription {subscribed['subscription_id']} at cursor {subscribed['current_cursor']}")
submitted = call("task.submit", idempotency_key="demo-agent", task={
    "id": TASK, "origin": "manual",
    "environment": {"id": "22222222-2222-4222-8222-222222222222", "kind": "shared_project",
                    "root_path": workspace, "generation": 1},
    "title": "demo agent run", "workspace_id": WORKSPACE_ID, "request": "say hello",
    "computer": {"kind": "local"}, "standing_spec_generation": 1, "created_at_ms": 1,
    "timeout_seconds": 600})
run_id = submitted["run"]["id"]
print(f"  run {run_id}: {submitted['run']['state']}")
call("credential_binding.apply", idempotency_key="demo-binding", record={
    "id": BINDING,
    "dimensions": {"credential_profile_id": "00000000-0000-4000-8000-000000000500",
                   "credential_profile_revision": 1, "account_alias": "team",
                   "agent_definition_id": "00000000-0000-4000-8000-000000000600",
                   "agent_definition_revision": 1,
                   "room_id": "00000000-0000-4000-8000-000000000700",
                   "thread_id": "00000000-0000-4000-8000-000000000701",
                   "task_id": TASK, "run_id": run_id, "workspace_id": WORKSPACE_ID,
                   "execution_host_id": installation_id, "runtime_session_link_id": SESSION,
                   "provider_kind": "anthropic", "model": "model-a"},
    "selection_source": "agent_default",
    "budget_decision": {"state": "allowed", "evidence_kind": "usage_ledger", "freshness": "fresh",
                        "observed_at_ms": 100, "evaluated_at_ms": 200},
    "decision_reason_code": "budget.ok", "resolved_at_ms": 300})
started = call("runtime.acp.start", run_id=run_id, run_generation=1, runtime_session_id=SESSION,
               process_instance_id=PROCESS, cwd=workspace, initial_prompt=PROMPT,
               acp_protocol_version=1, workspace_access="writable")
print(f"  run {started['run']['state']}, agent session {started['session']['state']}"
      f" (backend {started['session']['backend_id']})")

# The agent's turn is pumped by the daemon's service tick; poll until it ends.
deadline = time.monotonic() + 30
while True:
    run = call("run.get", id=run_id)["run"]
    show_pushes()
    if run["state"] in ("succeeded", "failed", "cancelled", "lost") or time.monotonic() > deadline:
        break
    time.sleep(0.1)
print(f"  run {run['state']}: {run.get('result_summary', '')}")
snapshot = call("snapshot.get", maximum_records=10)
for message in snapshot.get("runtime_messages", []):
    print(f"  agent said: {message['text']!r} (finalized: {message['finalized']})")
closed = call("runtime.acp.close", run_id=run_id, run_generation=1, runtime_session_id=SESSION)
print(f"  agent session {closed['session']['state']}")
proc.stdin.close()
sys.exit(proc.wait())
