#pragma once

namespace velmokyr {
namespace client {

// The task exports' implementations: on the process-wide instance, made when there is none. A null
// credential is the empty text.
int startImpersonatingTask(const wchar_t* credential);
int stopImpersonatingTask();

}  // namespace client
}  // namespace velmokyr
