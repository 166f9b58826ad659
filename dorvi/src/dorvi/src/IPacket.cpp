/*
 * Anchors the packet interfaces' destructors and writes object references into packets. An object
 * travels as its integer id alone, with 0 standing for null.
 */
#include "DORVI/IPacket.h"

#include "DORVI/Exception.h"
#include "DORVI/IObject.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"

namespace DORVI {

IPacket::~IPacket() = default;
IPacketInserter::~IPacketInserter() = default;
IPacketExtractor::~IPacketExtractor() = default;

void IPacketInserter::insertObject(const int& index, IObject* object) {
  if (object == nullptr) {
    insertInt(index, 0);
    return;
  }
  const int& id = object->objectId();
  // An unactivated object has id 0 and would arrive as null, so it is refused.
  if (id == 0) {
    throw InvalidUseException("(skeleton) object has not been activated prior to inserting into the packet", true);
  }
  insertInt(index, id);
}

}  // namespace DORVI
