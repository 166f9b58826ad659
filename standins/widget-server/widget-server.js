// Stand-in widget server for tests and the demo: prints its arguments, listens on the port it was given
// and behaves as WIDGET_STANDIN_MODE says:
//   (unset) serve until killed      hang: also ignore SIGTERM and SIGINT
//   crash: abort after start-up      exit: end with code 0 after start-up
// The session ticket comes in WS_KYR_TOKEN_DATA; only its length is printed. When WIDGET_STANDIN_TICKET_FILE
// names a file, the ticket is written there (mode 0600) so a test can compare it.
// The stand-in engine serves no web UI of its own. When WIDGET_STANDIN_WEBUI_PEER names the stand-in web-UI
// peer program, it is started as a child serving the modelling system's web-UI interfaces at the engine's
// address (setting cs.engine.uri), where the session host looks for them; WIDGET_STANDIN_WEBUI_PEER_ARGS adds
// its arguments (split at blanks). Its output lines come out prefixed with "webui-peer: "; it ends with this
// process's group, or at the end of its input when this process is gone.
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

const peer = process.env.WIDGET_STANDIN_WEBUI_PEER;
if (peer && settings['cs.engine.uri']) {
  const { spawn } = require('child_process');
  const extra = (process.env.WIDGET_STANDIN_WEBUI_PEER_ARGS || '').split(/\s+/).filter((a) => a.length > 0);
  const child = spawn(peer, ['--listen', 'tcp://' + settings['cs.engine.uri'], ...extra],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  let pending = '';
  child.stdout.on('data', (data) => {
    pending += data.toString();
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) console.log('webui-peer: ' + line);
  });
  child.on('error', (e) => console.error('webui-peer failed: ' + e.message));
  child.on('exit', (code, signal) => console.log('webui-peer ended: ' + (signal || code)));
}

const port = Number(settings['ws.port'] || 0);
const host = !settings['ws.host'] || settings['ws.host'] === '*' ? undefined : settings['ws.host'];
const server = net.createServer((socket) => socket.end('widget-server stand-in\n'));
server.on('error', (e) => {
  console.error('listen failed: ' + e.message);
  process.exit(2);
});
server.listen(port, host, () => console.log('listening: ' + server.address().port));
