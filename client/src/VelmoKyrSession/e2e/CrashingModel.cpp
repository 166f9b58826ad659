// A hosted model whose engine breaks down in the worker initialisation, for the end-to-end tests: the
// stand-in engine loads it (VELMO_STANDIN_MODEL) when the project opens. CRASHING_MODEL says how:
//   exception  the engine's run of the procedure throws the engine's own exception
//   signal     the process dies of a segmentation fault inside the run
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define CRASHING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kInitialization = "kyr::KYRWorkerInitialization";

std::int32_t dieInside(void*, std::int32_t) {
  std::raise(SIGSEGV);
  return 0;
}

}  // namespace

CRASHING_EXPORT int StandInModel_Open(const wchar_t*, void* (*engine)(const char*)) {
  using Define = int (*)(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t);
  using Hook = int (*)(const char*, std::int32_t (*)(void*, std::int32_t), void*);
  using Throw = void (*)(const char*, const char*);
  auto define = reinterpret_cast<Define>(engine("StandIn_DefineProcedure"));
  auto hook = reinterpret_cast<Hook>(engine("StandIn_SetProcedureHook"));
  auto throwNext = reinterpret_cast<Throw>(engine("StandIn_ThrowVelmoNext"));
  if (define == nullptr || hook == nullptr || throwNext == nullptr) return 0;
  define(kInitialization, L"kyr::KYRWorkerInitialization", 0, nullptr, 1);
  const char* how = std::getenv("CRASHING_MODEL");
  if (how != nullptr && std::strcmp(how, "signal") == 0) {
    hook(kInitialization, &dieInside, nullptr);
  } else {
    throwNext("VelmoProcedureRunW", "the engine broke down in the worker initialisation");
  }
  return 1;
}
