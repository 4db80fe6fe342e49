// A scripted MQTT broker over WebSocket (the `ws` package) for the tests of
// a cloud link's faults, with its own token service on a plain HTTP port.
// It reads packets only as far as it needs to: the CONNECT, the SUBSCRIBE
// (its packet id), PINGREQ and PUBLISH (echoed back on the subscribed topic).
//
//   node broker.js [--tls CERT KEY] [--host NAME] [--listen ADDRESS] [--api-listen ADDRESS]
//                  [--path PATH] [--url URL] [--realm JSON] [--mode MODE [ARG]]
//
// Modes:
//   normal        answers as a broker does
//   refuse N      answers the CONNECT with a CONNACK of return code N
//   subfail       answers the SUBSCRIBE with the failure code 0x80
//   silent        takes the WebSocket and never answers
//   nosuback      answers the CONNECT, never the SUBSCRIBE
//   nopong        never answers a PINGREQ
//   garbage HEX   sends the bytes HEX (one WebSocket frame) after the SUBACK
//   deaf          stops reading the socket after the SUBACK
//   flood N SIZE  sends N messages of SIZE bytes (each with its number
//                 first) on the subscribed topic after the SUBACK, at once
//
// The token service answers "<ws or wss>://<host>:<broker port><path>" (host
// "127.0.0.1" unless --host names one, path "/mqtt" unless --path does), or
// exactly --url's text, and the default realm "realm" or the string --realm
// gives as JSON (so that it may hold any character); the broker listens on
// --listen's address (127.0.0.1 unless given), the token service on
// --api-listen's (127.0.0.1 unless given). With --tls and a host name (not
// an address), the certificate is served only to a client that names that
// host (without a trailing dot) in the SNI; any other name, or none, fails
// the handshake.
// A WebSocket upgrade without the subprotocol "mqtt" is refused, and a text
// frame ends the connection: MQTT goes in binary frames. Prints "READY
// <token port> <broker port>"; control lines on stdin: "connections"
// answers "OK <WebSocket connections so far>", "tokens" "OK <token requests
// so far>", "frames" "OK <JSON list of the packet type of each frame
// received, 0 for an empty frame>", "pings" "OK <PINGREQs
// received>", "disconnects" "OK <DISCONNECTs received>", "paths" "OK <JSON
// list of the upgrade requests' targets>", "hosts" "OK <JSON list of their
// Host headers>".
"use strict";
const http = require("http");
const https = require("https");
const fs = require("fs");
const net = require("net");
const tlsModule = require("tls");
const readline = require("readline");
const WebSocket = require("ws");

const args = process.argv.slice(2);
let tls = null, host = "127.0.0.1", listenOn = "127.0.0.1", apiListenOn = "127.0.0.1", path = "/mqtt", url = null,
  mode = "normal", modeArg = null, modeArg2 = null, defaultRealm = "realm";
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--tls") { tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) }; }
  else if (args[i] === "--host") host = args[++i];
  else if (args[i] === "--listen") listenOn = args[++i];
  else if (args[i] === "--api-listen") apiListenOn = args[++i];
  else if (args[i] === "--path") path = args[++i];
  else if (args[i] === "--url") url = args[++i];
  else if (args[i] === "--realm") defaultRealm = JSON.parse(args[++i]);
  else if (args[i] === "--mode") {
    mode = args[++i];
    if (mode === "refuse" || mode === "garbage" || mode === "flood") modeArg = args[++i];
    if (mode === "flood") modeArg2 = Number(args[++i]);
  }
}

let connections = 0, tokenRequests = 0, pings = 0, disconnects = 0;
const paths = [], hosts = [], frames = [];

// Splits the stream into packets: [type, flags, body].
function packets(state, chunk) {
  state.buffer = Buffer.concat([state.buffer, chunk]);
  const out = [];
  for (;;) {
    const b = state.buffer;
    if (b.length < 2) break;
    let length = 0, mul = 1, i = 1;
    for (; i < 5 && i < b.length; i++) {
      length += (b[i] & 0x7f) * mul;
      mul *= 128;
      if (!(b[i] & 0x80)) break;
    }
    if (i >= b.length || b.length < i + 1 + length) break;
    out.push([b[0] >> 4, b[0] & 15, b.subarray(i + 1, i + 1 + length)]);
    state.buffer = b.subarray(i + 1 + length);
  }
  return out;
}

function remaining(n) {
  const bytes = [];
  do {
    let d = n % 128;
    n = Math.floor(n / 128);
    if (n > 0) d |= 0x80;
    bytes.push(d);
  } while (n > 0);
  return Buffer.from(bytes);
}

function publish(topic, payload) {
  const t = Buffer.from(topic);
  const body = Buffer.concat([Buffer.from([t.length >> 8, t.length & 255]), t, payload]);
  return Buffer.concat([Buffer.from([0x30]), remaining(body.length), body]);
}

function serve(ws, req) {
  connections++;
  paths.push(req.url);
  hosts.push(req.headers.host);
  const send = (bytes) => { if (ws.readyState === WebSocket.OPEN) ws.send(bytes, { binary: true }); };
  const state = { buffer: Buffer.alloc(0) };
  let topic = null;
  ws.on("error", () => {});
  ws.on("message", (data) => {
    if (typeof data === "string") { ws.terminate(); return; }
    frames.push(data.length ? data[0] >> 4 : 0);
    if (mode === "silent") return;
    for (const [type, , body] of packets(state, Buffer.from(data))) {
      if (type === 1) {  // CONNECT
        send(Buffer.from([0x20, 2, 0, mode === "refuse" ? Number(modeArg) : 0]));
      } else if (type === 8) {  // SUBSCRIBE
        const id = body.readUInt16BE(0);
        const n = body.readUInt16BE(2);
        topic = body.subarray(4, 4 + n).toString();
        if (mode === "nosuback") continue;
        send(Buffer.from([0x90, 3, id >> 8, id & 255, mode === "subfail" ? 0x80 : 0]));
        if (mode === "garbage") send(Buffer.from(modeArg, "hex"));
        if (mode === "deaf") ws._socket.pause();
        if (mode === "flood") {
          for (let k = 0; k < Number(modeArg); k++) {
            const head = Buffer.from(k + ":");
            send(publish(topic, Buffer.concat([head, Buffer.alloc(Math.max(0, modeArg2 - head.length), 46)])));
          }
        }
      } else if (type === 12) {  // PINGREQ
        pings++;
        if (mode !== "nopong") send(Buffer.from([0xd0, 0]));
      } else if (type === 3 && topic) {  // PUBLISH: echoed
        const n = body.readUInt16BE(0);
        send(publish(topic, body.subarray(2 + n)));
      } else if (type === 14) {  // DISCONNECT
        disconnects++;
        ws.close();
      }
    }
  });
}

async function main() {
  const sniName = host.replace(/\.$/, "");
  const named = tls && !net.isIP(host.replace(/^\[|\]$/g, ""));
  const brokerServer = !tls ? http.createServer()
    : !named ? https.createServer(tls)
    : https.createServer({
      SNICallback: (servername, done) => (servername === sniName
        ? done(null, tlsModule.createSecureContext(tls))
        : done(new Error("no certificate for " + servername))),
    });
  const wss = new WebSocket.Server({
    server: brokerServer,
    handleProtocols: (protocols) => (protocols.includes("mqtt") ? "mqtt" : false),
  });
  wss.on("connection", serve);
  await new Promise((resolve) => brokerServer.listen(0, listenOn, resolve));
  const brokerPort = brokerServer.address().port;
  const tokens = http.createServer((req, res) => {
    const u = new URL(req.url, "http://127.0.0.1");
    if (u.pathname !== "/iot-token/websocket-url") { res.writeHead(404); res.end(); return; }
    tokenRequests++;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ url: url !== null ? url : (tls ? "wss" : "ws") + "://" + host + ":" + brokerPort + path,
      defaultRealm }));
  });
  await new Promise((resolve) => tokens.listen(0, apiListenOn, resolve));
  process.stdout.write("READY " + tokens.address().port + " " + brokerPort + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const cmd = line.trim();
    if (cmd === "connections") process.stdout.write("OK " + connections + "\n");
    else if (cmd === "tokens") process.stdout.write("OK " + tokenRequests + "\n");
    else if (cmd === "frames") process.stdout.write("OK " + JSON.stringify(frames) + "\n");
    else if (cmd === "pings") process.stdout.write("OK " + pings + "\n");
    else if (cmd === "disconnects") process.stdout.write("OK " + disconnects + "\n");
    else if (cmd === "paths") process.stdout.write("OK " + JSON.stringify(paths) + "\n");
    else if (cmd === "hosts") process.stdout.write("OK " + JSON.stringify(hosts) + "\n");
    else process.stdout.write("ERR unknown " + cmd + "\n");
  });
  rl.on("close", () => process.exit(0));
}

main();
