// A message router for the tests, built on the json-rpc-2.0 package. It
// serves the router methods on a Unix socket and/or loopback TCP and relays
// the lines of each connection to a simulated device chain over TCP, or
// answers them itself ("echo" connections). With --pad N every message
// written to a client is followed by N bytes of white space (spaces, tabs,
// carriage returns and line feeds) in the same write: on cloud links each
// message then takes several KB.
//
//   node router.js [--unix PATH] [--tcp] [--version 1.3] [--pad N]
//                  [--conn NAME=PORT]... [--echo NAME]...
//                  [--cloud CLOUD_ID --token TOKEN --realm DEFAULT_REALM
//                   [--tls CERT KEY]]
//
// With --cloud it also runs an MQTT broker (aedes over websocket-stream) and
// the token service on one loopback HTTP port, and serves the router methods
// to every client that publishes on "<realm>/message-router/CLOUD_ID/<id>/rpc",
// answering on "<realm>/message-router/<id>/CLOUD_ID/rpc".
//
// With --tls as well, the same token service and broker are also served
// over HTTPS on a second port, and the token service answers a request for
// "<api>/wss/iot-token/websocket-url" with "wss://localhost:<https port>/mqtt"
// (from either port).
//
// Prints "READY <tcp port or 0>" once listening ("READY <tcp> <http>" with
// --cloud, "READY <tcp> <http> <https>" with --tls). Reads control lines on
// stdin and answers each with one line on stdout:
//   version X        announce API version X from now on
//   drop | swap | dup   the next batch goes missing / comes after the
//                    following one / comes twice
//   error NAME TEXT  calls routing_error on every client for NAME
//   failwarmup       the next routing_warmup fails
//   calls            "OK " + JSON list of [method, params] received so far
//   kill             closes every client stream
//   mute             stops answering status_ping
//   deaf             stops reading every client stream (their writes pile up)
//   deep N           calls routing_error on every client with an id nested
//                    N arrays deep
//   flood NAME N L   sends N batches of L empty lines for NAME to every
//                    client, as fast as the stream takes them
//   blob N           writes N spaces to every client in one write (one
//                    MQTT message on cloud links)
//   stream N         from now on writes N single spaces to every open cloud
//                    link each millisecond (0 stops)
//   tokens           "OK " + JSON list of the tokens the token service got
//   host NAME        the token service names NAME as the ws:// broker's host
//                    from now on (127.0.0.1 until then)
//   url URL | off    the token service answers URL as the broker's address
//                    from now on; "off" goes back to its own broker
//   hold [off]       the token service takes requests from now on and
//                    answers none; "off" answers those held and the next;
//                    "held" answers "OK <requests held now>"
//   silent [off]     takes new client streams (over TCP, the Unix socket or
//                    the cloud) from now on and never answers them; "off"
//                    serves new ones again
//   cut              closes every broker connection (the cloud links' own)
//   answer METHOD TEXT   from now on METHOD answers TEXT (a call's result)
//   refuse METHOD TEXT   from now on METHOD fails with the error message TEXT
//   name TEXT        routing_listConnections lists a connection TEXT as well
//   plain            undoes answer, refuse and name
//   errorof NAME TEXT   as "error", with TEXT as below
// where TEXT is a JSON array of texts and counts, each text repeated as
// often as the count after it: ["\u001b[2J", 1, "x", 1048576].
"use strict";
const net = require("net");
const fs = require("fs");
const readline = require("readline");
const { JSONRPCServer, JSONRPCClient, JSONRPCServerAndClient } = require("json-rpc-2.0");

const args = process.argv.slice(2);
let unixPath = null, useTcp = false, version = "1.3";
let cloudId = null, expectedToken = "", defaultRealm = "realm", tlsFiles = null, brokerHost = "127.0.0.1";
let brokerUrl = null;      // "url"
let tokenHold = false;     // "hold"
const heldTokens = [];
let silentToNew = false;  // "silent"
const silenced = [];      // the streams it leaves unanswered
const tokens = [];
const chains = new Map();   // name -> chain port
const echoes = new Set();
let padding = "";           // --pad
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === "--pad") padding = " \t\r\n".repeat(Math.ceil(Number(args[++i]) / 4)).slice(0, Number(args[i]));
  else if (a === "--unix") unixPath = args[++i];
  else if (a === "--tcp") useTcp = true;
  else if (a === "--version") version = args[++i];
  else if (a === "--conn") { const [n, p] = args[++i].split("="); chains.set(n, Number(p)); }
  else if (a === "--echo") echoes.add(args[++i]);
  else if (a === "--cloud") cloudId = args[++i];
  else if (a === "--token") expectedToken = args[++i];
  else if (a === "--realm") defaultRealm = args[++i];
  else if (a === "--tls") tlsFiles = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}

const calls = [];
let broker = null;       // the aedes instance with --cloud
const clients = new Set();
let pending = [];        // one-shot batch faults: "drop", "swap", "dup"
let failWarmup = false;
let muted = false;
const overrides = new Map();  // "answer" / "refuse": method -> { result } or { error }
const extraNames = [];       // "name"
let streamTimer = null;  // the "stream" control
let streamed = 0;        // its messages not yet handled by the broker

function clientApi() {
  const minor = Number(version.split(".")[1] || 0);
  return minor >= 2 ? 2 : 1;
}

// One client stream and its JSON-RPC peer.
function serve(socket) {
  if (silentToNew) {
    silenced.push(socket);
    socket.on("error", () => {});
    return;
  }
  const session = { socket, links: new Map(), numbers: new Map(), held: new Map() };
  clients.add(session);
  const rpc = new JSONRPCServerAndClient(
    new JSONRPCServer({ errorListener: () => {} }),
    new JSONRPCClient((request) => {
      if (!socket.destroyed) socket.write(JSON.stringify(request) + "\n" + padding);
    }));
  session.rpc = rpc;
  const record = (name) => (params) => { calls.push([name, params]); };
  // Every method answers as "answer" or "refuse" set it, when they did.
  const addMethod = rpc.addMethod.bind(rpc);
  rpc.addMethod = (name, fn) => addMethod(name, (p) => {
    const o = overrides.get(name);
    if (!o) return fn(p);
    record(name)(p);
    if ("error" in o) throw new Error(o.error);
    return o.result;
  });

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
    for (const n of extraNames) list.push({ type: "serial", id: n, serial_port: "/dev/null", baud_rate: 115200 });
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

// A TEXT of the control lines: ["text", count, ...] joined.
function spell(json) {
  const parts = JSON.parse(json);
  let out = "";
  for (let i = 0; i < parts.length; i += 2) out += parts[i].repeat(parts[i + 1]);
  return out;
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
  let ready = "READY " + port;
  if (cloudId) ready += " " + (await startCloud());
  process.stdout.write(ready + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const [cmd, ...rest] = line.trim().split(" ");
    if (cmd === "version") version = rest[0];
    else if (cmd === "drop" || cmd === "swap" || cmd === "dup") pending.push(cmd);
    else if (cmd === "failwarmup") failWarmup = true;
    else if (cmd === "host") brokerHost = rest[0];
    else if (cmd === "url") brokerUrl = rest[0] === "off" ? null : rest[0];
    else if (cmd === "hold") {
      tokenHold = rest[0] !== "off";
      if (!tokenHold) { for (const answer of heldTokens.splice(0)) answer(); }
    }
    else if (cmd === "silent") silentToNew = rest[0] !== "off";
    else if (cmd === "mute") muted = true;
    else if (cmd === "answer") overrides.set(rest[0], { result: spell(rest.slice(1).join(" ")) });
    else if (cmd === "refuse") overrides.set(rest[0], { error: spell(rest.slice(1).join(" ")) });
    else if (cmd === "name") extraNames.push(spell(rest.join(" ")));
    else if (cmd === "plain") { overrides.clear(); extraNames.length = 0; }
    else if (cmd === "cut") { if (broker) for (const id of Object.keys(broker.clients)) broker.clients[id].conn.destroy(); }
    else if (cmd === "kill") { for (const c of clients) c.socket.destroy(); }
    else if (cmd === "deaf") { for (const c of clients) if (c.socket.pause) c.socket.pause(); }
    else if (cmd === "deep") {
      const n = Number(rest[0]);
      const id = "[".repeat(n) + "]".repeat(n);
      const text = '{"jsonrpc":"2.0","method":"routing_error","params":["x","y"],"id":' + id + "}\n";
      for (const c of clients) c.socket.write(text);
    } else if (cmd === "blob") {
      const text = " ".repeat(Number(rest[0]));
      for (const c of clients) c.socket.write(text);
    } else if (cmd === "stream") {
      const n = Number(rest[0]);
      if (streamTimer) clearInterval(streamTimer);
      streamTimer = null;
      if (n > 0) {
        streamTimer = setInterval(() => {
          for (const c of clients) {
            if (!c.socket.cloud || c.socket.gone) continue;
            // At most a few hundred in the broker at once, so that the
            // answers to the clients' calls are not queued behind them.
            for (let i = 0; i < n && streamed < 200; i++) {
              streamed++;
              c.socket.write(" ", () => streamed--);
            }
          }
        }, 1);
      }
    } else if (cmd === "flood") {
      const [name, count, lines] = [rest[0], Number(rest[1]), Number(rest[2])];
      const batch = new Array(lines).fill("");
      for (const c of clients) {
        for (let i = 0; i < count; i++) deliver(c, name, batch);
      }
    }
    else if (cmd === "error") {
      for (const c of clients) c.rpc.client.request("routing_error", [rest[0], rest.slice(1).join(" ")]).catch(() => {});
    } else if (cmd === "errorof") {  // errorof NAME TEXT: the same with a TEXT as "answer" takes it
      for (const c of clients) c.rpc.client.request("routing_error", [rest[0], spell(rest.slice(1).join(" "))]).catch(() => {});
    } else if (cmd === "tokens") { process.stdout.write("OK " + JSON.stringify(tokens) + "\n"); return; }
    else if (cmd === "held") { process.stdout.write("OK " + heldTokens.length + "\n"); return; }
    else if (cmd === "calls") { process.stdout.write("OK " + JSON.stringify(calls) + "\n"); return; }
    else { process.stdout.write("ERR unknown " + cmd + "\n"); return; }
    process.stdout.write("OK\n");
  });
  rl.on("close", () => process.exit(0));
}

// The broker, the token service and the router's side of the cloud link.
async function startCloud() {
  const http = require("http");
  const EventEmitter = require("events");
  const aedes = require("aedes")();
  broker = aedes;
  const websocket = require("websocket-stream");
  let secure = null;
  const tokenService = (req, res) => {
    if (tokenHold) { heldTokens.push(() => tokenService(req, res)); return; }
    const u = new URL(req.url, "http://127.0.0.1");
    const wss = u.pathname === "/wss/iot-token/websocket-url";
    if (u.pathname !== "/iot-token/websocket-url" && !(wss && secure)) { res.writeHead(404); res.end(); return; }
    const token = u.searchParams.get("token");
    tokens.push(token);
    if (token !== expectedToken) { res.writeHead(403); res.end(); return; }
    res.writeHead(200, { "content-type": "application/json" });
    const url = brokerUrl ? brokerUrl : wss ? "wss://localhost:" + secure.address().port + "/mqtt"
      : "ws://" + brokerHost + ":" + server.address().port + "/mqtt";
    res.end(JSON.stringify({ url, defaultRealm }));
  };
  const server = http.createServer(tokenService);
  websocket.createServer({ server }, aedes.handle);
  if (tlsFiles) {
    secure = require("https").createServer(tlsFiles, tokenService);
    websocket.createServer({ server: secure }, aedes.handle);
    await listen(secure, 0, "127.0.0.1");
  }
  // A link whose client went away gets no more streamed messages, and its
  // device connections close, as a router's do when its client goes.
  aedes.on("clientDisconnect", (client) => {
    for (const link of links.values()) {
      if (link.clientId !== client.id) continue;
      link.gone = true;
      link.destroy();
    }
  });
  const links = new Map();
  aedes.subscribe("+/message-router/" + cloudId + "/+/rpc", (packet, cb) => {
    const [realm, , , id] = packet.topic.split("/");
    const key = realm + "/" + id;
    let link = links.get(key);
    if (!link) {
      link = new EventEmitter();
      link.destroyed = false;
      link.cloud = true;
      link.clientId = realm + "-" + id;
      link.write = (text, done) => aedes.publish({ cmd: "publish", topic: realm + "/message-router/" + id + "/" + cloudId + "/rpc",
        payload: Buffer.from(text), qos: 0, retain: false, dup: false }, done || (() => {}));
      link.destroy = () => { link.destroyed = true; links.delete(key); link.emit("close"); };
      links.set(key, link);
      serve(link);
    }
    link.emit("data", packet.payload);
    // The broker hands over the next queued message from within cb: called
    // at once, a flood of messages would nest one call per message.
    setImmediate(cb);
  }, () => {});
  await listen(server, 0, "127.0.0.1");
  return server.address().port + (secure ? " " + secure.address().port : "");
}

main();
