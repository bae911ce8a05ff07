// The official TypeScript SDK v2 client against `tarnwick serve`, in its default mode (which sends initialize
// first and never probes) and in its `auto` version negotiation, which probes with server/discover and falls back
// to initialize when the answer is an error; pinned to 2026-07-28, it has no fallback and fails to connect. Over
// stdio with its own transport (which probes on a sibling process of its own) and with a subclass (which probes
// in place, as the Go and C# SDKs do), and over streamable HTTP. Each connection lists the tools and calls get_repo.
// Usage: TARNWICK_BIN=<binary> node v2_client.mjs   (exits non-zero on any failure)
import assert from "node:assert/strict";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { isolatedEnv, repo, startForgejo, startHttpServer } from "./fixture.mjs";

const binary = process.env.TARNWICK_BIN;
assert.ok(binary, "TARNWICK_BIN must name the built binary");
const token = "interop-token-" + Math.random().toString(36).slice(2);

// Records the method of every message it sends and the process that got it.
class InPlaceStdioTransport extends StdioClientTransport {
  sent = [];
  async send(message) {
    this.sent.push({ method: message.method ?? "(response)", pid: this.pid });
    return super.send(message);
  }
}

const forgejo = await startForgejo();
const server = await startHttpServer(binary, forgejo.url, token);
const stdioParams = { command: binary, args: ["serve"], env: isolatedEnv(forgejo.url), stderr: "ignore" };

// What each HTTP POST carried and how it was answered.
const posts = [];
const recordingFetch = async (url, init) => {
  const response = await fetch(url, init);
  if (init?.method === "POST") posts.push({ method: JSON.parse(init.body).method, status: response.status });
  return response;
};

const transports = {
  "stdio": () => new StdioClientTransport(stdioParams),
  "stdio in place": () => new InPlaceStdioTransport(stdioParams),
  "http": () => new StreamableHTTPClientTransport(server.url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch,
  }),
};
// The option as the SDK reads it: `pin` belongs inside `mode`; beside it, it is not read and the default applies.
const modes = { "default": undefined, "auto": { mode: "auto" }, "pin misplaced": { pin: "2026-07-28" } };
const pinned = { mode: { pin: "2026-07-28" } };

const report = [];
let failure;
try {
  for (const [transportName, makeTransport] of Object.entries(transports)) {
    for (const [modeName, versionNegotiation] of Object.entries(modes)) {
      const name = `${transportName}, ${modeName}`;
      posts.length = 0;
      const transport = makeTransport();
      const client = new Client({ name: "interop-v2", version: "1.0.0" }, { versionNegotiation });
      try {
        await client.connect(transport);
      } catch (error) {
        throw new Error(`${name}: connect failed: ${error.message}`, { cause: error });
      }
      assert.equal(client.getProtocolEra(), "legacy", name);
      assert.equal(client.getNegotiatedProtocolVersion(), "2025-11-25", name);
      assert.equal(client.getServerVersion()?.name, "tarnwick", name);

      const listed = await client.listTools();
      assert.equal(listed.tools.length, 158, name);
      assert.equal(listed.nextCursor, undefined, name);
      const before = forgejo.requests.length;
      const result = await client.callTool({ name: "get_repo", arguments: { owner: "o", repo: "r" } });
      assert.equal(result.isError, false, name);
      assert.equal(JSON.parse(result.content[0].text).full_name, repo.full_name, name);
      assert.deepEqual(forgejo.requests.slice(before), ["GET /api/v1/repos/o/r"], name);

      // The probe went where the issue says it goes, and the fallback followed it on the same connection.
      const probed = versionNegotiation?.mode === "auto";
      if (transport instanceof InPlaceStdioTransport) {
        const methods = transport.sent.map((m) => m.method);
        assert.deepEqual(methods.slice(0, 2), probed ? ["server/discover", "initialize"] : ["initialize", "notifications/initialized"], name);
        assert.equal(new Set(transport.sent.map((m) => m.pid)).size, 1, `${name}: one process served it all`);
      }
      if (transportName === "http") {
        const expected = probed ? [{ method: "server/discover", status: 400 }, { method: "initialize", status: 200 }]
                                : [{ method: "initialize", status: 200 }];
        assert.deepEqual(posts.slice(0, expected.length), expected, name);
      }
      report.push({ connection: name, tools: listed.tools.length, probed });
      await client.close();
    }

    // A client pinned to 2026-07-28 has no fallback: it gives up after its probe, and calls nothing.
    const name = `${transportName}, pinned`;
    const transport = makeTransport();
    const client = new Client({ name: "interop-v2", version: "1.0.0" }, { versionNegotiation: pinned });
    const before = forgejo.requests.length;
    await assert.rejects(client.connect(transport), (error) => {
      assert.match(error.message, /^Version negotiation failed: .*pinned protocol version 2026-07-28/, name);
      return true;
    });
    assert.equal(forgejo.requests.length, before, name);
    await client.close();
    report.push({ connection: name, refused: true });
  }
} catch (error) {
  failure = error;
}
const { code, signal, log } = await server.stop();
forgejo.close();
if (!failure && code !== 0) failure = new Error(`the HTTP server ended with ${code ?? signal}:\n${log}`);
if (failure) console.error(failure);
else console.log(JSON.stringify(report));
// The SDK may still hold a reconnection timer for an ended stream.
process.exit(failure ? 1 : 0);
