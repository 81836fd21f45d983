// An agent's governed tools at work, as the host application relays them:
// a daemon admits two runs of a remote host, each with an authority for
// every tool; each run's agent calls the tools through the built orvex-mcp;
// the host adds the run's fence and relays every call to the daemon's
// runtime.orchestration.call. A person then answers the second run's
// question through human_input.resolve.
// Usage: node scripts/demo_orchestration.mjs <orvex-divida> <orvex-mcp>
import { execFileSync } from "node:child_process";
import {
  admitRun,
  attachWorkflow,
  beginRelayWorld,
  connectAgent,
  endRelayWorld,
  kAttachment,
  kDelegate,
  kDelegateRoom,
  kFullAuthority,
  startDaemon,
} from "../tests/peers/orchestration-relay.mjs";

const [daemonProgram, mcpProgram] = process.argv.slice(2);
beginRelayWorld({ daemon: daemonProgram, mcp: mcpProgram });

// What a tool answered, in a line: the record it made or found, its state.
function describe(answer) {
  if (answer.isError) return `refused: ${answer.content[0].text}`;
  const { tool, replayed, ...rest } = answer.structuredContent;
  const parts = Object.entries(rest).map(([key, value]) => {
    if (Array.isArray(value)) return `${value.length} ${key}`;
    const shown = value.state ?? value.outcome ?? value.kind ?? "";
    return `${key} ${value.id ?? value.proposal_id ?? ""}${shown ? ` (${shown})` : ""}`;
  });
  return `${parts.join(", ")}${replayed ? ", replayed under its key" : ""}`;
}

async function say(agent, name, args, why = "") {
  const answer = await agent.client.callTool({ name, arguments: args });
  console.log(`  ${name} ${JSON.stringify(args)}${why ? `    # ${why}` : ""}`);
  console.log(`    -> ${describe(answer)}`);
  return answer.structuredContent;
}

const agents = [];
try {
  const daemon = startDaemon("state");
  await attachWorkflow(daemon);
  const capabilities = await daemon.resultOf("runtime.capabilities");
  const manifest = await daemon.resultOf("runtime.orchestration.manifest");
  console.log(`  manifest version ${manifest.manifest_version}: ${manifest.tools.map((t) => t.name).join(", ")}`);
  const builder = await admitRun(daemon, capabilities.policy_digest, manifest, 1, kFullAuthority);
  const asker = await admitRun(daemon, capabilities.policy_digest, manifest, 2, kFullAuthority);
  const first = await connectAgent(daemon, manifest, builder, "builder");
  agents.push(first);
  const second = await connectAgent(daemon, manifest, asker, "asker");
  agents.push(second);

  console.log("the first run's agent:");
  await say(first, "workflow_catalog", {});
  const invocation = { attachment_id: kAttachment, attachment_revision: 1, inputs: { change: "demo" } };
  await say(first, "workflow_propose", { ...invocation, idempotency_key: "propose-1" });
  await say(first, "workflow_start", { ...invocation, idempotency_key: "start-1" });
  await say(first, "workflow_start", { ...invocation, idempotency_key: "start-1" }, "the same call again");
  await say(first, "report_checkpoint", { summary: "workflow started", next_action: "delegate the tests", idempotency_key: "checkpoint-1" });
  const delegated = await say(first, "delegate_to_agent", {
    destination: { agent_id: kDelegate, room_id: kDelegateRoom },
    brief: "Run the test suite and report failures",
    acceptance_criteria: ["every test passes"],
    join_policy: "all",
    idempotency_key: "delegate-1",
  });
  await say(first, "await_delegations", { ids: [delegated.delegation.id], join_policy: "all", idempotency_key: "await-1" });
  await say(first, "report_checkpoint", { summary: "still here", idempotency_key: "checkpoint-2" },
            "the run now waits on its delegation: only await_delegations may be called");

  console.log("the second run's agent:");
  await say(second, "publish_artifact", {
    reference: { kind: "link", target_path: "https://ci.example/runs/1" },
    metadata: { title: "CI run" },
    idempotency_key: "artifact-1",
  });
  const asked = await say(second, "request_human_input", {
    schema: { type: "string", enum: ["merge", "wait"] },
    prompt: "Merge the branch now?",
    options: ["merge", "wait"],
    idempotency_key: "question-1",
  });

  console.log("a person answers through human_input.resolve:");
  const resolved = await daemon.resultOf("human_input.resolve", {
    request_id: asked.request.id,
    run_generation: 1,
    payload_digest: asked.request.payload_digest,
    selected_option: "merge",
    actor: "operator",
  });
  console.log(`    -> request ${resolved.request.state}, continuation run ${resolved.request.continuation_run_id}`);

  const snapshot = await daemon.resultOf("snapshot.get");
  console.log("the daemon holds:");
  for (const run of snapshot.runs) console.log(`  run ${run.id} generation ${run.generation}: ${run.state}`);
  await daemon.end();
  console.log(execFileSync("python3", ["tests/e2e/check_store.py", daemon.stateDir], { encoding: "utf8" }).trim());
} finally {
  for (const agent of agents) await agent.close();
  endRelayWorld();
}
