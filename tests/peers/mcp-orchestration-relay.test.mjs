// The governed tools along their whole road: the public MCP SDK client
// starts the built orvex-mcp as an admitted run's tool server; orvex-mcp
// calls the stand-in host on its runtime socket; the host translates the
// arguments and relays each call, with the run's fence and the manifest's
// expectation added, to a real daemon's runtime.orchestration.call
// (orchestration-relay.mjs).
//
//   ORVEX_MCP_PATH=build/default/mcp/orvex-mcp ORVEX_DIVIDA_PATH=build/default/divida/orvex-divida \
//     node --test tests/peers/mcp-orchestration-relay.test.mjs
import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  admitRun,
  attachWorkflow,
  beginRelayWorld,
  connectAgent,
  endRelayWorld,
  id,
  kAgent,
  kAttachment,
  kDelegate,
  kDelegateRoom,
  kFullAuthority,
  startDaemon,
} from "./orchestration-relay.mjs";

assert.ok(process.env.ORVEX_MCP_PATH, "ORVEX_MCP_PATH names the built orvex-mcp");
assert.ok(process.env.ORVEX_DIVIDA_PATH, "ORVEX_DIVIDA_PATH names the built orvex-divida");
beginRelayWorld({ daemon: process.env.ORVEX_DIVIDA_PATH, mcp: process.env.ORVEX_MCP_PATH });
after(endRelayWorld);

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
