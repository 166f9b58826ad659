// KYR tunnels opened through the client library's export against the stand-in server's WebSocket path, to
// a TCP echo server behind it; beside each, in the same run, the same echo server reached directly.
//   Throughput/0,1         1 MiB written and read back per iteration on one connection (a writer thread, so
//                          neither side stalls on full buffers), direct and through a ws tunnel
//   Bulk/0..3              100 MiB spread over 20 parallel connections, each sending its share and reading it
//                          back, every byte checked: 0 direct tcp (the anchor of ws), 1 through a tunnel over
//                          ws, 2 direct TLS to a TLS echo server (the anchor of wss), 3 through a tunnel over
//                          wss. The connections are made, and have carried a byte there and back (a
//                          tunnel's remote side opens after the accept), before the timing starts.
//                          Counters: the CPU time per iteration of the client library's network threads
//                          ("client": the tunnel's reactors) and of the stand-in process ("relay": its
//                          WebSocket relay), the client's share, and the share of this program's CPUs
//                          that were busy (with anything) meanwhile.
//   ConnectToFirstByte/0,1,2 a new connection, one byte there and back, direct and through a ws and a wss tunnel;
//                          the time is the mean, the counter p50_us the median
// KYR_BENCH_STANDIN and KYR_BENCH_CLIENT_LIBRARY name a kept stand-in program and client library (with its
// network module beside it) to run in place of the ones built beside this program.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KeptBuild.h"
#include "StandInProcess.h"
#include "VelmoHost.h"
#include "common/DynamicLib.h"
#include "testing/LocalhostCertificate.h"
#include "testing/TcpEcho.h"
#include "testing/TempDir.h"

namespace {

velmohost::Argument text(const std::string& t) {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Text;
  a.text = t;
  return a;
}
velmohost::Argument number(int v) {
  velmohost::Argument a;
  a.value = v;
  return a;
}

constexpr size_t kTotalBytes = 100u << 20;
constexpr int kConnections = 20;
constexpr size_t kShare = kTotalBytes / kConnections;
// Bytes a connection has sent and not yet read back: enough to keep every buffer on the way full.
constexpr size_t kWindow = 1u << 20;
constexpr size_t kChunk = 64u * 1024;
constexpr auto kLimit = std::chrono::seconds(60);

enum Mode { DirectTcp = 0, WsTunnel = 1, DirectTls = 2, WssTunnel = 3 };

// The bytes every connection sends, each from its own offset, so that a mix-up between connections shows.
const std::string& pattern() {
  static const std::string p = [] {
    std::string bytes(1u << 20, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return bytes;
  }();
  return p;
}

// The bytes of connection `k` from `at`, as many as fit in one piece of the pattern and `count`.
std::pair<const char*, size_t> piece(int k, size_t at, size_t count) {
  const std::string& p = pattern();
  const size_t from = (at + static_cast<size_t>(k) * 40993u) % p.size();
  return {p.data() + from, std::min(count, p.size() - from)};
}

int64_t clockTicks() {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return perSecond;
}

// utime + stime of a /proc stat file, in clock ticks; the name (field 2) may hold blanks.
int64_t statCpu(const std::string& file, std::string* name = nullptr) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::atoll(field.c_str());
    if (k == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// The CPU time of this process's threads whose names start "net" (the network module's reactor and tunnel
// threads), in seconds.
double clientNetworkCpu() {
  int64_t ticks = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      const int64_t t = statCpu(std::string("/proc/self/task/") + entry->d_name + "/stat", &name);
      if (name.compare(0, 3, "net") == 0) ticks += t;
    }
    ::closedir(dir);
  }
  return static_cast<double>(ticks) / static_cast<double>(clockTicks());
}

// Busy and idle clock ticks of the CPUs this process may run on, from /proc/stat: what the machine had to
// spare while a benchmark ran.
std::pair<int64_t, int64_t> cpuTicks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {0, 0};
  std::ifstream in("/proc/stat");
  std::string line;
  int64_t busy = 0, idle = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    int64_t v[8] = {};
    fields >> cpu;
    for (int64_t& x : v) fields >> x;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    // user nice system idle iowait irq softirq steal
    busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    idle += v[3] + v[4];
  }
  return {busy, idle};
}

double processCpu(pid_t pid) {
  return static_cast<double>(statCpu("/proc/" + std::to_string(pid) + "/stat")) / static_cast<double>(clockTicks());
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A TLS echo server on 127.0.0.1: the echo server's connection threads and bounds, each connection
// completing the handshake and sending back what it reads.
class TlsEcho {
public:
  explicit TlsEcho(const kyrtest::LocalhostCertificate& certificate) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), certificate.cert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), certificate.key().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS echo server: no certificate");
    }
    server_.reset(new kyrtest::TcpEcho([this](int c, const std::atomic<bool>& stop) { serve(c, stop); }));
  }
  uint16_t port() const { return server_->port(); }

private:
  void serve(int c, const std::atomic<bool>& stop) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each read and write ends within the bound, so the server's end never waits on a silent client.
    timeval bound{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), c);
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    if (SSL_accept(ssl.get()) != 1) return;
    while (!stop) {
      const int n = SSL_read(ssl.get(), buffer.get(), static_cast<int>(kChunk));
      if (n <= 0) {
        if (SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ || errno == EAGAIN) continue;
        return;
      }
      if (SSL_write(ssl.get(), buffer.get(), n) != n) return;
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  // Ends (and joins its threads) before the context goes.
  std::unique_ptr<kyrtest::TcpEcho> server_;
};

// One connection of the load: a non-blocking socket, TLS on it or not, that sends its share with at most
// kWindow bytes unanswered and checks what comes back.
class Pump {
public:
  Pump(int port, SSL_CTX* tls) : fd_(connectLoopback(port)) {
    if (fd_ < 0) throw std::runtime_error("no connection to port " + std::to_string(port));
    if (tls != nullptr) {
      // The blocking handshake ends within the bound.
      timeval bound{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Pump() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // One byte there and back: a tunnel opens its remote side after the accept, so a connection carries
  // bytes only once that is done. An error text, or empty.
  std::string warm() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    bool sent = false;
    char back = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!sent) {
        const long n = write("w", 1);
        if (n < 0) return "send failed";
        sent = n == 1;
      }
      const long n = read(&back, 1);
      if (n < 0) return "the connection ended before its first byte came back";
      if (n == 1) return back == 'w' ? std::string() : "bytes differ";
      pollfd p{fd_, static_cast<short>(POLLIN | (sent ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 100);
    }
    return "time is up";
  }

  // Sends `count` bytes of connection `k` and reads them back; an error text, or empty.
  std::string run(int k, size_t count) {
    size_t sent = 0, received = 0;
    std::vector<char> in(kChunk);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    bool writeBlocked = false;
    while (received < count) {
      if (std::chrono::steady_clock::now() > deadline) return "time is up";
      bool progress = false;
      if (sent < count && sent - received < kWindow && !writeBlocked) {
        const auto p = piece(k, sent, std::min({count - sent, kChunk, kWindow - (sent - received)}));
        const long n = write(p.first, p.second);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          progress = true;
        } else if (n < 0) {
          return "send failed";
        } else {
          writeBlocked = true;
        }
      }
      const long n = read(in.data(), std::min(in.size(), count - received));
      if (n < 0) return "the connection ended after " + std::to_string(received) + " bytes";
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        const auto p = piece(k, received + at, static_cast<size_t>(n) - at);
        if (std::memcmp(in.data() + at, p.first, p.second) != 0) return "bytes differ";
        at += p.second;
      }
      if (n > 0) {
        received += static_cast<size_t>(n);
        writeBlocked = false;
        progress = true;
      }
      if (!progress) {
        const bool wantOut = sent < count && sent - received < kWindow;
        pollfd p{fd_, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        writeBlocked = false;
      }
    }
    return std::string();
  }

private:
  // Bytes written, 0 when the socket takes none now, -1 on an error.
  long write(const char* data, size_t size) {
    if (ssl_ == nullptr) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  // Bytes read, 0 when none are there now, -1 at the end or on an error.
  long read(char* data, size_t size) {
    if (ssl_ == nullptr) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return n;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  int fd_;
  SSL* ssl_ = nullptr;
};

// The stand-in on one scheme with a tunnel "echo/bench" to an echo server of its own. Over a WebSocket
// remote the tunnel cannot tell a closed local client from one that only ended its sending, so it holds
// each remote connection until its idle bound passes; the stand-in holds the echo connection behind it,
// and the echo server takes only TcpEcho::kMaxConnections at once. Each run of a tunnelled benchmark
// (each repetition too) therefore gets a stand-in and echo server of its own.
struct Served {
  Served(const std::string& scheme, const kyrtest::LocalhostCertificate& certificate)
      : server(kyrbench::keptOr("KYR_BENCH_STANDIN", KYR_STANDIN_PROGRAM), seed(), scheme + "://127.0.0.1:0/ws-proxy/backend/",
               scheme == "wss" ? std::vector<std::string>{"--certificate", certificate.cert(), "--key", certificate.key()}
                               : std::vector<std::string>{}) {}
  std::string seed() {
    nlohmann::json seed;
    std::ifstream(std::string(KYR_STANDIN_TESTDATA) + "/seed.json") >> seed;
    seed["tunnels"] = {{{"id", 1}, {"context", "echo/bench"}, {"socketAddress", "127.0.0.1:" + std::to_string(echo.port())}}};
    std::ofstream(files.file("seed.json")) << seed.dump();
    return files.file("seed.json");
  }

  kyrtest::TcpEcho echo;
  kyrtest::TempDir files{"kyr-tunnel-bench"};
  velmohost::StandInProcess server;
};

// The library, signed in at one stand-in at a time, with its tunnel's local port.
struct Setup {
  Setup()
      : host(Common::programFolder() + "/standins/engine/v314",
             kyrbench::keptOr("KYR_BENCH_CLIENT_LIBRARY", KYR_CLIENT_LIBRARY)) {
    if (!certificate.made) throw std::runtime_error("no certificate");
    // The client trusts the stand-in's certificate. A trust file written moments ago may be written again
    // within its time stamp's tick, so the client reads it anew for every open; an installed one has long
    // settled: the run waits until this one has too (see Platform::isSettled).
    ::setenv("SSL_CERT_FILE", certificate.cert().c_str(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client, certificate.cert().c_str(), nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  }

  // The tunnel's local port through a fresh stand-in on `scheme`, the library signed out of the previous
  // one first.
  int tunnelPort(const std::string& scheme) {
    if (!scheme_.empty()) host.call("KYR_Finalize", {});
    scheme_.clear();
    served.reset();
    served.reset(new Served(scheme, certificate));
    host.resetModel();
    host.setStartupArguments({{"_kyr-modelname", "bench"}, {"_kyr-modelversion", "1.0"}});
    const int environment = host.defineString("environment", "ROOT");
    const int userName = host.defineString("userName", "alice");
    if (host.call("KYR_Initialize", {text(served->server.uri()), text(files.path()), text(""), text(""), number(0),
                                     number(environment), number(userName), text("correct horse")}) != 1)
      throw std::runtime_error("KYR_Initialize failed at " + served->server.uri());
    const int port = host.exported<int(const wchar_t*)>("KYR_Tunnel_Start")(L"echo/bench");
    if (port <= 0) throw std::runtime_error("KYR_Tunnel_Start failed");
    scheme_ = scheme;
    return port;
  }

  kyrtest::LocalhostCertificate certificate;
  kyrtest::TempDir files{"kyr-tunnel-files"};
  velmohost::VelmoHost host;
  kyrtest::TcpEcho echo;
  TlsEcho tlsEcho{certificate};
  SSL_CTX* client = nullptr;
  std::unique_ptr<Served> served;
  // The scheme the library is signed in on, empty when it is not.
  std::string scheme_;
};

bool setupMade = false;

Setup& setup() {
  // Never destroyed: the library's threads and the stand-in live to the program's end.
  static Setup* s = new Setup();
  setupMade = true;
  return *s;
}

int64_t tunnelled(benchmark::State& state) { return state.range(0); }

int portOf(int64_t tunnelled) { return tunnelled != 0 ? setup().tunnelPort("ws") : setup().echo.port(); }

void BM_Throughput(benchmark::State& state) {
  const std::string block(1 << 20, 'x');
  kyrtest::TcpClient client(portOf(tunnelled(state)));
  if (!client.connected()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    std::thread writer([&] { client.send(block); });
    const std::string back = client.receive(block.size());
    writer.join();
    if (back.size() != block.size()) {
      state.SkipWithError("short echo");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.SetLabel(tunnelled(state) != 0 ? "tunnel" : "direct");
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* const kLabels[] = {"direct tcp", "ws tunnel", "direct tls", "wss tunnel"};

void BM_Bulk(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  Setup& s = setup();
  int port = 0;
  try {
    port = mode == DirectTcp   ? s.echo.port()
           : mode == DirectTls ? s.tlsEcho.port()
                               : s.tunnelPort(mode == WsTunnel ? "ws" : "wss");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<std::unique_ptr<Pump>> pumps;
  try {
    for (int k = 0; k < kConnections; ++k) pumps.emplace_back(new Pump(port, mode == DirectTls ? s.client : nullptr));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Every connection open end to end before the timing, the anchors' (whose handshakes are done) alike.
  for (const auto& pump : pumps) {
    const std::string error = pump->warm();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const pid_t relay = s.served && (mode == WsTunnel || mode == WssTunnel) ? s.served->server.pid() : -1;
  double clientCpu = 0, relayCpu = 0;
  int64_t busyTicks = 0, idleTicks = 0;
  for (auto _ : state) {
    const auto ticks0 = cpuTicks();
    const double client0 = clientNetworkCpu(), relay0 = relay > 0 ? processCpu(relay) : 0;
    std::vector<std::string> errors(kConnections);
    std::vector<std::thread> threads;
    for (int k = 0; k < kConnections; ++k) threads.emplace_back([&, k] { errors[k] = pumps[k]->run(k, kShare); });
    for (auto& t : threads) t.join();
    const auto ticks1 = cpuTicks();
    busyTicks += ticks1.first - ticks0.first;
    idleTicks += ticks1.second - ticks0.second;
    clientCpu += clientNetworkCpu() - client0;
    if (relay > 0) relayCpu += processCpu(relay) - relay0;
    for (const std::string& e : errors) {
      if (!e.empty()) {
        state.SkipWithError(e.c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotalBytes));
  state.counters["client_cpu_s"] = benchmark::Counter(clientCpu, benchmark::Counter::kAvgIterations);
  state.counters["relay_cpu_s"] = benchmark::Counter(relayCpu, benchmark::Counter::kAvgIterations);
  if (clientCpu + relayCpu > 0) state.counters["client_share"] = clientCpu / (clientCpu + relayCpu);
  // The share of the CPUs the benchmark may use that were busy (with anything) while it ran.
  if (busyTicks + idleTicks > 0)
    state.counters["cpus_busy"] = static_cast<double>(busyTicks) / static_cast<double>(busyTicks + idleTicks);
  state.SetLabel(kLabels[mode]);
}
BENCHMARK(BM_Bulk)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectToFirstByte(benchmark::State& state) {
  // 0 direct, 1 through a ws tunnel, 2 through a wss tunnel.
  const int64_t kind = state.range(0);
  int port = 0;
  try {
    port = kind == 2 ? setup().tunnelPort("wss") : portOf(kind);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kyrtest::TcpClient client(port);
    if (client.roundTrip("x") != "x") {
      state.SkipWithError("no echo");
      return;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // A few slow opens (a wake-up of an idle processor, a thread made) move the mean: the median beside it.
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2];
  }
  state.SetLabel(kind == 2 ? "wss tunnel" : kind != 0 ? "tunnel" : "direct");
}
// A bounded number of connections, below what the run's own echo server takes at once (see Served).
BENCHMARK(BM_ConnectToFirstByte)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(kyrtest::TcpEcho::kMaxConnections - 4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

// The library is finalised before the program ends, as a model ends it: its threads must be gone before the
// process's static objects are destroyed at exit.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setupMade) setup().host.call("KYR_Finalize", {});
  return 0;
}
