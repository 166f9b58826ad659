// Stand-in widget server for tests and the demo: prints its arguments, listens on the port it was given
// and behaves as WIDGET_STANDIN_MODE says:
//   (unset) serve until killed      hang: also ignore SIGTERM and SIGINT
//   crash: abort after start-up      exit: end with code 0 after start-up
// The session ticket comes in WS_KYR_TOKEN_DATA; only its length is printed. When WIDGET_STANDIN_TICKET_FILE
// names a file, the ticket is written there (mode 0600) so a test can compare it.
'use strict';
const fs = require('fs');
const net = require('net');

const settings = {};
for (const arg of process.argv.slice(2)) {
  console.log('arg: ' + arg);
  const m = /^--([^=]+)=(.*)$/s.exec(arg);
  if (m) settings[m[1]] = m[2];
}
console.log('pid: ' + process.pid);
process.stderr.write('widget-server stand-in on stderr\n');

const ticket = process.env.WS_KYR_TOKEN_DATA;
console.log('ticket: ' + (ticket === undefined ? 'none' : ticket.length + ' characters'));
if (ticket !== undefined && process.env.WIDGET_STANDIN_TICKET_FILE)
  fs.writeFileSync(process.env.WIDGET_STANDIN_TICKET_FILE, ticket, { mode: 0o600 });
if (process.env.WIDGET_STANDIN_LONG_LINE)
  console.log('x'.repeat(Number(process.env.WIDGET_STANDIN_LONG_LINE)));

const mode = process.env.WIDGET_STANDIN_MODE || '';
if (mode === 'crash') process.abort();
if (mode === 'exit') process.exit(0);
if (mode === 'hang') {
  process.on('SIGTERM', () => console.log('ignoring SIGTERM'));
  process.on('SIGINT', () => console.log('ignoring SIGINT'));
}

const port = Number(settings['ws.port'] || 0);
const host = !settings['ws.host'] || settings['ws.host'] === '*' ? undefined : settings['ws.host'];
const server = net.createServer((socket) => socket.end('widget-server stand-in\n'));
server.on('error', (e) => {
  console.error('listen failed: ' + e.message);
  process.exit(2);
});
server.listen(port, host, () => console.log('listening: ' + server.address().port));
