#include "velmoifc/TextConversion.h"

#include <log4cxx/logger.h>

namespace velmoifc_2_21 {

void reportCutText(const char* operation) noexcept {
  try {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KYR.Velmoifc.Binding");
    LOG4CXX_WARN(logger, (operation != nullptr ? operation : "?")
                             << ": a text could not be converted whole and was handed on as far as it was converted");
  } catch (...) {
    // The conversion goes on without its log line.
  }
}

}  // namespace velmoifc_2_21
