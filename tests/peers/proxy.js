// An HTTP proxy for the tests: CONNECT tunnels (what a cloud link's broker
// connection uses) and plain forwarded requests (what libcurl sends for an
// http:// address through http_proxy), each counted.
//
//   node proxy.js [--refuse [STATUS]]
//
// --refuse: every CONNECT gets "403 Forbidden", or the status line's rest
// STATUS gives as a JSON string (so that it may hold any byte below 256).
//
// A target host under ".test" (which no resolver knows) is reached at
// 127.0.0.1, as the test program's own lookups find it. Prints "READY <port>"; control lines on stdin: "tunnels" answers
// "OK <JSON list of the CONNECT targets>", "auths" "OK <JSON list of their
// Proxy-Authorization headers>" ("" where none), "forwards" "OK <count>".
"use strict";
const http = require("http");
const net = require("net");
const readline = require("readline");

const refuseAt = process.argv.indexOf("--refuse");
const refuse = refuseAt >= 0;
const refusal = refuse && process.argv[refuseAt + 1] !== undefined
  ? Buffer.from(JSON.parse(process.argv[refuseAt + 1]), "latin1") : Buffer.from("403 Forbidden");

function address(host) {
  const bare = host.replace(/^\[|\]$/g, "");
  return /\.test\.?$/i.test(bare) ? "127.0.0.1" : bare;
}
const tunnels = [], auths = [];
let forwards = 0;

const server = http.createServer((req, res) => {
  forwards++;
  const u = new URL(req.url);
  const out = http.request({ host: address(u.hostname), port: u.port, path: u.pathname + u.search, method: req.method,
    headers: req.headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  out.on("error", () => { res.writeHead(502); res.end(); });
  req.pipe(out);
});

server.on("connect", (req, client, head) => {
  tunnels.push(req.url);
  auths.push(req.headers["proxy-authorization"] || "");
  client.on("error", () => {});
  if (refuse) {
    client.end(Buffer.concat([Buffer.from("HTTP/1.1 "), refusal, Buffer.from("\r\nContent-Length: 0\r\n\r\n")]));
    return;
  }
  const colon = req.url.lastIndexOf(":");
  const host = address(req.url.slice(0, colon));
  const target = net.connect(Number(req.url.slice(colon + 1)), host, () => {
    client.write("HTTP/1.1 200 Connection established\r\n\r\n");
    if (head.length) target.write(head);
    target.pipe(client);
    client.pipe(target);
  });
  target.on("error", () => client.destroy());
  client.on("close", () => target.destroy());
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write("READY " + server.address().port + "\n");
});

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const cmd = line.trim();
  if (cmd === "tunnels") process.stdout.write("OK " + JSON.stringify(tunnels) + "\n");
  else if (cmd === "auths") process.stdout.write("OK " + JSON.stringify(auths) + "\n");
  else if (cmd === "forwards") process.stdout.write("OK " + forwards + "\n");
  else process.stdout.write("ERR unknown " + cmd + "\n");
});
rl.on("close", () => process.exit(0));
