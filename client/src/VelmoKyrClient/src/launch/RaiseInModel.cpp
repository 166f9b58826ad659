#include "launch/RaiseInModel.h"

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

void raiseInModel(const std::wstring& text, const wchar_t* category) noexcept {
  try {
    if (Velmo* engine = velmo()) engine->VelmoErrorRaise(1, text.c_str(), category);
  } catch (...) {
  }
}

int raisingInModel(const std::function<int()>& body, int failed) noexcept {
  try {
    try {
      return body();
    } catch (const DORVI::UserException& e) {
      raiseInModel(e.whatW());
    } catch (const std::exception& e) {
      raiseInModel(KYRCommon::localCharsToWide(e.what()));
    } catch (...) {
      raiseInModel(L"unknown exception occurred");
    }
  } catch (...) {
    // Not even the text could be made: the failed result still tells the model.
  }
  return failed;
}

}  // namespace client
}  // namespace velmokyr
