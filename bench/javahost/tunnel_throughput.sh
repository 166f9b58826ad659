#!/usr/bin/env bash
# Throughput through a javahost tunnel beside direct loopback, in one run.
#   bench/javahost/tunnel_throughput.sh [build folder] [seconds per measurement]
# Needs the build's javahost, the network module and the test jar (cmake --build <build> --target javahost
# netrel javahost_testjar). Sends with iperf3 when it is there, else (or with KYR_BENCH_SENDER=python3) with a
# python3 sender and receiver.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-3}"
bin="$build/bin"
for f in javahost netrel2-vc141_x64_Release.dll kyrtest-probe.jar; do
  [ -e "$bin/$f" ] || { echo "missing $bin/$f: build javahost, netrel and javahost_testjar first" >&2; exit 1; }
done
libjvm="$(readlink -f /usr/lib/jvm/default-java/lib/server/libjvm.so)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 300); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

server_port="$(free_port)"
tunnel_port="$(free_port)"

if [ "${KYR_BENCH_SENDER:-}" != python3 ] && command -v iperf3 >/dev/null; then
  tool=iperf3
  iperf3 -s -p "$server_port" >/dev/null 2>&1 &
  pids+=($!)
  measure() {
    iperf3 -c 127.0.0.1 -p "$1" -t "$seconds" -J |
      python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))'
  }
else
  tool=python3
  python3 -u -c '
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
# The sender ends its data with one "E" (a tunnel need not pass on a half-close); the answer is the count.
def drain(c):
    n = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        n += len(d)
        if d.endswith(b"E"):
            c.sendall(str(n).encode())
            break
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
' "$server_port" &
  pids+=($!)
  measure() {
    python3 -c '
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
c = socket.create_connection(("127.0.0.1", port)); buf = b"x" * (1 << 20)
start = time.monotonic(); sent = 0
while time.monotonic() - start < seconds:
    c.sendall(buf); sent += len(buf)
c.sendall(b"E"); got = int(c.recv(64)); took = time.monotonic() - start
print("%.0f" % (got / took / 1e6))
' "$1" "$seconds"
  }
fi
wait_port "$server_port"

# javahost with the test jar and one tunnel to the receiver.
mkdir -p "$work/host"
cp "$bin/javahost" "$work/host/javahost"
cat >"$work/tunnels.json" <<JSON
{"tunnels": [{"bindURI": "tcp://127.0.0.1:$tunnel_port", "connectURI": "tcp://127.0.0.1:$server_port"}]}
JSON
cat >"$work/host/javahost.cfg" <<JSON
{"serviceName": "kyrbench", "tunnelConfigFile": "$work/tunnels.json",
 "config": {"jvmDllPath": "$libjvm", "jvmJarPath": "$bin/kyrtest-probe.jar", "jvmOptions": ["-Xmx64m"],
            "stdOutFile": "$work/out.txt", "stdErrFile": "$work/err.txt",
            "startMethod": {"className": "kyrtest.Probe", "methodName": "start", "params": ["$work/record"]},
            "stopMethod": {"className": "kyrtest.Probe", "methodName": "stop", "params": ["$work/record"]}}}
JSON
LD_LIBRARY_PATH="$bin" "$work/host/javahost" --console >"$work/host.out" 2>&1 &
host=$!
pids+=($host)
wait_port "$tunnel_port"

direct="$(measure "$server_port")"
tunnel="$(measure "$tunnel_port")"
kill -INT "$host" 2>/dev/null || true

echo "sender: $tool, $seconds s per measurement"
printf '%-28s %8s MB/s\n' "direct loopback" "$direct" "javahost tunnel" "$tunnel"
python3 -c "print('tunnel / direct: %.2f' % ($tunnel / $direct))"
