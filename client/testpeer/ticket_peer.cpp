// The other process of the ticket hand-over tests.
//
//   kyrcommon_ticket_peer read <name>    reads the block twice as the client library does and checks what
//                                        it gets: the sample ticket both times, the text once, the text
//                                        field zeroed and the counter at 1, then 2; the block keeps its name
//   kyrcommon_ticket_peer write <name>   writes the sample ticket into a new block and ends without
//                                        releasing it
//
// Ends with 0, or prints "ERROR <what>" and ends with 1.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "TicketBlockTestSupport.h"

namespace {

int fail(const std::string& what) {
  std::cout << "ERROR " << what << std::endl;
  return 1;
}

bool textFieldZero(const std::wstring& name) {
  const unsigned char* block =
      static_cast<const unsigned char*>(KYRCommon::openTicketSharedMemory(name, false).GetAddress());
  for (size_t k = 0; k < 2 * KYRCommon::kTicketTextUnits; ++k) {
    if (block[KYRCommon::kTicketTextOffset + k] != 0) return false;
  }
  return true;
}

int read(DORVI::ICore& core, const std::wstring& name) {
  velmokyr::authentication::KYRTicket ticket;
  if (KYRCommon::loadTicketFromSharedMemory(core, name.c_str(), ticket) != tickettest::sampleText())
    return fail("first text");
  const std::string first = tickettest::differenceFromSample(ticket);
  if (!first.empty()) return fail("first ticket:" + first);
  if (KYRCommon::getTicketSharedMemoryReadCount(name.c_str()) != 1) return fail("counter after one read");
  if (!textFieldZero(name)) return fail("text field after one read");
  velmokyr::authentication::KYRTicket again;
  if (!KYRCommon::loadTicketFromSharedMemory(core, name.c_str(), again).empty()) return fail("second text");
  const std::string second = tickettest::differenceFromSample(again);
  if (!second.empty()) return fail("second ticket:" + second);
  if (KYRCommon::getTicketSharedMemoryReadCount(name.c_str()) != 2) return fail("counter after two reads");
  // A reader never removes the writer's block.
  if (access(("/dev/shm/" + KYRCommon::wideStringToUtf8(name)).c_str(), F_OK) != 0) return fail("block gone");
  return 0;
}

int write(DORVI::ICore& core, const std::wstring& name) {
  const velmokyr::authentication::KYRTicket ticket = tickettest::sampleTicket();
  KYRCommon::storeTicketInSharedMemory(core, &ticket, L"", name.c_str());
  if (access(("/dev/shm/" + KYRCommon::wideStringToUtf8(name)).c_str(), F_OK) != 0) return fail("no block");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: kyrcommon_ticket_peer read|write <name>");
  const std::string mode = argv[1];
  const std::wstring name = KYRCommon::utf8CharsToWide(argv[2]);
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  int rc = 1;
  try {
    rc = mode == "read" ? read(*core, name) : mode == "write" ? write(*core, name) : fail("mode " + mode);
  } catch (const std::exception& e) {
    rc = fail(e.what());
  }
  core->shutdown(true);
  return rc;
}
