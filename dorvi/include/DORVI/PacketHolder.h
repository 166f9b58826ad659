#pragma once

#include <memory>

#include "DORVI/IPacket.h"

namespace DORVI {

// Owns a packet until it is handed on; releases it on every other path.
struct PacketRelease {
  void operator()(IPacket* packet) const {
    if (packet) packet->release();
  }
};
using PacketHolder = std::unique_ptr<IPacket, PacketRelease>;

}  // namespace DORVI
