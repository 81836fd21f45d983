#!/usr/bin/env node
// A scripted ACP agent (protocol version 1) built on the public ACP SDK, for
// the daemon's tests. What a turn does is chosen by the prompt text:
//   say:<text>     streams <text> as two agent message chunks, then end_turn
//   think:<text>   one thought chunk and a tool call with an update, then end_turn
//   hang           waits for session/cancel, then answers "cancelled"
//   permission     asks for permission and reports the outcome it got
//   read           asks the client to read a file and reports the error it got
//   error          answers the prompt with a JSON-RPC error
//   exit           exits in the middle of the turn
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

let nextSession = 1;
const cancelled = new Map();

function chunk(ctx, sessionId, text) {
  return ctx.client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

function waitForCancel(sessionId) {
  return new Promise((resolve) => cancelled.set(sessionId, resolve));
}

const app = acp
  .agent({ name: "orvex-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, sessionCapabilities: { close: {} } },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: `sdk-session-${nextSession++}` }))
  .onRequest(acp.methods.agent.session.close, () => ({}))
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const resolve = cancelled.get(params.sessionId);
    if (resolve) resolve();
  })
  .onRequest(acp.methods.agent.session.prompt, async (ctx) => {
    const { sessionId, prompt } = ctx.params;
    const text = prompt.map((block) => (block.type === "text" ? block.text : "")).join("");
    if (text.startsWith("say:")) {
      const words = text.slice(4);
      const half = Math.ceil(words.length / 2);
      await chunk(ctx, sessionId, words.slice(0, half));
      await chunk(ctx, sessionId, words.slice(half));
      return { stopReason: "end_turn" };
    }
    if (text.startsWith("think:")) {
      await ctx.client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: text.slice(6) } },
      });
      await ctx.client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call", toolCallId: "call-1", title: "Reading", status: "pending" },
      });
      await ctx.client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed" },
      });
      return { stopReason: "end_turn" };
    }
    if (text === "hang") {
      await waitForCancel(sessionId);
      return { stopReason: "cancelled" };
    }
    if (text === "permission") {
      const answer = await ctx.client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: { toolCallId: "call-7", title: "Edit file", kind: "edit" },
        options: [
          { optionId: "yes", name: "Allow", kind: "allow_once" },
          { optionId: "no", name: "Reject", kind: "reject_once" },
        ],
      });
      await chunk(ctx, sessionId, `outcome:${answer.outcome.outcome}`);
      return { stopReason: "end_turn" };
    }
    if (text === "read") {
      let report = "read:ok";
      try {
        await ctx.client.request(acp.methods.client.fs.readTextFile, { sessionId, path: "/etc/hostname" });
      } catch (error) {
        report = `read:${error.code}:${error.message}`;
      }
      await chunk(ctx, sessionId, report);
      return { stopReason: "end_turn" };
    }
    if (text === "error") throw new acp.RequestError(-32603, "scripted failure");
    if (text === "exit") {
      await chunk(ctx, sessionId, "partial");
      process.exit(3);
    }
    return { stopReason: "refusal" };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
