#pragma once

#include <string>

#include "storage/GzFile.h"

namespace Storage {

// The path or name the stream was opened with ("<fd:N>" for a descriptor).
const std::wstring& GzFilePath(const GzFile* file);

}  // namespace Storage
