#include "launch/RaiseInModel.h"

#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

void raiseInModel(const std::wstring& text, const wchar_t* category) noexcept {
  try {
    if (Velmo* engine = velmo()) engine->VelmoErrorRaise(1, text.c_str(), category);
  } catch (...) {
  }
}

}  // namespace client
}  // namespace velmokyr
