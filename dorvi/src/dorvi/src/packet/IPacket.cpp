#include "DORVI/IPacket.h"

#include "DORVI/Exception.h"
#include "DORVI/IObject.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/ISkeletonObject.h"

namespace DORVI {

IPacket::~IPacket() = default;
IPacketInserter::~IPacketInserter() = default;
IPacketExtractor::~IPacketExtractor() = default;

void IPacketInserter::insertObject(const int& index, IObject* object) {
  if (object == nullptr) {
    insertInt(index, 0);
    return;
  }
  // The peer reads the id as an object served by the process that sent the packet. A stub's id names an
  // object of another process (its peer's), which the reader would take for one of ours.
  if (dynamic_cast<ISkeletonObject*>(object) == nullptr) {
    throw InvalidUseException(
        "only a skeleton of this process can be inserted into a packet as an object reference, not a stub of a "
        "remote object",
        true);
  }
  const int& id = object->objectId();
  if (id == 0) {
    throw InvalidUseException("(skeleton) object has not been activated prior to inserting into the packet", true);
  }
  insertInt(index, id);
}

void IPacketExtractor::extractByteVectorParts(const int& index, const ByteSize& sized, const ByteParts& take) {
  std::vector<unsigned char> value;
  extractByteVector(index, value);
  sized(value.size());
  if (!value.empty()) take(value.data(), value.size());
}

void IPacketInserter::insertFilledByteVector(const int& index, size_t size, const ByteFill& fill, const void*) {
  std::vector<unsigned char> value(size);
  if (size != 0) fill(value.data(), size);
  insertByteVector(index, value);
}

}  // namespace DORVI
