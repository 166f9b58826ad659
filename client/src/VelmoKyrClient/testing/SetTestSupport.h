#pragma once

// The model's sets and parameters indexed over them, for the tests of the exports that fill a set: made
// and read through the newest stand-in engine's wide entry points and its test hooks.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "velmoifc/EngineTypes.h"

namespace clienttest {

inline int handleOf(const std::string& name) {
  std::int32_t handle = 0;
  auto create = host().engineFunction<int(const wchar_t*, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t*)>(
      "VelmoIdentifierHandleCreateW");
  if (create(KYRCommon::utf8StringToWide(name).c_str(), nullptr, nullptr, 0, &handle) != 1)
    throw std::runtime_error("no identifier " + name);
  return handle;
}

// A set with its elements (each name ended by "\n" for the engine).
inline int defineSet(const std::string& name, const std::vector<std::string>& elements = {}) {
  std::string narrow;
  for (const auto& e : elements) narrow += e + "\n";
  host().engineFunction<int(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(
      name.c_str(), KYRCommon::utf8StringToWide(name).c_str(), narrow.c_str(),
      KYRCommon::utf8StringToWide(narrow).c_str());
  return handleOf(name);
}

// A parameter of storage kind 1 (double), 2 (integer) or 4 (text) indexed over `set`.
inline int defineIndexed(const std::string& name, int storage, const std::string& set) {
  host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      "StandIn_DefineIdentifier")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(), 0, storage, 1);
  const std::string domain = set + "\n";
  if (host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>("StandIn_SetIdentifierDomain")(
          name.c_str(), domain.c_str(), -1, nullptr) != 1)
    throw std::runtime_error("no set " + set);
  return handleOf(name);
}

// The names of a set's elements, in element order.
inline std::vector<std::string> elementsOf(int set) {
  std::vector<std::string> out;
  auto toName = host().engineFunction<int(std::int32_t, std::int32_t, velmoifc_2_21::StringRecordT<wchar_t>*)>(
      "VelmoSetElementToNameW");
  for (std::int32_t n = 1; n < 10000; ++n) {
    std::wstring buffer(1024, L'\0');
    velmoifc_2_21::StringRecordT<wchar_t> record{1024, &buffer[0]};
    if (toName(set, n, &record) != 1) break;
    out.push_back(KYRCommon::wideStringToUtf8(buffer.c_str()));
  }
  return out;
}

// One element's value of an indexed parameter of storage kind 1, 2 or 4: its text, or its number written
// as an integer; "-" for none.
inline std::string valueAt(int parameter, std::int32_t element, int storage) {
  const bool text = storage == 4;
  std::int32_t tuple[1] = {element};
  std::wstring buffer(1024, L'\0');
  velmoifc_2_21::ValueRecordT<wchar_t> record{};
  if (text) {
    record.Length = 1024;
    record.String = &buffer[0];
  }
  auto retrieve = host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
      "VelmoValueRetrieveW");
  if (retrieve(parameter, tuple, &record) != 1) return "-";
  if (text) return KYRCommon::wideStringToUtf8(buffer.c_str());
  return std::to_string(storage == 1 ? static_cast<long long>(record.Double) : record.Int);
}

}  // namespace clienttest
