// orvex-mcp as the public MCP TypeScript SDK's client sees it: the client
// starts `orvex-mcp serve` over stdio, negotiates, lists the tools and
// calls each family against the stand-in host (mcp-host.mjs). The expected
// catalog, mcp-expected-tools.json, is written from the tool tables, not
// from the program.
//
//   ORVEX_MCP_PATH=build/default/mcp/orvex-mcp node --test tests/peers/mcp-sdk-client.test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.env.ORVEX_MCP_PATH;
assert.ok(program, "ORVEX_MCP_PATH names the built orvex-mcp");
const expectedTools = JSON.parse(fs.readFileSync(path.join(here, "mcp-expected-tools.json"), "utf8")).tools;
const kCapability = "0123456789abcdef".repeat(4);
const kShellId = "0123456789abcdef".repeat(2);
const root = fs.mkdtempSync(path.join(os.tmpdir(), "mcpsdk"));
const hosts = [];

after(() => {
  for (const h of hosts) h.kill("SIGTERM");
  fs.rmSync(root, { recursive: true, force: true });
});

// Starts the stand-in host in a fresh folder and waits for "ready".
async function startHost(args = []) {
  const dir = fs.mkdtempSync(path.join(root, "h"));
  const child = spawn(process.execPath, [path.join(here, "mcp-host.mjs"), "--dir", dir, ...args], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  hosts.push(child);
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => chunk.toString().includes("ready") && resolve());
    child.on("exit", (code) => reject(new Error(`stand-in host exited ${code}`)));
  });
  const requests = () =>
    fs
      .readFileSync(path.join(dir, "calls.jsonl"), "utf8")
      .trim()
      .split("\n")
      .map((l) => JSON.parse(l))
      .filter((r) => r.method !== undefined);
  return { dir, requests };
}

async function connect(env) {
  const transport = new StdioClientTransport({
    command: program,
    args: ["serve"],
    env: { PATH: process.env.PATH, HOME: path.join(root, "home"), ...env },
    stderr: "pipe",
  });
  const client = new Client({ name: "orvex-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The call result as the SDK hands it over, with its text parsed back.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result;
}

test("a normal session negotiates and lists the whole catalog with its exact schemas", async () => {
  const client = await connect({ ORVEX_STATE_DIR: path.join(root, "none") });
  try {
    assert.deepEqual(client.getServerVersion(), { name: "orvex", title: "Orvex", version: "1.0.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Use Orvex tools when work should appear in the Orvex UI/);
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 36);
    assert.deepEqual(tools, expectedTools);
    // ping works on the negotiated session
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

test("each tool family reaches the developer API with its method, capability and renamed arguments", async () => {
  const host = await startHost();
  const client = await connect({ ORVEX_STATE_DIR: host.dir, ORVEX_SHELL_ID: kShellId });
  try {
    const cases = [
      ["orvex_session_stop", { host_id: "H", session_id: "S", force: true }, "sessions.manage", "sessions/stop",
        { hostId: "H", sessionId: "S", force: true }],
      ["orvex_tasks_list", { after_cursor: 42, limit: 10, workspace_id: "W" }, "orchestration.tasks.read",
        "orchestration/tasks/list", { afterCursor: 42, limit: 10, workspaceId: "W" }],
      ["orvex_task_submit", { workspace_id: "W", title: "t", request: "r", environment_kind: "shared_project", idempotency_key: "k" },
        "orchestration.tasks.submit", "orchestration/tasks/submit",
        { workspaceId: "W", title: "t", request: "r", environmentKind: "shared_project", idempotencyKey: "k", zuzaSessionId: kShellId }],
      ["orvex_workflow_run_get", { id: "X" }, "orchestration.workflows.read", "orchestration/workflow-runs/get", { id: "X" }],
      ["workflow_catalog", {}, "orchestration.runtime.call", "orchestration/runtime/call", { call: { workflow_catalog: {} } }],
    ];
    for (const [tool, args, capability, method, params] of cases) {
      const result = await call(client, tool, args);
      assert.equal(result.isError, false, tool);
      assert.deepEqual(result.structuredContent, { method, params }, tool);
      assert.deepEqual(JSON.parse(result.content[0].text), { method, params }, tool);
    }
    const requests = host.requests();
    assert.equal(requests.length, 2 * cases.length);
    cases.forEach(([tool, , capability, method], i) => {
      const [hello, request] = [requests[2 * i], requests[2 * i + 1]];
      assert.equal(hello.connection, i + 1);
      assert.deepEqual([hello.id, hello.method, hello.params.capabilities], [1, "api/hello", [capability]], tool);
      assert.deepEqual([request.id, request.method], [2, method], tool);
    });
  } finally {
    await client.close();
  }
});

test("failures of a call come back as failed tool results, scalar results as successes", async () => {
  const host = await startHost(["--behave", "hosts/list=error", "--behave", "workspaces/list=result-string",
    "--behave", "sessions/list=result-array"]);
  const client = await connect({ ORVEX_STATE_DIR: host.dir });
  try {
    const denied = await call(client, "orvex_hosts_list", {});
    assert.equal(denied.isError, true);
    assert.equal(denied.content[0].text, 'Orvex API error -32010: denied by stand-in ({"why":"test"})');
    assert.equal(denied.structuredContent, undefined);

    const scalar = await call(client, "orvex_workspaces_list", {});
    assert.equal(scalar.isError, false);
    assert.equal(scalar.content[0].text, '"done"');
    assert.equal(scalar.structuredContent, undefined);

    const list = await call(client, "orvex_sessions_list", {});
    assert.equal(list.isError, false);
    assert.deepEqual(JSON.parse(list.content[0].text), [1, 2]);
    assert.equal(list.structuredContent, undefined);

    const untracked = await call(client, "orvex_task_submit", { title: "t" });
    assert.equal(untracked.isError, true);
    assert.equal(untracked.content[0].text,
      "Invalid Orvex response: task tracking requires an agent launched in an Orvex terminal");

    const unknown = await call(client, "orvex_nothing", {});
    assert.equal(unknown.isError, true);
    assert.equal(unknown.content[0].text, "Unknown Orvex tool: orvex_nothing");
  } finally {
    await client.close();
  }
});

test("an admitted run lists exactly the governed tools and carries the capability to the runtime socket", async () => {
  const host = await startHost(["--runtime-token", kCapability]);
  const client = await connect({
    ORVEX_AGENT_RUNTIME_SOCKET_PATH: path.join(host.dir, "runtime.sock"),
    ORVEX_AGENT_RUNTIME_CAPABILITY: kCapability,
  });
  try {
    assert.match(client.getInstructions(), /^Use only the governed Orvex orchestration tools/);
    const { tools } = await client.listTools();
    assert.deepEqual(tools, expectedTools.slice(28));

    const delegation = {
      destination: { agent_id: "11111111-1111-4111-8111-111111111111", room_id: "22222222-2222-4222-8222-222222222222" },
      brief: "review the parser",
      artifacts: [],
      join_policy: "all",
      idempotency_key: "d-1",
    };
    const result = await call(client, "delegate_to_agent", delegation);
    assert.equal(result.isError, false);
    // The relay's translation to the daemon's shape reached the agent.
    const relayed = result.structuredContent.relayed.call.delegate_to_agent;
    assert.equal(relayed.destination_agent_id, delegation.destination.agent_id);
    assert.equal(relayed.context.objective, "review the parser");

    const refused = await call(client, "orvex_tasks_list", {});
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "Unknown Orvex tool: orvex_tasks_list");

    const requests = host.requests();
    assert.deepEqual(requests.map((r) => [r.connection, r.id, r.method]), [
      [1, 1, "api/hello"],
      [1, 2, "orchestration/runtime/call"],
    ]);
    assert.deepEqual(requests[0].params, { token: kCapability, capabilities: ["orchestration.runtime.call"] });
    assert.deepEqual(requests[1].params, { call: { delegate_to_agent: delegation } });
  } finally {
    await client.close();
  }
});
