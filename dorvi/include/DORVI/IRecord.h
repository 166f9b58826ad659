#pragma once

#include "DORVI/Export.h"

namespace DORVI {

class IPacketInserter;
class IPacketExtractor;

// A value record that travels in packets. Records write and read their members in declaration order,
// bracketed by beginRecord/endRecord with their own member-name table. The interface has no destructor of
// its own: concrete records add a virtual one after these operations and are owned by whoever holds them.
class DORVI_API IRecord {
public:
  virtual void load(IPacketExtractor& extractor) = 0;
  virtual void store(IPacketInserter& inserter) const = 0;
  // Array of pointers to the members' names, in static storage, one per member in declaration order.
  virtual const char** getMemberNames() const = 0;
};

}  // namespace DORVI
