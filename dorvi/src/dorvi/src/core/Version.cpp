#include "DORVI/Version.h"

#include <sstream>

namespace DORVI {

namespace {
constexpr int major = 2;
constexpr int minor = 0;
constexpr int patch = 2;
constexpr int build = 31;
// Text a product build may put into the version text; empty for the library on its own.
const char* const productDescription = "";
}  // namespace

Version::Version() {
  std::ostringstream text;
  text << "DORVI " << productDescription << " " << major << "." << minor << "." << patch << "." << build
       << " windows" << " " << "x64";
  text_ = text.str();
}

Version::~Version() = default;

const char* Version::getVersionText() const { return text_.c_str(); }
bool Version::getFlag() const { return false; }
int Version::getMajor() const { return major; }
int Version::getMinor() const { return minor; }
int Version::getPatch() const { return patch; }
int Version::getExtraNumber1() const { return 0; }
int Version::getExtraNumber2() const { return 1; }
int Version::getBuild() const { return build; }

}  // namespace DORVI
