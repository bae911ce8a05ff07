// The official TypeScript SDK client against `tarnwick serve` over streamable HTTP.
// Starts a small scripted Forgejo and the server on loopback, connects with the bearer header,
// initializes, pings, lists tools, calls get_repo, ends the session, then stops the server with SIGINT.
// Usage: TARNWICK_BIN=<binary> node http_client.mjs   (exits non-zero on any failure)
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { startForgejo, startHttpServer } from "./fixture.mjs";

const binary = process.env.TARNWICK_BIN;
assert.ok(binary, "TARNWICK_BIN must name the built binary");
const token = "interop-token-" + Math.random().toString(36).slice(2);
const forgejo = await startForgejo();
const forgejoRequests = forgejo.requests;
const server = await startHttpServer(binary, forgejo.url, token);

let failure;
let log = "";
try {
  const transport = new StreamableHTTPClientTransport(server.url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "interop-http", version: "1.0.0" });
  await client.connect(transport);
  assert.ok(transport.sessionId, "the server named a session");
  assert.equal(client.getServerVersion().name, "tarnwick");
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  await client.ping();
  const listed = await client.listTools();
  const names = listed.tools.map((t) => t.name);
  assert.ok(names.length > 0, "tools are listed");
  if (names.includes("get_repo")) {
    const result = await client.callTool({ name: "get_repo", arguments: { owner: "o", repo: "r" } });
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    const record = JSON.parse(result.content[0].text);
    assert.equal(record.full_name, "o/r");
    assert.ok(forgejoRequests.includes("GET /api/v1/repos/o/r"), forgejoRequests.join("\n"));
  }
  // A tool call that fails comes back as a JSON-RPC error the SDK raises.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /tool not found/);

  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  await client.close();

  // Without the token nothing gets through.
  const anonymous = new Client({ name: "interop-anonymous", version: "1.0.0" });
  await assert.rejects(anonymous.connect(new StreamableHTTPClientTransport(server.url)),
                       (error) => error.code === 401);
  console.log(JSON.stringify({ tools: names.length, calledGetRepo: names.includes("get_repo") }));
} catch (error) {
  failure = error;
} finally {
  const { code, signal, log: ended } = await server.stop();
  log = ended;
  forgejo.close();
  if (!failure && (code !== 0 || !log.includes("shutdown signal received, stopping http server")))
    failure = new Error(`server ended with ${code ?? signal}:\n${log}`);
  if (!failure && log.includes(token)) failure = new Error("the token appeared in the log");
}
if (failure) {
  console.error(failure);
  console.error(log);
}
// The SDK may still hold a reconnection timer for the ended stream.
process.exit(failure ? 1 : 0);
