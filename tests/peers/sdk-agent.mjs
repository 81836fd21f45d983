#!/usr/bin/env node
// A scripted ACP agent (protocol version 1) built on the public ACP SDK, for
// the daemon's tests. What a turn does is chosen by the prompt text:
//   say:<text>     streams <text> as two agent message chunks, then end_turn
//   think:<text>   one thought chunk and a tool call with an update, then end_turn
//   plan:<text>    a plan of one entry <text>, then says <text> as one chunk, then end_turn
//   hang           waits for session/cancel, then answers "cancelled"
//   deaf           never answers the prompt, and lets session/cancel go unconfirmed
//   permission     asks for permission and reports the outcome it got
//   read           asks the client to read a file and reports the error it got
//   error          answers the prompt with a JSON-RPC error
//   error:<n>      streams the n chunks of stream:<n>, then answers with that error
//   exit           exits in the middle of the turn
//   stream:<n>     streams the n chunks "0;" "1;" ... "<n-1>;", then end_turn
//   pace:<n>:<ms>[:stamped][:at:<t>]
//                  streams the same n chunks, chunk i at <ms> * i after the
//                  first (each one timed against the start, so a late timer
//                  does not push the later chunks back), then end_turn. With
//                  "stamped" each chunk is "<i>@<u>;", u the wall clock in
//                  microseconds modulo 10^9 as the chunk is sent, so that a
//                  reader can tell how long it took to reach it (short enough
//                  that 1,000 chunks stay within one message). With "at:<t>"
//                  the first chunk waits for the wall clock time t (ms since
//                  the epoch, at most a minute away), so that agents started
//                  one after another stream together
//   drip:<ms>      streams one "." chunk every <ms> ms until session/cancel,
//                  then answers "cancelled" (a long stream that is cancelled)
//   drip:<ms>:late the same, with one more chunk "late" between the cancel
//                  and the answer
//   ask            asks for permission, reports "outcome:selected:<optionId>"
//                  or "outcome:cancelled", and goes on with " then:done" only
//                  when the allow option was chosen; answered "cancelled",
//                  it ends the turn "cancelled"
//   ask:end_turn   the same, but it ends every such turn with end_turn
//   ask:execute    the same as ask:end_turn for a tool call that runs a command
//   env            reports the sorted names of its environment variables
//   garbage        writes a line that is not JSON, then waits for session/cancel
//   bigline        writes one 2 MiB session/update line, then waits for session/cancel
//   flood:<n>      sends n tool call updates of about 1.2 KiB each as fast as
//                  it can, then end_turn
//   usage:<used>/<size>,...
//                  one usage update per pair (its context-window figures, in
//                  order, repeats included), then says "counted", then end_turn
//   pieces:<bytes>:<piece>[:<gapMs>[:<stampPath>]]
//                  one session/update line of exactly <bytes> bytes before its
//                  line feed (a plan update with the text "p" and a padding
//                  member that fills the line; at least 160 bytes), written
//                  as raw writes of <piece> bytes (the line feed goes with the
//                  last), each piece <gapMs> after the one before (timed
//                  against the first), or with no gap (0 or absent) as fast
//                  as the pipe takes them. Node's standard output on a pipe
//                  is non-blocking (it queues what the pipe cannot take and
//                  writes it later), so the pieces go through a blocking
//                  descriptor of the same pipe (/proc/self/fd/1): each write
//                  returns once the pipe took it. Then end_turn; a line over
//                  the daemon's bound of
//                  1,048,576 bytes ends the agent, so after one the agent
//                  waits for session/cancel. With <stampPath> (the rest of the
//                  prompt), after every write the file holds "<bytes taken>
//                  <u>", u the wall clock in microseconds, so that a reader
//                  learns when the last byte went out even if the agent was
//                  killed before it could say so
// Started with --no-session-close, the agent does not offer session/close,
// as most agents do not.
import { closeSync, openSync, writeSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const offersSessionClose = !process.argv.includes("--no-session-close");
let nextSession = 1;
const cancelled = new Map();
const kBigLineBytes = 2 * 1024 * 1024;
const kFloodPadding = "f".repeat(1024);  // makes each flooding update about 1.2 KiB
const kMaxLineBytes = 1024 * 1024;  // the daemon's bound on one line
const kMaxPiecesLineBytes = 64 * 1024 * 1024;
const kStampBytes = 40;  // "<bytes> <us>" padded, so each stamp covers the one before

function chunk(ctx, sessionId, text) {
  return ctx.client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

function waitForCancel(sessionId) {
  return new Promise((resolve) => cancelled.set(sessionId, resolve));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The wall clock in whole microseconds.
function wallClockUs() {
  return Math.floor((performance.timeOrigin + performance.now()) * 1000);
}

// A count or period taken from the prompt: a whole number within [1, max].
function boundedNumber(text, max) {
  const n = Number.parseInt(text, 10);
  return Number.isInteger(n) && n >= 1 && n <= max ? n : 0;
}

// Writes a line of our own around the SDK, which would not send it.
function rawLine(line) {
  return new Promise((resolve) => process.stdout.write(line + "\n", resolve));
}

// The pieces:<bytes>:<piece>[:<gapMs>[:<stampPath>]] line: a plan update of
// exactly `bytes` bytes whose cost to the daemon, once read, is the same at
// any size (a short text; the padding is a member nobody reads).
function piecesLine(sessionId, bytes) {
  const update = { sessionUpdate: "plan", text: "p", entries: [], padding: "" };
  const frame = { jsonrpc: "2.0", method: "session/update", params: { sessionId, update } };
  const bare = JSON.stringify(frame).length;
  if (bytes < bare) return null;
  update.padding = "x".repeat(bytes - bare);
  return Buffer.from(JSON.stringify(frame) + "\n");
}

// Writes `line` in pieces as the pieces: mode says, after whatever the SDK
// has queued on standard output.
async function writePieces(line, piece, gapMs, stampPath) {
  await new Promise((resolve) => process.stdout.write("", resolve));
  const out = openSync("/proc/self/fd/1", "w");
  const stamp = stampPath ? openSync(stampPath, "w") : -1;
  const start = performance.now();
  for (let at = 0, i = 0; at < line.length; at += piece, i++) {
    const wait = start + i * gapMs - performance.now();
    if (gapMs > 0 && wait > 0) await sleep(wait);
    const end = Math.min(at + piece, line.length);
    for (let from = at; from < end; ) from += writeSync(out, line, from, end - from);
    if (stamp >= 0) writeSync(stamp, `${end} ${wallClockUs()}`.padEnd(kStampBytes), 0);
  }
  if (stamp >= 0) closeSync(stamp);
  closeSync(out);
}

const app = acp
  .agent({ name: "orvex-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, sessionCapabilities: offersSessionClose ? { close: {} } : {} },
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
    if (text.startsWith("plan:")) {
      const entry = text.slice(5);
      await ctx.client.notify(acp.methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "plan", entries: [{ content: entry, priority: "medium", status: "pending" }] },
      });
      await chunk(ctx, sessionId, entry);
      return { stopReason: "end_turn" };
    }
    if (text === "hang") {
      await waitForCancel(sessionId);
      return { stopReason: "cancelled" };
    }
    if (text === "deaf") return new Promise(() => {});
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
    if (text.startsWith("usage:")) {
      for (const pair of text.slice(6).split(",")) {
        const [used, size] = pair.split("/").map((figure) => boundedNumber(figure, 1e12));
        await ctx.client.notify(acp.methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "usage_update", used, size },
        });
      }
      await chunk(ctx, sessionId, "counted");
      return { stopReason: "end_turn" };
    }
    if (text.startsWith("stream:")) {
      const n = boundedNumber(text.slice(7), 100000);
      for (let i = 0; i < n; i++) await chunk(ctx, sessionId, `${i};`);
      return { stopReason: "end_turn" };
    }
    if (text.startsWith("pace:")) {
      const [count, period, ...options] = text.slice(5).split(":");
      const n = boundedNumber(count, 100000);
      const ms = boundedNumber(period, 60000);
      const stamped = options.includes("stamped");
      const at = options.includes("at") ? Number(options[options.indexOf("at") + 1]) : Number.NaN;
      const delay = Number.isSafeInteger(at) ? Math.min(Math.max(at - wallClockUs() / 1000, 0), 60000) : 0;
      const start = performance.now() + delay;
      for (let i = 0; i < n; i++) {
        const wait = start + i * ms - performance.now();
        if (wait > 0) await sleep(wait);
        const stamp = stamped ? `@${wallClockUs() % 1e9}` : "";
        await chunk(ctx, sessionId, `${i}${stamp};`);
      }
      return { stopReason: "end_turn" };
    }
    if (text.startsWith("drip:")) {
      const [period, late] = text.slice(5).split(":");
      let stop = false;
      const done = waitForCancel(sessionId).then(() => {
        stop = true;
      });
      while (!stop) {
        await chunk(ctx, sessionId, ".");
        await Promise.race([sleep(boundedNumber(period, 60000)), done]);
      }
      // An agent may still send what it had pending before it confirms.
      if (late === "late") await chunk(ctx, sessionId, "late");
      return { stopReason: "cancelled" };
    }
    if (text === "ask" || text === "ask:end_turn" || text === "ask:execute") {
      const kind = text === "ask:execute" ? "execute" : "other";
      const answer = await ctx.client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        ...(text === "ask:execute" ? { subject: { type: "command" } } : {}),
        toolCall: { toolCallId: "call-8", title: "Publish the report", kind },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "always", name: "Always allow", kind: "allow_always" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      const { outcome } = answer;
      const report = outcome.outcome === "selected" ? `selected:${outcome.optionId}` : outcome.outcome;
      await chunk(ctx, sessionId, `outcome:${report}`);
      // The client answers "cancelled" when it cancels the turn.
      if (outcome.outcome === "cancelled") return { stopReason: text === "ask" ? "cancelled" : "end_turn" };
      if (outcome.outcome === "selected" && outcome.optionId === "allow") await chunk(ctx, sessionId, " then:done");
      return { stopReason: "end_turn" };
    }
    if (text === "env") {
      await chunk(ctx, sessionId, `env:${Object.keys(process.env).sort().join(",")}`);
      return { stopReason: "end_turn" };
    }
    if (text === "garbage") {
      await rawLine("{this is not json");
      await waitForCancel(sessionId);
      return { stopReason: "cancelled" };
    }
    if (text === "bigline") {
      const update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "" } };
      const frame = { jsonrpc: "2.0", method: "session/update", params: { sessionId, update } };
      const bare = JSON.stringify(frame).length;
      update.content.text = "x".repeat(kBigLineBytes - bare);
      await rawLine(JSON.stringify(frame));
      await waitForCancel(sessionId);
      return { stopReason: "cancelled" };
    }
    if (text.startsWith("pieces:")) {
      const [bytesText, pieceText, gapText = "0", ...path] = text.slice(7).split(":");
      const bytes = boundedNumber(bytesText, kMaxPiecesLineBytes);
      const piece = boundedNumber(pieceText, kMaxPiecesLineBytes);
      const gapMs = gapText === "0" ? 0 : boundedNumber(gapText, 60000);
      const line = piecesLine(sessionId, bytes);
      if (line === null || piece === 0) return { stopReason: "refusal" };
      await writePieces(line, piece, gapMs, path.join(":"));
      if (bytes <= kMaxLineBytes) return { stopReason: "end_turn" };
      await waitForCancel(sessionId);
      return { stopReason: "cancelled" };
    }
    if (text.startsWith("flood:")) {
      const n = boundedNumber(text.slice(6), 1000000);
      for (let call = 0; call < 4; call++) {
        await ctx.client.notify(acp.methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "tool_call", toolCallId: `flood-${call}`, title: "Flooding", status: "pending" },
        });
      }
      const updates = [];
      for (let i = 0; i < n; i++) {
        updates.push(
          ctx.client.notify(acp.methods.client.session.update, {
            sessionId,
            update: {
              sessionUpdate: "tool_call_update",
              toolCallId: `flood-${i % 4}`,
              status: "in_progress",
              rawOutput: { progress: i, padding: kFloodPadding },
            },
          }),
        );
      }
      await Promise.all(updates);
      return { stopReason: "end_turn" };
    }
    if (text === "error" || text.startsWith("error:")) {
      const n = text === "error" ? 0 : boundedNumber(text.slice(6), 100000);
      for (let i = 0; i < n; i++) await chunk(ctx, sessionId, `${i};`);
      throw new acp.RequestError(-32603, "scripted failure");
    }
    if (text === "exit") {
      await chunk(ctx, sessionId, "partial");
      process.exit(3);
    }
    return { stopReason: "refusal" };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
