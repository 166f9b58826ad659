#pragma once

// The ticket hand-over block: a program that has signed a user in writes the ticket into a named shared
// memory block and passes the block's name to the modelling-system process it starts, whose client library
// reads it once. The layout is the one the Windows build writes, little-endian:
//
//   offset 0     4096 bytes  the ticket record in the "binary" record encoding, its first <length> bytes
//   offset 4096   256 bytes  a text of at most 128 UTF-16LE units, zero-padded (no zero after 128 units)
//   offset 4352     4 bytes  length: int32, bytes of the encoded ticket; 0 for none
//   offset 4356     4 bytes  pick-up counter: int32, 0 when written, raised by 1 on every read
//
// The blocks a process has open are kept in a process-wide table by name. A block belongs to the user who
// made it (see HBXThread::SharedMemory); its writer removes its name once it sees it picked up, when it
// releases it, or at the latest when the process exits normally.

#include <cstddef>
#include <cstdint>
#include <string>

#include "DORVI/ICore.h"
#include "DORVI/IRecord.h"
#include "KYRCommon/SharedMemory.h"

namespace KYRCommon {

constexpr size_t kTicketBlockSize = 4360;
constexpr size_t kTicketFieldSize = 4096;
constexpr size_t kTicketTextOffset = 4096;
constexpr size_t kTicketTextUnits = 128;
constexpr size_t kTicketLengthOffset = 4352;
constexpr size_t kTicketCounterOffset = 4356;

// The table's block of that name; otherwise a new block (create) or the existing one, entered in the
// table. ServiceException 1516 when it can be neither made nor opened (a name in use, a block of another
// user or open to others, one too small for the layout).
HBXThread::SharedMemory& openTicketSharedMemory(const std::wstring& name, bool create);

// Writes the ticket (a KYRTicket) and the text into a new block, or over the table's block of that name,
// and returns the name (a new GUID when `name` is null or empty). ServiceException 1515 for a null ticket.
// A ticket that cannot be encoded, or whose encoding does not fit its field, is stored as none.
std::wstring storeTicketInSharedMemory(DORVI::ICore& core, const DORVI::IRecord* ticket, const wchar_t* text,
                                       const wchar_t* name = nullptr);

// Reads the block's ticket into `ticket` and returns its text, then zeroes the text and raises the
// counter; a block this process wrote loses its name. A length outside the ticket field, or bytes that do
// not decode, give no ticket. ServiceException 1516 when there is no such block for this user.
std::wstring loadTicketFromSharedMemory(DORVI::ICore& core, const wchar_t* name, DORVI::IRecord& ticket);

// The pick-up counter. A writer that sees it above 0 removes the block's name; its mapping stays.
int getTicketSharedMemoryReadCount(const wchar_t* name);
// Unmaps the block and drops it from the table; a block this process wrote loses its name too.
void releaseTicketSharedMemory(const wchar_t* name);
void closeTicketSharedMemory(const wchar_t* name);
bool hasTicketSharedMemory(const wchar_t* name);

}  // namespace KYRCommon
