// An mDNS responder for the discovery tests, built on multicast-dns. It
// answers questions for the device service types with the services given
// as JSON on the command line, and after each answered question also sends
// one undecodable packet (a DNS header promising records that never come).
//
//   node mdns.js --interface 10.77.0.1 --services '[{"type":"_quarn._tcp",
//     "instance":"dev1","host":"dev1.local","port":55550,"ipv4":"10.77.0.1",
//     "ipv6":"fd00::1","txt":["txtvers=1","devid=50081","sn":...]}]'
//
// With "--family 6" it listens and answers over IPv6 (group ff02::fb) on the
// interface named by --interface (a name such as "qv0", not an address).
//
// Prints "READY 0" once listening; answers "questions" on stdin with
// "OK <number of questions seen>".
"use strict";
const dgram = require("dgram");
const readline = require("readline");

const args = process.argv.slice(2);
let iface = "0.0.0.0";
let services = [];
let family = 4;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--interface") iface = args[++i];
  else if (args[i] === "--services") services = JSON.parse(args[++i]);
  else if (args[i] === "--family") family = Number(args[++i]);
}

const v6 = family === 6;
const group = v6 ? "ff02::fb" : "224.0.0.251";
const mdns = v6
  ? require("multicast-dns")({
      type: "udp6",
      ip: group,
      interface: "::%" + iface,
      bind: "::",
      loopback: true,
      socket: dgram.createSocket({ type: "udp6", reuseAddr: true, ipv6Only: true }),
    })
  : require("multicast-dns")({ interface: iface, bind: "0.0.0.0", loopback: true, reuseAddr: true });
let questions = 0;
const garbage = dgram.createSocket({ type: v6 ? "udp6" : "udp4", reuseAddr: true });
garbage.bind(0, v6 ? "::" : iface, () => {
  if (v6) garbage.setMulticastInterface("::%" + iface);
});

mdns.on("query", (query) => {
  for (const q of query.questions) {
    if (q.type !== "PTR") continue;
    const matching = services.filter((s) => q.name === s.type + ".local");
    if (!matching.length) continue;
    questions++;
    const answers = [], additionals = [];
    for (const s of matching) {
      const full = s.instance + "." + s.type + ".local";
      answers.push({ name: q.name, type: "PTR", ttl: 120, data: full });
      additionals.push({ name: full, type: "SRV", ttl: 120, data: { port: s.port, target: s.host, priority: 0, weight: 0 } });
      additionals.push({ name: full, type: "TXT", ttl: 120, data: s.txt || [] });
      if (s.ipv4) additionals.push({ name: s.host, type: "A", ttl: 120, data: s.ipv4 });
      if (s.ipv6) additionals.push({ name: s.host, type: "AAAA", ttl: 120, data: s.ipv6 });
    }
    mdns.respond({ answers, additionals });
    // Header of a response with three answers, and nothing after it.
    const broken = Buffer.from([0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0xc0]);
    garbage.send(broken, 5353, group);
  }
});

mdns.on("ready", () => process.stdout.write("READY 0\n"));
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim() === "questions") process.stdout.write("OK " + questions + "\n");
  else process.stdout.write("ERR unknown\n");
});
rl.on("close", () => process.exit(0));
