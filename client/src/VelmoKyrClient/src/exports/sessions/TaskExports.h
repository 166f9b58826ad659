#pragma once

#include <string>

namespace velmokyr {
namespace client {

// The task exports' implementations: on the process-wide instance, made when there is none.
bool startImpersonatingTask(const std::wstring& credential);
bool stopImpersonatingTask();

}  // namespace client
}  // namespace velmokyr
