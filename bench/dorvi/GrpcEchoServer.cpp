// The server process of the two-process benchmark's gRPC anchor: a synchronous gRPC server of
// kyrbench.EchoService on 127.0.0.1 (port chosen by the system, printed as "PORT <n>"). It ends when its
// standard input ends.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "CallBenchSupport.h"

int main() {
  callbench::EchoServiceImpl service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cout << "ERROR cannot start the gRPC server" << std::endl;
    return 1;
  }
  std::cout << "PORT " << port << std::endl;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  server->Shutdown();
  return 0;
}
