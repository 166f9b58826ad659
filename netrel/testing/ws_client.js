// WebSocket client (node's ws, Debian's node-ws) for the server tests.
// node ws_client.js URI CAFILE SIZE...: sends one binary message of each size (bytes i % 251), then the text
// message "dropped", reads binary messages until as many bytes came back, reporting "MSG <len>" for each
// and "SAME <bool>" for the whole; then closes with 1000 and reports "CLOSED". Failures: "ERROR <text>".
// Ends on its own after 20 s at the latest.
'use strict';
let WebSocket;
try {
  WebSocket = require('ws');
} catch (e) {
  WebSocket = require('/usr/share/nodejs/ws');  // Debian's module folder, unknown to other node builds
}
const fs = require('fs');

const [uri, ca, ...sizes] = process.argv.slice(2);
const pattern = (n) => Buffer.from(Array.from({length: n}, (_, i) => i % 251));
const sent = Buffer.concat(sizes.map((s) => pattern(Number(s))));
const timer = setTimeout(() => { console.log('ERROR timeout'); process.exit(1); }, 20000);

const ws = new WebSocket(uri, {ca: fs.readFileSync(ca), maxPayload: 0});
const got = [];
let total = 0;
ws.on('open', () => {
  console.log('OPEN');
  for (const s of sizes) ws.send(pattern(Number(s)), {binary: true});
  ws.send('dropped');
});
ws.on('message', (data) => {
  console.log('MSG ' + data.length);
  got.push(data);
  total += data.length;
  if (total >= sent.length) {
    console.log('SAME ' + (Buffer.concat(got).equals(sent) ? 'True' : 'False'));
    ws.close(1000);
  }
});
ws.on('close', () => {
  console.log('CLOSED');
  clearTimeout(timer);
});
ws.on('error', (e) => console.log('ERROR ' + e.message));
