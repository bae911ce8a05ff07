// What the interop clients run against: a small scripted Forgejo, an isolated environment, and
// `tarnwick serve` over HTTP on loopback.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const repo = { id: 7, name: "r", full_name: "o/r" };

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

// Answers GET /api/v1/repos/o/r and records every request as "METHOD path".
export async function startForgejo() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    if (req.method === "GET" && req.url === "/api/v1/repos/o/r") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(repo));
    } else {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ message: "not found" }));
    }
  });
  const port = await listen(server);
  return { requests, url: `http://127.0.0.1:${port}`, close: () => server.close() };
}

// A home of its own and nothing of ours inherited but PATH.
export function isolatedEnv(forgejoUrl, extra = {}) {
  const home = mkdtempSync(join(tmpdir(), "tarnwick-interop-"));
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_COLOR: "1",
    FORGEJO_HOST: forgejoUrl,
    ...extra,
  };
}

// Starts `serve` over HTTP with the token; resolves once it listens. stop() ends it with SIGINT and gives
// its exit and log.
export async function startHttpServer(binary, forgejoUrl, token) {
  // A port that was free a moment ago; the server reports port 0 as 0, so we must choose one.
  const probe = createServer();
  const port = await listen(probe);
  await new Promise((resolve) => probe.close(resolve));

  const env = isolatedEnv(forgejoUrl, { MCP_TRANSPORT: "http", MCP_HTTP_TOKEN: token, MCP_HTTP_ADDR: `127.0.0.1:${port}` });
  const server = spawn(binary, ["serve"], { env, stdio: ["ignore", "ignore", "pipe"] });
  const state = { log: "" };
  const exited = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    server.stderr.on("data", (chunk) => {
      state.log += chunk.toString();
      if (state.log.includes("starting tarnwick on http")) resolve();
    });
    exited.then(() => reject(new Error("server exited during start-up:\n" + state.log)));
  });
  return {
    url: new URL(`http://127.0.0.1:${port}/mcp`),
    log: () => state.log,
    stop: async () => {
      server.kill("SIGINT");
      return { ...(await exited), log: state.log };
    },
  };
}
