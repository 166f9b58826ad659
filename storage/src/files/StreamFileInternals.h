#pragma once

#include <memory>

#include "storage/GenericFile.h"

namespace Storage {

constexpr int kStreamFileBuffer = 4096;

struct StreamFile {
  std::unique_ptr<IBaseStream> stream;
  IBaseStorage* storage = nullptr;  // borrowed
  unsigned char buffer[kStreamFileBuffer] = {};
  int32_t fill = 0;
  int32_t position = 0;  // -1 once the data has ended
  StreamFileTextMode mode = StreamFileAnsi;
};

// Appends `text` as UTF-16LE code units (pairs for characters past 0xFFFF).
void AppendUtf16(const wchar_t* text, std::string& out);

}  // namespace Storage
