// Pull throughput of one 256 MiB file through a served file retriever over loopback tcp, file to file, in
// the "binary" and "json" encodings, beside a plain tcp copy of the same bytes from file to file in the
// same run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"
#include "velmokyr/FileTransfer.h"

namespace {

// Two benchmarks move the same source file to a target file, so their byte rates can be compared.
// One serves the file from one core and pulls it through a stub made by a second core; the other
// streams it from a sender thread to the benchmark's own thread. Both count the bytes that arrive,
// report an error on a mismatch with kFileBytes, and delete the target in each iteration.
constexpr uint64_t kFileBytes = uint64_t{256} << 20;


// The source file, written once for the whole run.
const kyrtest::TempDir& folder() {
  static const kyrtest::TempDir dir("kyr-pull-bench");
  // Runs in the first call only, before that benchmark's timed loop. A failed write is remembered,
  // so each later call throws as well.
  static const bool written = kyrtest::writePseudoRandomFile(dir.file("source"), kFileBytes);
  if (!written) throw std::runtime_error("cannot write the source file");
  return dir;
}

void BM_PullFile(benchmark::State& state) {
  const bool binary = state.range(0) == 0;
  const std::string source = folder().file("source");
  const std::string target = folder().file("target");
  Common::SmartPtr<DORVI::ICore> serving(authtest::makeCore(true, true));
  // Only this core changes with the argument; the serving core is built alike for both encodings.
  Common::SmartPtr<DORVI::ICore> pulling(authtest::makeCore(binary, true));
  // Port 0 lets the system choose a free port; the pulling side learns the address from the uri
  // that object2uri returns.
  Common::SmartPtr<DORVI::IConnectionService> listen(serving->startListenService("tcp://127.0.0.1:0", ""));
  for (auto _ : state) {
    Common::SmartPtr<velmokyr::ServedFile> served(new velmokyr::ServedFile(source, L"source"));
    serving->activate(served.get(), __FILE__, __LINE__);
    {
      // The inner block releases the stub, then the remote object, before the served file is
      // deactivated.
      Common::SmartPtr<DORVI::IRemoteObject> remote(pulling->uri2object(listen->object2uri(served.get()).c_str(), ""));
      Common::SmartPtr<velmokyr::storage::IFileRetriever> retriever(
          velmokyr::storage::FileRetrieverStub::create(remote.get()));
      if (velmokyr::pullFile(*retriever, target) != kFileBytes) state.SkipWithError("short transfer");
    }
    serving->deactivate(served.get());
    std::remove(target.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.SetLabel(binary ? "binary" : "json");
  pulling->shutdown(true);
  listen->close();
  serving->shutdown(true);
}

// The same bytes read from the file, sent over one tcp connection on 127.0.0.1 in chunks of the same size
// and written to the target file.
void BM_RawTcpCopy(benchmark::State& state) {
  const std::string source = folder().file("source");
  const std::string target = folder().file("target");
  for (auto _ : state) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zeroed port asks for any free one, and getsockname writes the chosen port back into
    // address, which the sender connects to. Listening before the thread starts lets its connect
    // succeed even ahead of accept.
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      state.SkipWithError("cannot listen");
      break;
    }
    std::thread sender([&] {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        std::FILE* in = std::fopen(source.c_str(), "rb");
        std::vector<unsigned char> chunk(velmokyr::kFileChunkBytes);
        for (size_t n; in != nullptr && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
          // send may take less than offered: with n at 1000 and 600 taken, the next call offers
          // 400 from offset 600.
          for (size_t sent = 0; sent < n;) {
            const ssize_t k = ::send(s, chunk.data() + sent, n - sent, 0);
            if (k <= 0) break;
            sent += static_cast<size_t>(k);
          }
        }
        if (in != nullptr) std::fclose(in);
      }
      ::close(s);
    });
    const int peer = ::accept(server, nullptr, nullptr);
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::vector<unsigned char> chunk(velmokyr::kFileChunkBytes);
    uint64_t received = 0;
    // recv returns 0 once the sender has closed its socket and everything is read.
    for (ssize_t n; (n = ::recv(peer, chunk.data(), chunk.size(), 0)) > 0;) {
      std::fwrite(chunk.data(), 1, static_cast<size_t>(n), out);
      received += static_cast<uint64_t>(n);
    }
    std::fclose(out);
    ::close(peer);
    ::close(server);
    // Joined only after receiving ends, since a sender facing full socket buffers would never
    // finish.
    sender.join();
    std::remove(target.c_str());
    if (received != kFileBytes) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.SetLabel("tcp");
}

// Wall time is used because part of the work runs outside the benchmark's thread.
BENCHMARK(BM_RawTcpCopy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullFile)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullFile)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
