// The binary framing checked against an independent peer: a python3 script with its own decoder and
// python3-crcmod's CRC-16/ARC reads the frames the library writes and writes frames the library reads,
// through a socket pair.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BinaryInternalException.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "net/IChannel.h"
#include "PeerTestSupport.h"
#include "testing/LogCapture.h"

namespace BinaryEncoding {
namespace {

using dorvitest::SocketStreams;

TEST(BinaryPeerTest, PythonPeerReadsOurFramesAndWeReadItsFrames) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  dorvitest::PythonPeer peer(sv[1], "dorvi/testing/binary_peer.py", "3");
  // The parent's copy of the peer's end has to go: while it stayed open, the stream could not end
  // when the peer finishes, and the receive loop below would stop on its timeout instead of
  // io.ended.
  close(sv[1]);
  ASSERT_TRUE(peer.spawned());
  SocketStreams io(sv[0]);
  Common::SmartPtr<PacketProtocol> p(new PacketProtocol(nullptr, 16384, "UTF-8"));

  // commit returns false while part of the packet is still unsent, so it is repeated on the same
  // packet once the socket is writable again, and the packet is released only after commit has
  // returned true.
  auto send = [&](DORVI::IPacket* packet) {
    for (int round = 0; !packet->commit(&io); ++round) {
      ASSERT_LT(round, 1000);
      ASSERT_TRUE(io.wait(POLLOUT, 5000));
    }
    packet->release();
  };
  DORVI::IPacket* first = p->createOutPacket(nullptr);
  DORVI::IPacketInserter& in = first->getPacketInserter();
  in.insertInt(0, 1);
  in.insertString(1, "abc");
  in.insertLong(2, -2);
  in.insertDouble(3, 1.5);
  in.insertIntVector(4, {3, 2, 1});
  in.insertAnyA(5, DORVI::AnyA(short(2)));
  in.insertWString(6, L"\u00e4x");
  in.insertBoolVector(7, {true, false, true});
  send(first);
  // 40000 bytes do not fit into two buffers of 16384. The pattern repeats every 251 bytes, which
  // does not divide the buffer size: byte 16384 is 69, not 0, so a buffer lost or sent twice would
  // shift the values.
  std::vector<unsigned char> big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i % 251);
  DORVI::IPacket* second = p->createOutPacket(nullptr);
  second->getPacketInserter().insertByteVector(0, big);
  send(second);

  // The peer's frames, then its two damaged headers, each refused with its text.
  Common::SmartPtr<DORVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  std::vector<DORVI::IPacket*> packets;
  std::vector<std::string> errors;
  DORVI::IPacket* packet = nullptr;
  // The same packet pointer goes into every call, so a packet that is only partly received carries
  // over to the next one. It is set to null once a finished packet is stored, so that the next
  // frame starts a new one. A refused header only adds its text to errors and the loop goes on,
  // which lets the second one be read too.
  for (int events = 0; !io.ended && events < 100000; ++events) {
    if (!io.wait(POLLIN, 10000)) break;
    try {
      if (receiver->receiveData(&io, packet)) {
        packets.push_back(packet);
        packet = nullptr;
      }
    } catch (const InternalException& e) {
      errors.push_back(e.what());
    }
  }
  if (packet) packet->release();
  // This exit code is the test's only sign of how the peer read the two frames sent above.
  EXPECT_EQ(0, peer.exitCode(std::chrono::seconds(20)));

  ASSERT_EQ(2u, packets.size());
  DORVI::IPacketExtractor& out = packets[0]->getPacketExtractor();
  int i = 0;
  std::string s;
  int64_t l = 0;
  double d = 0;
  std::vector<int> iv;
  DORVI::AnyA any;
  std::wstring ws;
  std::vector<bool> bv;
  out.extractInt(0, i);
  out.extractString(1, s);
  out.extractLong(2, l);
  out.extractDouble(3, d);
  out.extractIntVector(4, iv);
  out.extractAnyA(5, any);
  out.extractWString(6, ws);
  out.extractBoolVector(7, bv);
  EXPECT_EQ(2, i);
  EXPECT_EQ("python", s);
  EXPECT_EQ(-3, l);
  EXPECT_EQ(2.5, d);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<int>{1, 2, 3}), iv);
  EXPECT_TRUE(any == DORVI::AnyA(short(-7)));
  EXPECT_EQ(L"\u00f6y", ws);
  EXPECT_EQ((std::vector<bool>{false, true, true}), bv);
  std::vector<unsigned char> received;
  packets[1]->getPacketExtractor().extractByteVector(0, received);
  ASSERT_EQ(70000u, received.size());
  bool same = true;
  // 70000 bytes need a fifth buffer, as four hold 65536. One flag gathers the result, so a
  // mismatch fails once and not for each byte.
  for (size_t k = 0; k < received.size(); ++k) same = same && received[k] == static_cast<unsigned char>((k * 7) % 256);
  EXPECT_TRUE(same);
  for (DORVI::IPacket* done : packets) done->release();

  // The order matters, and the second text shows that its header carried a matching CRC, because
  // verify checks the CRC before the version.
  EXPECT_EQ((std::vector<std::string>{"packet-header CRC invalid",
                                      "packet version mismatch, expected '0.1', but got '0.2'"}),
            errors);
  close(sv[0]);
}

}  // namespace
}  // namespace BinaryEncoding
