/*
 * Supplies the engine's two loggers, each looked up once, and its random numbers, handed out from
 * a batch under a lock.
 */
#include "LogOutputStream.h"

#include <openssl/rand.h>

namespace websocket {

log4cxx::LoggerPtr engineAccessLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.EngineAccess");
  return l;
}

log4cxx::LoggerPtr engineErrorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.EngineError");
  return l;
}

uint32_t RandomNumbers::operator()() {
  std::lock_guard<std::mutex> guard(lock_);
  if (used_ == kPerDraw) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(numbers_), sizeof numbers_) != 1) {
      // used_ stays at kPerDraw, so the next call tries OpenSSL again.
      if (!fallback_) fallback_.reset(new std::random_device);
      return static_cast<uint32_t>((*fallback_)());
    }
    used_ = 0;
  }
  return numbers_[used_++];
}

}  // namespace websocket
