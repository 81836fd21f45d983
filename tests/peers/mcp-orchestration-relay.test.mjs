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
const kSession = id(301);
const kProcess = id(401);
const kAgent = id(600);

const root = fs.mkdtempSync(path.join(os.tmpdir(), "mcprelay"));
const children = [];
after(() => {
  for (const c of children) c.kill("SIGTERM");
  fs.rmSync(root, { recursive: true, force: true });
});

// The daemon on its standard streams: one request at a time, answered by id
// (event pushes, which carry no id, are passed over).
function startDaemon() {
  const child = spawn(daemonProgram, ["serve", "--installation-id", kInstallation, "--state-dir", path.join(root, "state")], {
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

// A remote host's run with an authority for the catalog, artifacts and
// checkpoints, bound to this daemon's policy and attached with the manifest
// the daemon serves. Its fence.
async function admitRun(daemon, policyDigest, manifest) {
  const authority = {
    agent_definition_id: kAgent,
    agent_definition_revision: 2,
    policy_digest: policyDigest,
    permissions: { workflow_catalog: true, publish_artifact: true, report_checkpoint: true },
  };
  const submitted = await daemon.resultOf("task.submit", {
    idempotency_key: "k1",
    task: {
      id: id(1),
      origin: "manual",
      environment: { id: "22222222-2222-4222-8222-222222222222", kind: "shared_project", root_path: "/w", generation: 1 },
      title: "t",
      workspace_id: id(1001),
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
    idempotency_key: "b1",
    record: {
      id: id(901),
      dimensions: {
        credential_profile_id: id(500),
        credential_profile_revision: 1,
        account_alias: "team",
        agent_definition_id: kAgent,
        agent_definition_revision: 2,
        room_id: id(700),
        thread_id: id(701),
        task_id: id(1),
        run_id: runId,
        workspace_id: id(1001),
        execution_host_id: kHost,
        runtime_session_link_id: kSession,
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
      runtime_session_id: kSession,
      process_instance_id: kProcess,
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
    runtime_session_id: kSession,
    process_instance_id: kProcess,
    execution_source_id: kSource,
    execution_epoch: kEpoch,
    execution_binding_digest: bound.execution_binding_digest,
  };
  const { execution_source_id, execution_epoch, execution_binding_digest, ...identity } = fence;
  await daemon.resultOf("runtime.remote.attach", {
    ...identity,
    execution_source_id,
    execution_epoch,
    execution_binding_digest,
    backend_session_id: "backend-1",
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

test("checkpoints, artifacts and the catalog travel from the MCP client to the daemon and back", async () => {
  const daemon = startDaemon();
  const capabilities = await daemon.resultOf("runtime.capabilities");
  const manifest = await daemon.resultOf("runtime.orchestration.manifest");
  const fence = await admitRun(daemon, capabilities.policy_digest, manifest);
  const seen = [];
  const relayPath = path.join(root, "relay.sock");
  const relayServer = await serveRelay(relayPath, daemon, fence, manifest, seen);
  const hostDir = await startHost(relayPath);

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

    // The host translated each call once; the daemon saw the translation.
    assert.deepEqual(seen[0], { report_checkpoint: { summary: "step 1 done\nNext: run the tests", idempotency_key: "c1" } });
    assert.deepEqual(seen[2], {
      publish_artifact: { kind: "link", target_path: "https://ci.example/runs/1", title: "CI run", idempotency_key: "a1" },
    });

    const snapshot = await daemon.resultOf("snapshot.get");
    const ids = snapshot.artifacts.map((a) => a.id).sort();
    assert.deepEqual(ids, [answered.artifact.id, published.structuredContent.artifact.id].sort());
  } finally {
    await client.close();
    relayServer.close();
  }
});
