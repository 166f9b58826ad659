#include "Services.h"

#include "DORVI/Exception.h"

namespace kyrstandin {

void notServed(const char* method) {
  throw DORVI::UserException(kNotServed, (std::string("the stand-in does not serve ") + method).c_str(), false);
}

}  // namespace kyrstandin
