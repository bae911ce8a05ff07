// A real MCP client (the official TypeScript SDK) against `tarnwick serve` over stdio.
// Usage: node stdio_client.mjs <tarnwick binary> [tool name] [tool arguments as JSON]
// Prints one JSON line with what the client saw; exits non-zero when the SDK rejects anything.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, toolName, toolArgs] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["serve"],
  env: process.env,
  stderr: "ignore",
});
const client = new Client({ name: "interop-stdio", version: "1.0.0" });
await client.connect(transport);

const report = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
};
await client.ping();
const listed = await client.listTools();
report.tools = listed.tools.map((t) => t.name);
if (toolName) {
  report.call = await client.callTool({ name: toolName, arguments: JSON.parse(toolArgs ?? "{}") });
}
await client.close();
console.log(JSON.stringify(report));
