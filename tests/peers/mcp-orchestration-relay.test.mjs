// The governed tools along their whole road: the public MCP SDK client
// starts the built orvex-mcp as an admitted run's tool server; orvex-mcp
// calls the stand-in host (mcp-host.mjs) on its runtime socket; the host
// translates the arguments and relays each call here, where the run's fence
// and manifest expectation are added and the call goes to a real daemon
// (orvex-divida serve) as runtime.orchestration.call. The run is a remote
// host's run bound and attached through the control API, so no agent
// process is needed for its session to be live.
//
//   ORVEX_MCP_PATH=build/default/mcp/orvex-mcp ORVEX_DIVIDA_PATH=build/default/divida/orvex-divida \
//     node --test tests/peers/mcp-orchestration-relay.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const mcpProgram = process.env.ORVEX_MCP_PATH;
const daemonProgram = process.env.ORVEX_DIVIDA_PATH;
assert.ok(mcpProgram, "ORVEX_MCP_PATH names the built orvex-mcp");
assert.ok(daemonProgram, "ORVEX_DIVIDA_PATH names the built orvex-divida");

const kCapability = "0123456789abcdef".repeat(4);
const kInstallation = "123e4567-e89b-42d3-a456-426614174000";
const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const kHost = id(800);
const kSource = id(801);
const kEpoch = id(802);
const kAgent = id(600);

const root = fs.mkdtempSync(path.join(os.tmpdir(), "mcprelay"));
const children = [];
after(() => {
  for (const c of children) c.kill("SIGTERM");
  fs.rmSync(root, { recursive: true, force: true });
});

// The daemon on its standard streams: one request at a time, answered by id
// (event pushes, which carry no id, are passed over).
function startDaemon(name) {
  const child = spawn(daemonProgram, ["serve", "--installation-id", kInstallation, "--state-dir", path.join(root, name)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  let pending = "";
  let nextId = 1;
  const waiting = new Map();
  child.stdout.on("data", (chunk) => {
    pending += chunk.toString("utf8");
    let lf;
    while ((lf = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, lf);
      pending = pending.slice(lf + 1);
      const message = JSON.parse(line);
      if (message.id !== undefined && waiting.has(message.id)) {
        waiting.get(message.id)(message);
        waiting.delete(message.id);
      }
    }
  });
  const call = (method, params = {}) =>
    new Promise((resolve) => {
      const requestId = nextId++;
      waiting.set(requestId, resolve);
      child.stdin.write(
        JSON.stringify({ jsonrpc: "2.0", id: requestId, method, params: { protocol_major: 1, protocol_minor: 1, ...params } }) + "\n",
      );
    });
  const resultOf = async (method, params) => {
    const answer = await call(method, params);
    assert.ok(answer.result, `${method}: ${JSON.stringify(answer)}`);
    return answer.result;
  };
  return { call, resultOf };
}

// The workflow agents may start and propose: definition 300 of one agent
// step, attached for agent 600 with the api trigger, letting it delegate
// to agent 810 in room 811.
const kAttachment = id(310);
const kDelegate = id(810);
const kDelegateRoom = id(811);
async function attachWorkflow(daemon) {
  await daemon.resultOf("workflow.apply", {
    idempotency_key: "w1",
    record: {
      id: id(300),
      revision: 1,
      name: "build",
      steps: [{ id: "a", kind: "run_agent", depends_on: [], title: "do a", maximum_attempts: 1 }],
      maximum_concurrent_runs: 4,
      timeout_seconds: 60,
      updated_at_ms: 1000,
    },
  });
  await daemon.resultOf("workflow_attachment.apply", {
    idempotency_key: "a1",
    record: {
      id: kAttachment,
      revision: 1,
      agent_definition_id: kAgent,
      agent_definition_revision: 2,
      workflow_definition_id: id(300),
      workflow_definition_revision: 1,
      display_name: "Build",
      intent_description: "builds",
      trigger_kinds: ["manual", "api"],
      invocation_authority: "agent_may_invoke",
      input_schema_json: "{}",
      input_schema_digest: "a".repeat(64),
      maximum_concurrent_invocations: 4,
      timeout_seconds: 60,
      allowed_delegate_agent_ids: [kDelegate],
      allowed_destination_room_ids: [kDelegateRoom],
      enabled: true,
      created_at_ms: 5,
    },
  });
}

// Every tool, the workflow's grant and a grant to delegate.
const kFullAuthority = {
  permissions: {
    workflow_catalog: true,
    workflow_propose: true,
    workflow_start: true,
    delegate_to_agent: true,
    await_delegations: true,
    request_human_input: true,
    publish_artifact: true,
    report_checkpoint: true,
  },
  workflow_grants: [{ attachment_id: kAttachment, attachment_revision: 1, authority: "agent_may_invoke" }],
  delegation_grants: [
    {
      destination_agent_id: kDelegate,
      destination_room_id: kDelegateRoom,
      credential_default: {
        agent_definition_revision: 1,
        credential_profile_id: id(551),
        credential_profile_revision: 1,
        account_alias: "team",
        provider_kind: "anthropic",
      },
    },
  ],
};

// Task `n`'s run on a remote host, with `grants` as its authority, bound
// to this daemon's policy and attached with the manifest the daemon
// serves. Its fence.
async function admitRun(daemon, policyDigest, manifest, n, grants) {
  const session = id(300 + n);
  const processInstance = id(400 + n);
  const authority = {
    agent_definition_id: kAgent,
    agent_definition_revision: 2,
    policy_digest: policyDigest,
    ...grants,
  };
  const submitted = await daemon.resultOf("task.submit", {
    idempotency_key: `k${n}`,
    task: {
      id: id(n),
      origin: "manual",
      environment: { id: "22222222-2222-4222-8222-222222222222", kind: "shared_project", root_path: "/w", generation: 1 },
      title: "t",
      // Each run in a workspace of its own: a workspace holds one run.
      workspace_id: id(1000 + n),
      request: "r",
      computer: { kind: "remote_host", remote_host_id: kHost },
      standing_spec_generation: 1,
      created_at_ms: 1,
      timeout_seconds: 60,
      policy_digest: policyDigest,
      orchestration_authority: authority,
    },
  });
  const runId = submitted.run.id;
  await daemon.resultOf("credential_binding.apply", {
    idempotency_key: `b${n}`,
    record: {
      id: id(900 + n),
      dimensions: {
        credential_profile_id: id(500),
        credential_profile_revision: 1,
        account_alias: "team",
        agent_definition_id: kAgent,
        agent_definition_revision: 2,
        room_id: id(700),
        thread_id: id(701),
        task_id: id(n),
        run_id: runId,
        workspace_id: id(1000 + n),
        execution_host_id: kHost,
        runtime_session_link_id: session,
        provider_kind: "anthropic",
      },
      selection_source: "agent_default",
      budget_decision: { state: "allowed", evidence_kind: "usage_ledger", freshness: "fresh", observed_at_ms: 100, evaluated_at_ms: 200 },
      decision_reason_code: "budget.ok",
      resolved_at_ms: 300,
    },
  });
  const bound = await daemon.resultOf("runtime.remote.bind", {
    binding: {
      coordinator_id: kInstallation,
      execution_source_id: kSource,
      execution_epoch: kEpoch,
      execution_host_id: kHost,
      run_id: runId,
      run_generation: 1,
      runtime_session_id: session,
      process_instance_id: processInstance,
      backend_id: "scripted",
      agent_definition_id: kAgent,
      agent_definition_revision: 2,
      credential_profile_id: id(500),
      credential_profile_revision: 1,
      policy_digest: policyDigest,
      acp_protocol_version: 1,
      terminal_mode: "zuza_owned",
    },
  });
  assert.equal(bound.run.state, "working");
  const fence = {
    run_id: runId,
    run_generation: 1,
    runtime_session_id: session,
    process_instance_id: processInstance,
    execution_source_id: kSource,
    execution_epoch: kEpoch,
    execution_binding_digest: bound.execution_binding_digest,
  };
  await daemon.resultOf("runtime.remote.attach", {
    ...fence,
    backend_session_id: `backend-${n}`,
    capability_snapshot: {
      executable_version: "1.0",
      protocol_version: 1,
      sessions: true,
      supports_resume: false,
      supports_close: true,
      structured_messages: true,
      plans: false,
      tools: true,
      permissions: true,
      usage: false,
      cancellation: true,
      terminal_mode: "zuza_owned",
      credential_scope: "process",
      multiplexing: false,
      orchestration_manifest: { manifest_version: manifest.manifest_version, manifest_digest: manifest.manifest_digest },
    },
  });
  return fence;
}

// What the host expects of each tool, from the manifest the daemon serves.
function expectationOf(manifest, tool) {
  const entry = manifest.tools.find((t) => t.name === tool);
  assert.ok(entry, `the manifest lists ${tool}`);
  return {
    tool_name: tool,
    tool_digest: entry.tool_digest,
    maximum_input_bytes: entry.maximum_input_bytes,
    maximum_output_bytes: entry.maximum_output_bytes,
    // The manifest names capabilities as "artifact_publish"; a call names them "artifact.publish".
    capabilities: entry.required_capabilities.map((c) => c.replace(/_(?=[^_]*$)/, ".")),
    manifest_digest: manifest.manifest_digest,
    manifest_version: manifest.manifest_version,
  };
}

// The relay's far end: what the host application adds to a relayed call.
async function serveRelay(socketPath, daemon, fence, manifest, seen) {
  const server = net.createServer((socket) => {
    let pending = "";
    let chain = Promise.resolve();
    socket.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let lf;
      while ((lf = pending.indexOf("\n")) >= 0) {
        const relayed = JSON.parse(pending.slice(0, lf));
        pending = pending.slice(lf + 1);
        chain = chain.then(async () => {
          const [tool] = Object.keys(relayed.call);
          seen.push(relayed.call);
          const answer = await daemon.call("runtime.orchestration.call", {
            ...relayed,
            fence,
            manifest: expectationOf(manifest, tool),
          });
          const { jsonrpc, id: _, ...outcome } = answer;
          socket.write(JSON.stringify(outcome) + "\n");
        });
      }
    });
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  return server;
}

async function startHost(relayPath) {
  const dir = fs.mkdtempSync(path.join(root, "h"));
  const child = spawn(process.execPath, [path.join(here, "mcp-host.mjs"), "--dir", dir, "--runtime-token", kCapability, "--relay", relayPath], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(child);
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => chunk.toString().includes("ready") && resolve());
    child.on("exit", (code) => reject(new Error(`stand-in host exited ${code}`)));
  });
  return dir;
}

// An agent of the run behind `fence`: the MCP SDK client on the built
// orvex-mcp, whose host relays to `daemon`. `seen` gets each translated
// call the daemon was sent.
async function connectAgent(daemon, manifest, fence, name) {
  const seen = [];
  const relayServer = await serveRelay(path.join(root, `${name}.sock`), daemon, fence, manifest, seen);
  const hostDir = await startHost(path.join(root, `${name}.sock`));
  const transport = new StdioClientTransport({
    command: mcpProgram,
    args: ["serve"],
    env: {
      PATH: process.env.PATH,
      HOME: path.join(root, "home"),
      ORVEX_AGENT_RUNTIME_SOCKET_PATH: path.join(hostDir, "runtime.sock"),
      ORVEX_AGENT_RUNTIME_CAPABILITY: kCapability,
    },
    stderr: "pipe",
  });
  const client = new Client({ name: "orvex-relay-test", version: "1.0.0" });
  await client.connect(transport);
  const close = async () => {
    await client.close();
    relayServer.close();
  };
  return { client, seen, close };
}

test("checkpoints, artifacts and the catalog travel from the MCP client to the daemon and back", async () => {
  const daemon = startDaemon("state");
  const capabilities = await daemon.resultOf("runtime.capabilities");
  const manifest = await daemon.resultOf("runtime.orchestration.manifest");
  const fence = await admitRun(daemon, capabilities.policy_digest, manifest, 1, {
    permissions: { workflow_catalog: true, publish_artifact: true, report_checkpoint: true },
  });
  const { client, seen, close } = await connectAgent(daemon, manifest, fence, "relay");
  try {
    const checkpoint = { summary: "step 1 done", next_action: "run the tests", idempotency_key: "c1" };
    const first = await client.callTool({ name: "report_checkpoint", arguments: checkpoint });
    assert.equal(first.isError, false, JSON.stringify(first));
    const answered = first.structuredContent;
    assert.equal(answered.tool, "report_checkpoint");
    assert.equal(answered.replayed, false);
    assert.equal(answered.artifact.kind, "summary");
    assert.equal(answered.artifact.title, "Agent checkpoint");
    assert.equal(answered.artifact.summary, "step 1 done\nNext: run the tests");
    assert.equal(answered.artifact.run_id, fence.run_id);

    const again = await client.callTool({ name: "report_checkpoint", arguments: checkpoint });
    assert.equal(again.isError, false);
    assert.equal(again.structuredContent.replayed, true);
    assert.deepEqual(again.structuredContent.artifact, answered.artifact);

    const published = await client.callTool({
      name: "publish_artifact",
      arguments: {
        reference: { kind: "link", target_path: "https://ci.example/runs/1" },
        metadata: { title: "CI run" },
        idempotency_key: "a1",
      },
    });
    assert.equal(published.isError, false, JSON.stringify(published));
    assert.equal(published.structuredContent.tool, "publish_artifact");
    assert.equal(published.structuredContent.artifact.kind, "link");
    assert.equal(published.structuredContent.artifact.target_path, "https://ci.example/runs/1");

    const catalog = await client.callTool({ name: "workflow_catalog", arguments: {} });
    assert.equal(catalog.isError, false, JSON.stringify(catalog));
    assert.deepEqual(catalog.structuredContent, { tool: "workflow_catalog", entries: [] });

    // The same key for another request: the daemon's conflict reaches the
    // agent as a failed tool call.
    const conflict = await client.callTool({
      name: "report_checkpoint",
      arguments: { ...checkpoint, summary: "something else" },
    });
    assert.equal(conflict.isError, true);
    assert.match(conflict.content[0].text, /idempotency_conflict/);

    // A tool the run's authority does not grant: denied, by name.
    const denied = await client.callTool({
      name: "workflow_start",
      arguments: { attachment_id: id(310), attachment_revision: 1, inputs: {}, idempotency_key: "s1" },
    });
    assert.equal(denied.isError, true);
    assert.match(denied.content[0].text, /orchestration_tool_denied/);

    // The host translated each call once; the daemon saw the translation.
    assert.deepEqual(seen[0], { report_checkpoint: { summary: "step 1 done\nNext: run the tests", idempotency_key: "c1" } });
    assert.deepEqual(seen[2], {
      publish_artifact: { kind: "link", target_path: "https://ci.example/runs/1", title: "CI run", idempotency_key: "a1" },
    });

    const snapshot = await daemon.resultOf("snapshot.get");
    const ids = snapshot.artifacts.map((a) => a.id).sort();
    assert.deepEqual(ids, [answered.artifact.id, published.structuredContent.artifact.id].sort());
  } finally {
    await close();
  }
});

test("workflows, delegations and human input travel from the MCP client to the daemon and back", async () => {
  const daemon = startDaemon("state-all");
  await attachWorkflow(daemon);
  const capabilities = await daemon.resultOf("runtime.capabilities");
  const manifest = await daemon.resultOf("runtime.orchestration.manifest");
  const fence = await admitRun(daemon, capabilities.policy_digest, manifest, 1, kFullAuthority);
  const asker = await admitRun(daemon, capabilities.policy_digest, manifest, 2, kFullAuthority);
  const delegator = await connectAgent(daemon, manifest, fence, "delegator");
  const person = await connectAgent(daemon, manifest, asker, "asker");
  // Calls a tool three times: as asked, again under its key (the same
  // answer, replayed), then changed under that key (a conflict). The first
  // answer.
  const callReplayedAndConflicting = async (client, tool, args, changed) => {
    const first = await client.callTool({ name: tool, arguments: args });
    assert.equal(first.isError, false, `${tool}: ${JSON.stringify(first)}`);
    assert.equal(first.structuredContent.tool, tool);
    assert.equal(first.structuredContent.replayed, false);
    const again = await client.callTool({ name: tool, arguments: args });
    assert.equal(again.isError, false, `${tool} again: ${JSON.stringify(again)}`);
    assert.deepEqual(again.structuredContent, { ...first.structuredContent, replayed: true });
    const conflict = await client.callTool({ name: tool, arguments: { ...args, ...changed } });
    assert.equal(conflict.isError, true, `${tool} changed: ${JSON.stringify(conflict)}`);
    assert.match(conflict.content[0].text, /idempotency_conflict/);
    return first.structuredContent;
  };
  try {
    const invocation = { attachment_id: kAttachment, attachment_revision: 1, inputs: { v: 1 } };
    const proposed = await callReplayedAndConflicting(
      delegator.client,
      "workflow_propose",
      { ...invocation, idempotency_key: "p1" },
      { inputs: { v: 2 } },
    );
    assert.equal(proposed.receipt.parent_run_id, fence.run_id);
    assert.equal(proposed.receipt.attachment_id, kAttachment);

    const started = await callReplayedAndConflicting(
      delegator.client,
      "workflow_start",
      { ...invocation, idempotency_key: "s1" },
      { inputs: { v: 2 } },
    );
    assert.equal(started.run.invoking_run_id, fence.run_id);
    assert.equal(started.run.invoking_actor_id, kAgent);
    assert.equal(started.run.attachment_id, kAttachment);

    const delegated = await callReplayedAndConflicting(
      delegator.client,
      "delegate_to_agent",
      {
        destination: { agent_id: kDelegate, room_id: kDelegateRoom },
        brief: "Run the suite",
        acceptance_criteria: ["every test passes"],
        join_policy: "all",
        idempotency_key: "d1",
      },
      { brief: "Run half the suite" },
    );
    const delegation = delegated.delegation;
    assert.equal(delegation.state, "offered");
    assert.equal(delegation.parent_run_id, fence.run_id);
    assert.equal(delegation.destination_agent_id, kDelegate);
    assert.equal(delegation.source_agent_id, kAgent);
    assert.equal(delegation.context.objective, "Run the suite");

    const awaited = await callReplayedAndConflicting(
      delegator.client,
      "await_delegations",
      { ids: [delegation.id], join_policy: "all", idempotency_key: "j1" },
      { join_policy: "any" },
    );
    assert.equal(awaited.join.outcome, "pending");
    assert.equal(awaited.join.parent_run_id, fence.run_id);
    assert.deepEqual(awaited.join.delegation_ids, [delegation.id]);

    // The run now waits on its delegation: only await may be called again.
    const waiting = await delegator.client.callTool({
      name: "report_checkpoint",
      arguments: { summary: "still here", idempotency_key: "c1" },
    });
    assert.equal(waiting.isError, true);
    assert.match(waiting.content[0].text, /orchestration_binding_denied/);

    const asked = await callReplayedAndConflicting(
      person.client,
      "request_human_input",
      {
        schema: { type: "string", enum: ["merge", "wait"] },
        prompt: "Merge the branch now?",
        options: ["merge", "wait"],
        idempotency_key: "h1",
      },
      { prompt: "Merge the other branch now?" },
    );
    assert.equal(asked.request.state, "pending");
    assert.equal(asked.request.run_id, asker.run_id);
    assert.equal(asked.request.prompt, "Merge the branch now?");
    assert.deepEqual(asked.request.options, ["merge", "wait"]);

    // What the daemon holds is what the tools answered.
    const snapshot = await daemon.resultOf("snapshot.get");
    const runOf = (runId) => snapshot.runs.find((r) => r.id === runId);
    assert.equal(runOf(fence.run_id).state, "waiting_on_delegation");
    assert.equal(runOf(asker.run_id).state, "waiting_for_user");
    const delegations = await daemon.resultOf("delegation.list");
    assert.deepEqual(delegations.delegations.map((d) => d.id), [delegation.id]);
    assert.deepEqual(delegations.joins, [awaited.join]);
  } finally {
    await delegator.close();
    await person.close();
  }
});
