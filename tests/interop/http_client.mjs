// The official TypeScript SDK client against `tarnwick serve` over streamable HTTP.
// Starts a small scripted Forgejo and the server on loopback, connects with the bearer header,
// initializes, pings, lists tools, calls get_repo, ends the session, is refused without the token, at another
// path and with an unknown session, then stops the server with SIGINT.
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

  // What the README's troubleshooting rows quote: the same "Error POSTing to endpoint" for a missing token (401)
  // and a URL without /mcp (404), told apart by the status; a session the server does not know, as after a restart.
  const refusals = [
    { name: "no token", url: server.url, headers: {}, status: 401, text: "Error POSTing to endpoint: " },
    { name: "another token", url: server.url, headers: { Authorization: "Bearer not-the-token" }, status: 401,
      text: "Error POSTing to endpoint: " },
    { name: "no /mcp", url: new URL("/", server.url), headers: { Authorization: `Bearer ${token}` }, status: 404,
      text: "Error POSTing to endpoint: " },
    { name: "unknown session", url: server.url, headers: { Authorization: `Bearer ${token}` }, status: 404,
      sessionId: "a-session-of-an-earlier-run", text: "Error POSTing to endpoint: Not Found: Session not found" },
  ];
  for (const refusal of refusals) {
    const refused = new Client({ name: "interop-refused", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(refusal.url, {
      requestInit: { headers: refusal.headers }, sessionId: refusal.sessionId,
    });
    // A client that resumes a session sends no initialize: its first request meets the refusal.
    const first = refusal.sessionId ? refused.connect(transport).then(() => refused.listTools())
                                    : refused.connect(transport);
    await assert.rejects(first, (error) => {
      assert.equal(error.code, refusal.status, refusal.name);
      assert.equal(error.message, `Streamable HTTP error: ${refusal.text}`, refusal.name);
      return true;
    });
  }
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
