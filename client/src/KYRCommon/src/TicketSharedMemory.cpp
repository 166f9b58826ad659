#include "KYRCommon/TicketSharedMemory.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"

namespace KYRCommon {

namespace {

struct OpenBlock {
  HBXThread::SharedMemory memory;
  bool made = false;    // made by this process: only such a block is written again
  bool linked = false;  // made here and its name not yet removed
};

// The blocks this process holds. At a normal exit the names of the blocks it wrote go with it.
class BlockTable {
public:
  ~BlockTable() {
    for (auto& entry : blocks_) {
      if (entry.second->linked) entry.second->memory.Unlink();
    }
  }
  std::mutex mutex;
  std::map<std::wstring, std::unique_ptr<OpenBlock>>& blocks() { return blocks_; }

private:
  std::map<std::wstring, std::unique_ptr<OpenBlock>> blocks_;
};

BlockTable& table() {
  static BlockTable blocks;
  return blocks;
}

[[noreturn]] void raise(int detail) {
  throw ServiceException(detail, MsgLib::message(KYRMSG_COMMON_TKTSHRERR).c_str(), MsgLib::message(detail).c_str());
}

unsigned char* bytesOf(HBXThread::SharedMemory& memory) { return static_cast<unsigned char*>(memory.GetAddress()); }

int32_t readInt32(const unsigned char* at) {
  return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                              static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

void writeInt32(unsigned char* at, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(bits >> (8 * k));
}

// The counter is raised with one atomic add, so that two readers never lose a pick-up.
int32_t* counterOf(unsigned char* block) { return reinterpret_cast<int32_t*>(block + kTicketCounterOffset); }

// The text as UTF-16LE units, cut to the field without splitting a surrogate pair.
std::vector<uint16_t> utf16Units(const wchar_t* text) {
  std::vector<uint16_t> units;
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      if (units.size() + 2 > kTicketTextUnits) break;
      c -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      if (units.size() + 1 > kTicketTextUnits) break;
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  return units;
}

std::wstring fromUtf16(const unsigned char* field) {
  std::wstring text;
  for (size_t k = 0; k < kTicketTextUnits; ++k) {
    const uint32_t unit = field[2 * k] | static_cast<uint32_t>(field[2 * k + 1]) << 8;
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < kTicketTextUnits) {
      const uint32_t low = field[2 * k + 2] | static_cast<uint32_t>(field[2 * k + 3]) << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    text += (unit >= 0xD800 && unit <= 0xDFFF) ? L'\uFFFD' : static_cast<wchar_t>(unit);
  }
  return text;
}

OpenBlock& openLocked(const std::wstring& name, bool create) {
  auto& blocks = table().blocks();
  auto found = blocks.find(name);
  if (found != blocks.end()) {
    // A block this process only read is another's to write.
    if (create && !found->second->made) raise(KYRMSG_COMMON_TKTSHRMEM);
    return *found->second;
  }
  std::unique_ptr<OpenBlock> block(new OpenBlock());
  if (create) {
    if (block->memory.Create(name.c_str(), static_cast<int>(kTicketBlockSize)) != 0) raise(KYRMSG_COMMON_TKTSHRMEM);
    block->made = true;
    block->linked = true;
  } else if (block->memory.Open(name.c_str()) != 0 || block->memory.GetSize() < kTicketBlockSize) {
    raise(KYRMSG_COMMON_TKTSHRMEM);
  }
  OpenBlock& entered = *block;
  blocks.emplace(name, std::move(block));
  return entered;
}

void closeLocked(const std::wstring& name) {
  auto& blocks = table().blocks();
  auto found = blocks.find(name);
  if (found == blocks.end()) return;
  if (found->second->linked) found->second->memory.Unlink();
  blocks.erase(found);
}

std::wstring nameOf(const wchar_t* name) { return name ? std::wstring(name) : std::wstring(); }

}  // namespace

HBXThread::SharedMemory& openTicketSharedMemory(const std::wstring& name, bool create) {
  std::lock_guard<std::mutex> lock(table().mutex);
  return openLocked(name, create).memory;
}

std::wstring storeTicketInSharedMemory(DORVI::ICore& core, const DORVI::IRecord* ticket, const wchar_t* text,
                                       const wchar_t* name) {
  if (ticket == nullptr) raise(KYRMSG_COMMON_TKTSHRNULL);
  std::wstring blockName = nameOf(name);
  if (blockName.empty()) newGuidString(blockName);

  std::vector<unsigned char> encoded;
  try {
    core.storeRecord(ticket, encoded, "binary");
  } catch (const DORVI::Exception&) {
    encoded.clear();
  }
  if (encoded.size() > kTicketFieldSize) encoded.clear();

  std::lock_guard<std::mutex> lock(table().mutex);
  unsigned char* block = bytesOf(openLocked(blockName, true).memory);
  writeInt32(block + kTicketCounterOffset, 0);
  writeInt32(block + kTicketLengthOffset, 0);
  const std::vector<uint16_t> units = utf16Units(text);
  memset(block + kTicketTextOffset, 0, 2 * kTicketTextUnits);
  for (size_t k = 0; k < units.size(); ++k) {
    block[kTicketTextOffset + 2 * k] = static_cast<unsigned char>(units[k] & 0xFF);
    block[kTicketTextOffset + 2 * k + 1] = static_cast<unsigned char>(units[k] >> 8);
  }
  // A block written again keeps nothing of the ticket it held.
  memset(block, 0, kTicketFieldSize);
  if (!encoded.empty()) memcpy(block, encoded.data(), encoded.size());
  writeInt32(block + kTicketLengthOffset, static_cast<int32_t>(encoded.size()));
  return blockName;
}

std::wstring loadTicketFromSharedMemory(DORVI::ICore& core, const wchar_t* name, DORVI::IRecord& ticket) {
  std::lock_guard<std::mutex> lock(table().mutex);
  OpenBlock& open = openLocked(nameOf(name), false);
  unsigned char* block = bytesOf(open.memory);
  const int32_t length = readInt32(block + kTicketLengthOffset);
  // A length past the field is not this layout's: no ticket, and nothing read beyond the field.
  if (length > 0 && static_cast<size_t>(length) <= kTicketFieldSize) {
    const std::vector<unsigned char> encoded(block, block + length);
    try {
      core.loadRecord(&ticket, encoded, "binary");
    } catch (const DORVI::Exception&) {
    }
  }
  const std::wstring text = fromUtf16(block + kTicketTextOffset);
  explicit_bzero(block + kTicketTextOffset, 2 * kTicketTextUnits);
  __atomic_add_fetch(counterOf(block), 1, __ATOMIC_SEQ_CST);
  // Written and picked up in this same process (a host that runs the modelling system in its own
  // process): no one else needs the name.
  if (open.linked) {
    open.memory.Unlink();
    open.linked = false;
  }
  return text;
}

int getTicketSharedMemoryReadCount(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(table().mutex);
  OpenBlock& open = openLocked(nameOf(name), false);
  const int32_t count = __atomic_load_n(counterOf(bytesOf(open.memory)), __ATOMIC_SEQ_CST);
  // Picked up: no other process needs the name any more.
  if (count != 0 && open.linked) {
    open.memory.Unlink();
    open.linked = false;
  }
  return count;
}

void releaseTicketSharedMemory(const wchar_t* name) { closeTicketSharedMemory(name); }

void closeTicketSharedMemory(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(table().mutex);
  closeLocked(nameOf(name));
}

bool hasTicketSharedMemory(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(table().mutex);
  return table().blocks().count(nameOf(name)) != 0;
}

}  // namespace KYRCommon
