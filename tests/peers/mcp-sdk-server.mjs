#!/usr/bin/env node
// A minimal MCP server on the public SDK, for the tool server's benchmark:
// one tool over stdio, the smallest program an MCP client could start in
// orvex-mcp's place. Its cold start is the yardstick for orvex-mcp's.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "sdk-minimal", version: "1.0.0" });
server.registerTool("echo", { title: "Echo", description: "Answers what it gets." }, async () => ({
  content: [{ type: "text", text: "{}" }],
}));
await server.connect(new StdioServerTransport());
