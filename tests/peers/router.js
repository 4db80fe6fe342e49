// A message router for the tests, built on the json-rpc-2.0 package. It
// serves the router methods on a Unix socket and/or loopback TCP and relays
// the lines of each connection to a simulated device chain over TCP, or
// answers them itself ("echo" connections).
//
//   node router.js [--unix PATH] [--tcp] [--version 1.3]
//                  [--conn NAME=PORT]... [--echo NAME]...
//
// Prints "READY <tcp port or 0>" once listening. Reads control lines on
// stdin and answers each with one line on stdout:
//   version X        announce API version X from now on
//   drop | swap | dup   the next batch goes missing / comes after the
//                    following one / comes twice
//   error NAME TEXT  calls routing_error on every client for NAME
//   failwarmup       the next routing_warmup fails
//   calls            "OK " + JSON list of [method, params] received so far
//   kill             closes every client stream
//   mute             stops answering status_ping
"use strict";
const net = require("net");
const fs = require("fs");
const readline = require("readline");
const { JSONRPCServer, JSONRPCClient, JSONRPCServerAndClient } = require("json-rpc-2.0");

const args = process.argv.slice(2);
let unixPath = null, useTcp = false, version = "1.3";
const chains = new Map();   // name -> chain port
const echoes = new Set();
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === "--unix") unixPath = args[++i];
  else if (a === "--tcp") useTcp = true;
  else if (a === "--version") version = args[++i];
  else if (a === "--conn") { const [n, p] = args[++i].split("="); chains.set(n, Number(p)); }
  else if (a === "--echo") echoes.add(args[++i]);
}

const calls = [];
const clients = new Set();
let pending = [];        // one-shot batch faults: "drop", "swap", "dup"
let failWarmup = false;
let muted = false;

function clientApi() {
  const minor = Number(version.split(".")[1] || 0);
  return minor >= 2 ? 2 : 1;
}

// One client stream and its JSON-RPC peer.
function serve(socket) {
  const session = { socket, links: new Map(), numbers: new Map(), held: new Map() };
  clients.add(session);
  const rpc = new JSONRPCServerAndClient(
    new JSONRPCServer({ errorListener: () => {} }),
    new JSONRPCClient((request) => {
      if (!socket.destroyed) socket.write(JSON.stringify(request) + "\n");
    }));
  session.rpc = rpc;
  const record = (name) => (params) => { calls.push([name, params]); };

  rpc.addMethod("status_getApiVersion", (p) => { record("status_getApiVersion")(p); return version; });
  rpc.addMethod("client_setVersion", (p) => { record("client_setVersion")(p); return null; });
  rpc.addMethod("status_ping", (p) => {
    record("status_ping")(p);
    if (muted) return new Promise(() => {});
    return null;
  });
  rpc.addMethod("routing_listConnections", (p) => {
    record("routing_listConnections")(p);
    const list = [];
    for (const [n, port] of chains) list.push({ type: "tcp", id: n, hostname: "127.0.0.1", tcp_port: port });
    for (const n of echoes) list.push({ type: "serial", id: n, serial_port: n, baud_rate: 115200 });
    return list;
  });
  rpc.addMethod("routing_warmup", (p) => {
    record("routing_warmup")(p);
    const name = p[0];
    if (failWarmup) { failWarmup = false; throw new Error("port is busy"); }
    if (echoes.has(name)) { session.links.set(name, null); return null; }
    if (!chains.has(name)) throw new Error("unknown connection " + name);
    return new Promise((resolve, reject) => {
      const dev = net.connect(chains.get(name), "127.0.0.1", () => {
        dev.setNoDelay(true);
        session.links.set(name, dev);
        resolve(null);
      });
      dev.on("error", (e) => reject(e));
      let buffer = "";
      dev.on("data", (d) => {
        buffer += d.toString("latin1");
        const lines = buffer.split("\n");
        buffer = lines.pop();
        const batch = lines.map((l) => l.replace(/\r$/, "")).filter((l) => l.length > 0);
        if (batch.length) deliver(session, name, batch);
      });
    });
  });
  rpc.addMethod("routing_cooldown", (p) => {
    record("routing_cooldown")(p);
    const dev = session.links.get(p[0]);
    if (dev) dev.destroy();
    session.links.delete(p[0]);
    return null;
  });
  rpc.addMethod("routing_sendMessage", (p) => {
    record("routing_sendMessage")(p);
    const [name, line] = p;
    if (!session.links.has(name)) return;
    const dev = session.links.get(name);
    if (dev) dev.write(line + "\n");
    else deliver(session, name, [line]);
  });

  let buffer = "";
  socket.on("data", (d) => {
    buffer += d.toString("utf8");
    const lines = buffer.split("\n");
    buffer = lines.pop();
    for (const line of lines) {
      if (!line.trim()) continue;
      let msg;
      try { msg = JSON.parse(line); } catch (e) { socket.destroy(); return; }
      rpc.receiveAndSend(msg);
    }
  });
  const end = () => {
    clients.delete(session);
    for (const dev of session.links.values()) if (dev) dev.destroy();
    rpc.rejectAllPendingRequests("closed");
  };
  socket.on("close", end);
  socket.on("error", () => {});
}

// Sends the lines as numbered batches, one line per batch for API 1.0
// clients, applying the faults asked for.
function deliver(session, name, lines) {
  const batches = clientApi() === 2 ? [lines] : lines.map((l) => [l]);
  for (const batch of batches) {
    const n = session.numbers.get(name) || 0;
    session.numbers.set(name, (n + 1) >>> 0);
    const send = (b, no) => {
      const params = clientApi() === 2 ? [name, b, no] : [name, b[0], no];
      session.rpc.client.notify("routing_reply", params);
    };
    const fault = pending.shift();
    if (fault === "drop") continue;
    if (fault === "swap") { session.held.set(name, [batch, n]); continue; }
    send(batch, n);
    if (fault === "dup") send(batch, n);
    const held = session.held.get(name);
    if (held) { session.held.delete(name); send(held[0], held[1]); }
  }
}

function listen(server, ...where) {
  return new Promise((resolve) => server.listen(...where, () => resolve(server)));
}

async function main() {
  if (unixPath) {
    try { fs.unlinkSync(unixPath); } catch (e) {}
    await listen(net.createServer(serve), unixPath);
  }
  let port = 0;
  if (useTcp) {
    const s = await listen(net.createServer(serve), 0, "127.0.0.1");
    port = s.address().port;
  }
  process.stdout.write("READY " + port + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const [cmd, ...rest] = line.trim().split(" ");
    if (cmd === "version") version = rest[0];
    else if (cmd === "drop" || cmd === "swap" || cmd === "dup") pending.push(cmd);
    else if (cmd === "failwarmup") failWarmup = true;
    else if (cmd === "mute") muted = true;
    else if (cmd === "kill") { for (const c of clients) c.socket.destroy(); }
    else if (cmd === "error") {
      for (const c of clients) c.rpc.client.request("routing_error", [rest[0], rest.slice(1).join(" ")]).catch(() => {});
    } else if (cmd === "calls") { process.stdout.write("OK " + JSON.stringify(calls) + "\n"); return; }
    else { process.stdout.write("ERR unknown " + cmd + "\n"); return; }
    process.stdout.write("OK\n");
  });
  rl.on("close", () => process.exit(0));
}

main();
