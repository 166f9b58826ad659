/*
 * Keeps the messages of one language by number and formats them on demand. The constructor lays
 * the chosen language over the English texts, slot parses a text at its first use, and
 * formatMessage hands the caller's arguments to the parsed format. One shared catalogue is reached
 * through instance and replaced by selectLanguage; changes to it happen under a mutex, while
 * reading the current pointer needs no lock.
 */
#include "KYRCommon/MsgLib.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "MessageTable.h"

namespace {

std::mutex currentMutex;
std::unique_ptr<MsgLib> currentOwner;
std::atomic<MsgLib*> current{nullptr};

}  // namespace

MsgLib::MsgLib(int language) : language_(language) {
  const KYRCommon::CatalogueLanguage* row = KYRCommon::catalogueLanguage(language);
  if (!row) throw std::invalid_argument("no message catalogue for language " + std::to_string(language));
  const KYRCommon::CatalogueEntry* english = KYRCommon::catalogueLanguage(0)->entries;

  std::vector<const KYRCommon::CatalogueEntry*> refs(kSlots, nullptr);
  // English fills the slots first and the language's own entries then overwrite them, so an
  // untranslated message keeps its number and meaning. The ids index the vector directly and must
  // lie below kSlots.
  for (const KYRCommon::CatalogueEntry* e = english; e->name; ++e) refs[e->id] = e;
  if (language != 0) {
    for (const KYRCommon::CatalogueEntry* e = row->entries; e->name; ++e) refs[e->id] = e;
  }
  texts_.reserve(kSlots);
  for (int id = 0; id < kSlots; ++id) {
    const KYRCommon::CatalogueEntry* e = refs[id] ? refs[id] : &english[0];
    texts_.push_back(e->text);
  }
  parsedOnce_ = std::make_unique<std::once_flag[]>(kSlots);
  parsed_ = std::make_unique<std::unique_ptr<MessageFormat>[]>(kSlots);
}

MsgLib& MsgLib::instance() {
  // The acquire load pairs with the release stores below, so a thread that sees the pointer also
  // sees the finished catalogue.
  if (MsgLib* catalogue = current.load(std::memory_order_acquire)) return *catalogue;
  std::lock_guard<std::mutex> lock(currentMutex);
  if (!currentOwner) {
    currentOwner = std::make_unique<MsgLib>(0);
    current.store(currentOwner.get(), std::memory_order_release);
  }
  return *currentOwner;
}

void MsgLib::selectLanguage(int language) {
  std::lock_guard<std::mutex> lock(currentMutex);
  if (currentOwner && currentOwner->language() == language) return;
  // Cleared before the old catalogue is destroyed. If the new one cannot be built, none remains,
  // and the next instance() call makes the English one. References obtained before a switch do not
  // survive it.
  current.store(nullptr, std::memory_order_release);
  currentOwner.reset();
  currentOwner = std::make_unique<MsgLib>(language);
  current.store(currentOwner.get(), std::memory_order_release);
}

const MessageFormat& MsgLib::slot(int id) const {
  if (id < 0 || id >= kSlots) throw std::out_of_range("message id " + std::to_string(id) + " outside the catalogue");
  // A text that does not parse leaves its slot unparsed: every use throws the formatter's error.
  std::call_once(parsedOnce_[id], [this, id] { parsed_[id] = std::make_unique<MessageFormat>(texts_[id]); });
  return *parsed_[id];
}

std::wstring& MsgLib::formatMessage(const MsgLib& catalogue, std::wstring& out, int count, int id, ...) {
  // Looked up before va_start, so a bad id throws with no argument list left open.
  const MessageFormat& format = catalogue.slot(id);
  va_list args;
  va_start(args, id);
  try {
    format.formatV(out, count, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return out;
}
