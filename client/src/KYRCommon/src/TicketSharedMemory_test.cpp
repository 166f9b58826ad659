#include "KYRCommon/TicketSharedMemory.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "testing/LogCapture.h"
#include "TicketBlockTestSupport.h"
#include "velmokyr/authentication/Records.h"

extern char** environ;

namespace {

using KYRCommon::kTicketCounterOffset;
using KYRCommon::kTicketLengthOffset;
using KYRCommon::kTicketTextOffset;
using tickettest::sampleTicket;
using velmokyr::authentication::KYRTicket;

const char* const kSampleTicketJson =
    R"({"user": {"entity": 42, "environment": "env", "username": "\u00e4lice"}, "dnsName": "kyr.example",)"
    R"( "groups": [1, 2, 3], "sequenceNumber": 7, "expiration": 1099511627776, "useAD": true,)"
    R"( "ticketHash": "hash", "apiKey": "key-\u00fc", "mfa_required": false})";

Common::SmartPtr<DORVI::ICore> makeCore() {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

std::wstring freshTicketMemoryName() {
  std::wstring name;
  KYRCommon::newGuidString(name);
  return name;
}

bool blockExists(const std::wstring& name) { return access(("/dev/shm/" + KYRCommon::wideStringToUtf8(name)).c_str(), F_OK) == 0; }

// Runs a program with one more environment entry and waits for it at most `ms`; its exit code, or -1 when
// it was killed or had to be.
int run(const std::vector<std::string>& argv, const std::string& extraEnvironment, int ms = 30000) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string extra = extraEnvironment;
  if (!extra.empty()) env.push_back(&extra[0]);
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The other process, reading or writing the block of that name (see testpeer/ticket_peer.cpp); 0 when it
// found everything as expected.
int runPeer(const std::string& mode, const std::wstring& name) {
  return run({kyrtest::binaryDir() + "/kyrcommon_ticket_peer", mode, KYRCommon::wideStringToUtf8(name)}, "");
}

// The python3 reader's verdict on the block's bytes (0 when they match `expected`).
int pythonCheck(const std::wstring& name, const std::string& expected) {
  return run({"/usr/bin/python3", kyrtest::sourceDir() + "/client/src/KYRCommon/testing/ticket_block_check.py",
              KYRCommon::wideStringToUtf8(name), expected},
             "");
}

unsigned char* blockBytes(const std::wstring& name) {
  return static_cast<unsigned char*>(KYRCommon::openTicketSharedMemory(name, false).GetAddress());
}

void setInt32(unsigned char* at, int32_t value) { std::memcpy(at, &value, 4); }

// Checks the code and the whole text of the client exception a call raises.
template <class Call>
void expectServiceException(Call call, int code, const char* text) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const ServiceException& e) {
    EXPECT_EQ(e.getErrorCode(), code);
    EXPECT_STREQ(e.what(), text);
  }
}

class TicketHandOver : public ::testing::Test {
protected:
  ~TicketHandOver() override { core->shutdown(true); }
  Common::SmartPtr<DORVI::ICore> core = makeCore();
};

// The writer's block is read by a second process: the python3 reader sees the layout byte for byte, the
// reading process gets ticket and text once (the text is zeroed, the counter steps to 1 and then 2), and
// the writer, seeing it picked up, removes the block's name.
TEST_F(TicketHandOver, ASecondProcessReadsTheBlockAsLaidOut) {
  const KYRTicket ticket = sampleTicket();
  const std::wstring name = KYRCommon::storeTicketInSharedMemory(*core, &ticket, tickettest::sampleText());
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(pythonCheck(name, std::string(R"({"counter": 0, "text": "p\u00e4ss \ud83d\udd11", "zeroText": false,)") +
                                  R"( "ticket": )" + kSampleTicketJson + "}"),
            0);
  EXPECT_EQ(KYRCommon::getTicketSharedMemoryReadCount(name.c_str()), 0);
  EXPECT_TRUE(blockExists(name));

  EXPECT_EQ(runPeer("read", name), 0);

  EXPECT_EQ(pythonCheck(name, std::string(R"({"counter": 2, "text": "", "zeroText": true, "ticket": )") +
                                  kSampleTicketJson + "}"),
            0);
  EXPECT_EQ(KYRCommon::getTicketSharedMemoryReadCount(name.c_str()), 2);
  EXPECT_FALSE(blockExists(name));
  EXPECT_TRUE(KYRCommon::hasTicketSharedMemory(name.c_str()));
  KYRCommon::releaseTicketSharedMemory(name.c_str());
  EXPECT_FALSE(KYRCommon::hasTicketSharedMemory(name.c_str()));
}

// A writer that ends without releasing its block still takes the block's name with it.
TEST_F(TicketHandOver, AWriterRemovesItsBlocksWhenItExits) {
  const std::wstring name = freshTicketMemoryName();
  EXPECT_EQ(runPeer("write", name), 0);
  EXPECT_FALSE(blockExists(name));
  // A released block that was never picked up goes as well.
  const KYRTicket ticket = sampleTicket();
  KYRCommon::storeTicketInSharedMemory(*core, &ticket, L"", name.c_str());
  EXPECT_TRUE(blockExists(name));
  KYRCommon::releaseTicketSharedMemory(name.c_str());
  EXPECT_FALSE(blockExists(name));
}

TEST_F(TicketHandOver, AMissingBlockOrTicketRaisesItsOwnError) {
  const std::wstring missing = freshTicketMemoryName();
  KYRTicket ticket;
  expectServiceException([&] { KYRCommon::loadTicketFromSharedMemory(*core, missing.c_str(), ticket); }, 1516,
                         "Ticket share error/Could not allocate memory [error 1516].");
  expectServiceException([&] { KYRCommon::getTicketSharedMemoryReadCount(missing.c_str()); }, 1516,
                         "Ticket share error/Could not allocate memory [error 1516].");
  EXPECT_FALSE(KYRCommon::hasTicketSharedMemory(missing.c_str()));
  expectServiceException([&] { KYRCommon::storeTicketInSharedMemory(*core, nullptr, L"", missing.c_str()); },
                         1515, "Ticket share error/Ticket to share cannot be NULL [error 1515].");
  EXPECT_FALSE(blockExists(missing));
}

// Blocks are made owner-only and never taken over; a reader takes only its own user's owner-only block
// that is large enough for the layout.
TEST_F(TicketHandOver, OnlyOwnOwnerOnlyBlocksAreMadeOrRead) {
  const KYRTicket ticket = sampleTicket();
  const std::wstring name = KYRCommon::storeTicketInSharedMemory(*core, &ticket, L"");
  struct stat info {};
  ASSERT_EQ(stat(("/dev/shm/" + KYRCommon::wideStringToUtf8(name)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  KYRCommon::releaseTicketSharedMemory(name.c_str());

  struct Planted {
    const char* what;
    mode_t mode;
    off_t size;
    bool otherUser;
    bool readable;  // a reader of this user may take it
  };
  const Planted planted[] = {
      {"a block of the right shape made first by another process of this user", 0600, 4360, false, true},
      {"a block others may read", 0644, 4360, false, false},
      {"a block too small for the layout", 0600, 100, false, false},
      {"a block of another user", 0600, 4360, true, false},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.what);
    if (p.otherUser && geteuid() != 0) continue;  // only root can give a block away
    const std::wstring plantedName = freshTicketMemoryName();
    const std::string path = "/" + KYRCommon::wideStringToUtf8(plantedName);
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, p.mode), 0);
    ASSERT_EQ(ftruncate(fd, p.size), 0);
    if (p.otherUser) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    ASSERT_EQ(pwrite(fd, "planted", 7, 0), 7);
    expectServiceException(
        [&] { KYRCommon::storeTicketInSharedMemory(*core, &ticket, L"", plantedName.c_str()); }, 1516,
        "Ticket share error/Could not allocate memory [error 1516].");
    EXPECT_FALSE(KYRCommon::hasTicketSharedMemory(plantedName.c_str()));
    KYRTicket read;
    if (p.readable) {
      KYRCommon::loadTicketFromSharedMemory(*core, plantedName.c_str(), read);
      // Read here, it is still not this process's to write, nor to remove.
      expectServiceException(
          [&] { KYRCommon::storeTicketInSharedMemory(*core, &ticket, L"", plantedName.c_str()); }, 1516,
          "Ticket share error/Could not allocate memory [error 1516].");
      KYRCommon::releaseTicketSharedMemory(plantedName.c_str());
      EXPECT_TRUE(blockExists(plantedName));
    } else {
      expectServiceException([&] { KYRCommon::loadTicketFromSharedMemory(*core, plantedName.c_str(), read); },
                             1516, "Ticket share error/Could not allocate memory [error 1516].");
      EXPECT_FALSE(KYRCommon::hasTicketSharedMemory(plantedName.c_str()));
    }
    char kept[8] = {};
    EXPECT_EQ(pread(fd, kept, 7, 0), 7);
    EXPECT_STREQ(kept, "planted");
    close(fd);
    shm_unlink(path.c_str());
  }
}

// A length field outside the ticket field gives no ticket and nothing is read past the field; text and
// counter are handled as for any read. A length of 0 is a block without a ticket.
TEST_F(TicketHandOver, ALengthOutsideTheTicketFieldGivesNoTicket) {
  const KYRTicket ticket = sampleTicket();
  for (const int32_t length : {4097, 4360, INT32_MAX, -1, 0}) {
    SCOPED_TRACE(length);
    const std::wstring name = KYRCommon::storeTicketInSharedMemory(*core, &ticket, L"code");
    setInt32(blockBytes(name) + kTicketLengthOffset, length);
    KYRTicket read;
    EXPECT_EQ(KYRCommon::loadTicketFromSharedMemory(*core, name.c_str(), read), L"code");
    EXPECT_TRUE(read.user.username.empty());
    EXPECT_TRUE(read.groups.empty());
    EXPECT_EQ(KYRCommon::getTicketSharedMemoryReadCount(name.c_str()), 1);
    KYRCommon::releaseTicketSharedMemory(name.c_str());
  }
}

// The text field holds at most 128 units, with no zero after the 128th, and a pair of surrogates is never
// split; the reader takes exactly what the field holds.
TEST_F(TicketHandOver, TheTextIsCutTo128Units) {
  const KYRTicket ticket = sampleTicket();
  struct Case {
    std::wstring text;
    std::wstring kept;
    };
  const Case cases[] = {
      {std::wstring(130, L'a'), std::wstring(128, L'a')},
      {std::wstring(127, L'b') + L"\U0001F511", std::wstring(127, L'b')},
      {std::wstring(126, L'c') + L"\U0001F511" + L"x", std::wstring(126, L'c') + L"\U0001F511"},
  };
  for (const Case& c : cases) {
    const std::wstring name = KYRCommon::storeTicketInSharedMemory(*core, &ticket, c.text.c_str());
    std::string keptText;
    for (wchar_t ch : c.kept) {
      char unit[16];
      if (ch >= 0x10000) {
        const unsigned v = static_cast<unsigned>(ch) - 0x10000;
        snprintf(unit, sizeof(unit), "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        snprintf(unit, sizeof(unit), "\\u%04x", static_cast<unsigned>(ch));
      }
      keptText += unit;
    }
    EXPECT_EQ(pythonCheck(name, R"({"text": ")" + keptText + R"(", "counter": 0})"), 0);
    KYRTicket read;
    EXPECT_EQ(KYRCommon::loadTicketFromSharedMemory(*core, name.c_str(), read), c.kept);
    const unsigned char* field = blockBytes(name) + kTicketTextOffset;
    EXPECT_EQ(std::vector<unsigned char>(field, field + 256), std::vector<unsigned char>(256, 0));
    KYRCommon::releaseTicketSharedMemory(name.c_str());
  }
}

// Storing again under a name in the table overwrites the block whole; a ticket whose encoding does not fit
// its field is stored as none.
TEST_F(TicketHandOver, StoringAgainOverwritesAndAnOversizedTicketIsNone) {
  const KYRTicket first = sampleTicket();
  const std::wstring name = KYRCommon::storeTicketInSharedMemory(*core, &first, L"first");
  setInt32(blockBytes(name) + kTicketCounterOffset, 5);
  KYRTicket second;
  second.user.username = L"bob";
  EXPECT_EQ(KYRCommon::storeTicketInSharedMemory(*core, &second, L"", name.c_str()), name);
  EXPECT_EQ(pythonCheck(name, R"({"counter": 0, "text": "", "ticket": {"user": {"entity": 0, "environment": "",)"
                              R"( "username": "bob"}, "dnsName": "", "groups": [], "sequenceNumber": 0,)"
                              R"( "expiration": 0, "useAD": false, "ticketHash": "", "apiKey": "",)"
                              R"( "mfa_required": false}})"),
            0);

  KYRTicket oversized = sampleTicket();
  oversized.apiKey.assign(5000, L'k');
  KYRCommon::storeTicketInSharedMemory(*core, &oversized, L"", name.c_str());
  EXPECT_EQ(pythonCheck(name, R"({"counter": 0, "ticket": null})"), 0);
  KYRTicket none;
  KYRCommon::loadTicketFromSharedMemory(*core, name.c_str(), none);
  EXPECT_TRUE(none.apiKey.empty());
  // Picked up in the process that wrote it: the name goes at once, the mapping stays until released.
  EXPECT_FALSE(blockExists(name));
  EXPECT_EQ(KYRCommon::getTicketSharedMemoryReadCount(name.c_str()), 1);
  KYRCommon::releaseTicketSharedMemory(name.c_str());
}

}  // namespace
