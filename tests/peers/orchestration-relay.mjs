// The road of a governed tool call, for tests and the demo: a real daemon
// (orvex-divida serve) on its standard streams, a remote host's run bound
// and attached through the control API (so no agent process is needed for
// its session to be live), and an agent of that run: the public MCP SDK
// client on the built orvex-mcp, whose stand-in host (mcp-host.mjs)
// translates each call and relays it here, where the run's fence and the
// manifest's expectation are added and the call goes to the daemon as
// runtime.orchestration.call.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { lineSplitter } from "./line-splitter.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const kCapability = "0123456789abcdef".repeat(4);
const kInstallation = "123e4567-e89b-42d3-a456-426614174000";
export const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const kHost = id(800);
const kSource = id(801);
const kEpoch = id(802);
export const kAgent = id(600);

// Every process started here, ended by endRelayWorld; its scratch folder.
const children = [];
let root = null;
let daemonProgram = null;
let mcpProgram = null;

// Names the built programs and makes the scratch folder.
export function beginRelayWorld(programs) {
  daemonProgram = programs.daemon;
  mcpProgram = programs.mcp;
  root = fs.mkdtempSync(path.join(os.tmpdir(), "mcprelay"));
  return root;
}

export function endRelayWorld() {
  for (const c of children) c.kill("SIGTERM");
  if (root !== null) fs.rmSync(root, { recursive: true, force: true });
}

// The daemon on its standard streams, its store in the scratch folder's
// `name`: one request at a time, answered by id (event pushes, which carry
// no id, are passed over). end() closes its input and waits for its exit.
export function startDaemon(name) {
  const stateDir = path.join(root, name);
  const child = spawn(daemonProgram, ["serve", "--installation-id", kInstallation, "--state-dir", stateDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  let nextId = 1;
  const waiting = new Map();
  child.stdout.on(
    "data",
    lineSplitter((line) => {
      const message = JSON.parse(line);
      if (message.id !== undefined && waiting.has(message.id)) {
        waiting.get(message.id)(message);
        waiting.delete(message.id);
      }
    }),
  );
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
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const end = () => {
    child.stdin.end();
    return exited;
  };
  return { call, resultOf, end, stateDir };
}

// The workflow agents may start and propose: definition 300 of one agent
// step, attached for agent 600 with the api trigger, letting it delegate
// to agent 810 in room 811.
export const kAttachment = id(310);
export const kDelegate = id(810);
export const kDelegateRoom = id(811);
export async function attachWorkflow(daemon) {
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
export const kFullAuthority = {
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
export async function admitRun(daemon, policyDigest, manifest, n, grants) {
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
    let chain = Promise.resolve();
    socket.on(
      "data",
      lineSplitter((line) => {
        const relayed = JSON.parse(line);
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
      }),
    );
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
export async function connectAgent(daemon, manifest, fence, name) {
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
