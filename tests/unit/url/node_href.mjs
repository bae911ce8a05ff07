// Reads the case table named on the command line and prints, for each case, how Node's URL parses it.
import { readFileSync } from "node:fs";

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const results = cases.map(({ input, base }) => {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return {
      ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(results));
