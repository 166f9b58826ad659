#pragma once

namespace socketio {

// The streams of a channel whose bytes are exactly its socket's (no TLS, no framing): a relay between two
// such channels moves the bytes through a pipe of its own with splice, so they never pass through its
// memory. The calls behave as the channel's recv and send do, ends and failures included.
// Thread: as the channel's recv and send.
class IPipeReadStream {
public:
  // Returned by recvIntoPipe when the socket holds bytes but the pipe has no slot left for them.
  static constexpr int kPipeFull = -2;
  // One move of at most `size` bytes from the socket into the pipe's write end `pipeFd`: the count, 0 at
  // the end of the stream, -1 on failure or when the socket holds nothing now, kPipeFull.
  virtual int recvIntoPipe(int pipeFd, int size) = 0;

protected:
  ~IPipeReadStream() = default;
};

class IPipeWriteStream {
public:
  // One move of at most `size` bytes from the pipe's read end `pipeFd` into the socket: the count taken,
  // 0 when the socket's buffer is full, -1 on failure (logged).
  virtual int sendFromPipe(int pipeFd, int size) = 0;

protected:
  ~IPipeWriteStream() = default;
};

}  // namespace socketio
