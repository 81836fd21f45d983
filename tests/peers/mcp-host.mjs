#!/usr/bin/env node
// A stand-in for the host application as orvex-mcp meets it, for tests and
// benchmarks. Two modes:
//
//   node mcp-host.mjs --dir DIR [--behave METHOD=KIND]...
//     the developer API: listens on DIR/devapi.sock, writes an owner token
//     (mode 0600) to DIR/token and announces both in DIR/control.json, as
//     the host application does in its state folder
//   node mcp-host.mjs --dir DIR --runtime-token HEX [--behave METHOD=KIND]...
//     the runtime socket of an admitted run: listens on DIR/runtime.sock,
//     takes HEX as the only valid hello token and relays
//     orchestration/runtime/call as the host relays it to the daemon
//   ... --runtime-token HEX --relay SOCKET
//     the same, but each orchestration/runtime/call, its arguments
//     translated, goes as one line {"call", "protocol_major",
//     "protocol_minor"} to the unix socket SOCKET, whose owner adds the
//     run's fence and manifest expectation and hands it to a real daemon;
//     the owner's answer line ({"result"} or {"error"}) is the call's answer
//
// Every request received is appended to DIR/calls.jsonl before it is
// answered: {"connection": n, "id": ..., "method": ..., "params": ...}.
// When everything is in place the host prints "ready" on standard output.
// It ends on SIGTERM or SIGINT.
//
// Behaviours (--behave METHOD=KIND) stage a misbehaving host for one method:
//   hang          never answers
//   close-mid     writes the first half of its answer, then closes
//   garbage       answers a line that is not JSON
//   error         answers {"code": -32010, "message": "denied by stand-in", "data": {"why": "test"}}
//   error-bare    answers an error object without code or message
//   result-null, result-string, result-number, result-array
//                 answers null, "done", 42 or [1, 2]
//   noise         an empty line, a notification and a CRLF line before the answer
//   wrong-id      answers with another id and no method
//   no-result     answers with neither result nor error
//   huge          answers one line of 4 MiB + 1 byte
//   slow:MS       answers after MS milliseconds
// With --once, each behaviour applies to the first call of its method only.
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { lineSplitter } from "./line-splitter.mjs";

const kTransport = "json-rpc-2.0+ndjson+unix";
const kRuntimeCapability = "orchestration.runtime.call";
const kHugeLineBytes = 4 * 1024 * 1024 + 1;
// Lines from a client are bounded like the client bounds ours.
const kMaxLineBytes = 4 * 1024 * 1024;

function parseArgs(argv) {
  const options = { dir: null, runtimeToken: null, relay: null, behave: new Map(), once: false };
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (flag === "--once") {
      options.once = true;
      i -= 1;
      continue;
    }
    if (value === undefined) throw new Error(`${flag} needs a value`);
    if (flag === "--dir") options.dir = value;
    else if (flag === "--runtime-token") options.runtimeToken = value;
    else if (flag === "--relay") options.relay = value;
    else if (flag === "--behave") {
      const eq = value.indexOf("=");
      if (eq <= 0) throw new Error(`--behave ${value}: METHOD=KIND`);
      options.behave.set(value.slice(0, eq), value.slice(eq + 1));
    } else throw new Error(`unknown argument ${flag}`);
  }
  if (!options.dir) throw new Error("--dir is required");
  return options;
}

// The governed tools' arguments as the daemon's decoder reads them. The
// tool server passes what the agent gave; the host translates, and this is
// the one place the tests keep that translation.
export function daemonToolCall(tool, args) {
  const a = { ...args };
  const rename = (from, to) => {
    if (from in a) {
      a[to] = a[from];
      delete a[from];
    }
  };
  switch (tool) {
    case "workflow_propose":
    case "workflow_start":
      if ("inputs" in a) a.input_json = JSON.stringify(a.inputs);
      delete a.inputs;
      break;
    case "delegate_to_agent": {
      const context = {
        objective: a.brief,
        acceptance_criteria: a.acceptance_criteria ?? [],
        selected_message_ids: [],
        artifact_ids: a.artifacts ?? [],
        parent_summary: a.parent_summary ?? null,
        constraints: a.constraints ?? [],
        requested_output_contract: a.requested_output_contract ?? null,
      };
      context.digest = createHash("sha256").update(JSON.stringify(context)).digest("hex");
      const out = {
        destination_agent_id: a.destination?.agent_id,
        destination_room_id: a.destination?.room_id,
        context,
        join_policy: a.join_policy,
        quorum_required: a.quorum_required ?? 0,
        cancellation_policy: "cancel",
        deadline_ms: a.deadline_ms ?? null,
        idempotency_key: a.idempotency_key,
      };
      return { [tool]: out };
    }
    case "await_delegations":
      rename("ids", "delegation_ids");
      break;
    case "request_human_input":
      if ("schema" in a) a.schema_json = JSON.stringify(a.schema);
      delete a.schema;
      break;
    case "publish_artifact": {
      const flat = { ...(a.reference ?? {}), ...(a.metadata ?? {}), idempotency_key: a.idempotency_key };
      return { [tool]: flat };
    }
    case "report_checkpoint":
      rename("artifacts", "artifact_ids");
      if ("next_action" in a) {
        a.summary = `${a.summary ?? ""}\nNext: ${a.next_action}`;
        delete a.next_action;
      }
      break;
  }
  return { [tool]: a };
}

function relayedCall(params) {
  const [tool] = Object.keys(params.call ?? {});
  return { call: daemonToolCall(tool, params.call[tool]), protocol_major: 1, protocol_minor: 1 };
}

function answerFor(method, params, runtime) {
  if (method === "api/hello") return { granted: params.capabilities };
  if (method === "api/ping") return { pong: params.nonce, transport: kTransport };
  if (runtime && method === "orchestration/runtime/call") return { relayed: relayedCall(params) };
  return { method, params };
}

// One kept connection to the relay's owner; its answers come in the order
// of the calls.
let relayConnection = null;
const relayWaiters = [];
function relay(call) {
  if (relayConnection === null) {
    relayConnection = net.connect(options.relay);
    relayConnection.on(
      "data",
      lineSplitter((line) => relayWaiters.shift()(JSON.parse(line))),
    );
    relayConnection.on("error", () => {});
  }
  return new Promise((resolve) => {
    relayWaiters.push(resolve);
    relayConnection.write(JSON.stringify(call) + "\n");
  });
}

const options = parseArgs(process.argv.slice(2));
const runtime = options.runtimeToken !== null;
const dir = path.resolve(options.dir);
const socketPath = path.join(dir, runtime ? "runtime.sock" : "devapi.sock");
const recordPath = path.join(dir, "calls.jsonl");
const token = runtime ? options.runtimeToken : randomBytes(32).toString("hex");
let connections = 0;

function record(entry) {
  fs.appendFileSync(recordPath, JSON.stringify(entry) + "\n");
}

// Answers leave in the order their requests came, as from a host that
// works through one connection's requests one at a time: a slow answer
// holds back the ones after it.
function reply(socket, line, delayMs = 0) {
  const state = socket.orvexState;
  state.chain = state.chain
    .then(() => (delayMs > 0 ? new Promise((resolve) => setTimeout(resolve, delayMs)) : null))
    .then(() => {
      if (!socket.destroyed) socket.write(line + "\n");
    });
}

function handle(socket, state, request) {
  const { id, method, params } = request;
  record({ connection: state.connection, id, method, params });
  if (method === "api/hello") {
    const capabilities = params?.capabilities;
    const tokenOk = params?.token === token;
    const capsOk = Array.isArray(capabilities) && (!runtime || (capabilities.length === 1 && capabilities[0] === kRuntimeCapability));
    if (!tokenOk || !capsOk) {
      reply(socket, JSON.stringify({ jsonrpc: "2.0", id, error: { code: -32001, message: "unauthorized" } }));
      return;
    }
    state.hello = true;
  } else if (!state.hello) {
    reply(socket, JSON.stringify({ jsonrpc: "2.0", id, error: { code: -32002, message: "hello first" } }));
    return;
  }
  if (runtime && options.relay !== null && method === "orchestration/runtime/call") {
    const state = socket.orvexState;
    state.chain = state.chain
      .then(() => relay(relayedCall(params ?? {})))
      .then((answer) => {
        if (!socket.destroyed) socket.write(JSON.stringify({ jsonrpc: "2.0", id, ...answer }) + "\n");
      });
    return;
  }
  const answer = JSON.stringify({ jsonrpc: "2.0", id, result: answerFor(method, params ?? {}, runtime) });
  const kind = options.behave.get(method);
  if (options.once) options.behave.delete(method);
  switch (kind === undefined ? "" : kind.split(":")[0]) {
    case "":
      return reply(socket, answer);
    case "hang":
      return;
    case "close-mid":
      socket.orvexState.chain = socket.orvexState.chain.then(() => socket.end(answer.slice(0, Math.floor(answer.length / 2))));
      return;
    case "garbage":
      return reply(socket, "this is not json");
    case "error":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, error: { code: -32010, message: "denied by stand-in", data: { why: "test" } } }));
    case "error-bare":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, error: {} }));
    case "result-null":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, result: null }));
    case "result-string":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, result: "done" }));
    case "result-number":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, result: 42 }));
    case "result-array":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, result: [1, 2] }));
    case "noise":
      return reply(socket, "\n" + JSON.stringify({ jsonrpc: "2.0", method: "host/notice", params: {} }) + "\n" + answer + "\r");
    case "wrong-id":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id: id + 100, result: {} }));
    case "no-result":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id }));
    case "huge":
      return reply(socket, JSON.stringify({ jsonrpc: "2.0", id, result: "x".repeat(kHugeLineBytes) }));
    case "slow":
      return reply(socket, answer, Number(kind.split(":")[1]));
    default:
      throw new Error(`unknown behaviour ${kind}`);
  }
}

const server = net.createServer((socket) => {
  const state = { connection: ++connections, hello: false, chain: Promise.resolve() };
  socket.orvexState = state;
  record({ connection: state.connection, event: "connected" });
  const lines = lineSplitter((received) => {
    const line = received.replace(/\r$/, "");
    if (line.length === 0) return;
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      reply(socket, JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } }));
      return;
    }
    handle(socket, state, request);
  });
  socket.on("data", (chunk) => {
    lines(chunk);
    if (lines.pendingLength() > kMaxLineBytes) socket.destroy();
  });
  socket.on("error", () => {});
});

fs.mkdirSync(dir, { recursive: true });
fs.rmSync(socketPath, { force: true });
server.listen(socketPath, () => {
  if (!runtime) {
    const tokenPath = path.join(dir, "token");
    fs.writeFileSync(tokenPath, token + "\n", { mode: 0o600 });
    const control = { apiVersion: "1", pid: process.pid, socketPath, tokenPath, transport: kTransport };
    fs.writeFileSync(path.join(dir, "control.json"), JSON.stringify(control));
  }
  process.stdout.write("ready\n");
});

const stop = () => {
  server.close();
  fs.rmSync(socketPath, { force: true });
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
