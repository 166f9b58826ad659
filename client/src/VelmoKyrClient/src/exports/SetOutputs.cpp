#include "exports/SetOutputs.h"

#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

// The longest identifier name the checks read, terminator included.
constexpr std::int32_t kOutputNameCharacters = 129;

// The name of the root set of a handle's (first) domain; the handle the engine issued for the root is
// released again, also when reading its name fails.
std::wstring rootName(Velmo& engine, int handle) {
  std::int32_t root = 0;
  checkApiResult(engine.VelmoAttributeRootDomain(handle, &root));
  std::vector<wchar_t> buffer(kOutputNameCharacters, L'\0');
  Velmo::StringRecord record{kOutputNameCharacters, buffer.data()};
  const int named = engine.VelmoAttributeName(root, &record);
  engine.VelmoIdentifierHandleDelete(root);
  checkApiResult(named);
  buffer.back() = L'\0';
  return buffer.data();
}

std::wstring identifierName(Velmo& engine, int handle) {
  std::vector<wchar_t> buffer(kOutputNameCharacters, L'\0');
  Velmo::StringRecord record{kOutputNameCharacters, buffer.data()};
  checkApiResult(engine.VelmoAttributeName(handle, &record));
  buffer.back() = L'\0';
  return buffer.data();
}

// The storage kind and dimension a check asks for; returns the storage kind.
int checkShape(Velmo& engine, int parameterHandle, const std::wstring& name, bool text, std::int32_t dimension) {
  std::int32_t storage = 0;
  checkApiResult(engine.VelmoAttributeStorage(parameterHandle, &storage));
  const bool fits = text ? storage == 4 : (storage == 1 || storage == 2);
  if (!fits)
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, name.c_str(), text ? L"string" : L"number"), 2000);
  std::int32_t full = 0;
  std::int32_t sliced = 0;
  checkApiResult(engine.VelmoAttributeDimension(parameterHandle, &full, &sliced));
  if (sliced != dimension) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_DIM, name.c_str(), dimension), 2000);
  return storage;
}

void checkIndex(const std::wstring& name, const std::wstring& expected, const std::wstring& found) {
  if (expected != found)
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_IDX, name.c_str(), expected.c_str(), found.c_str()), 2000);
}

int checkIndexed(int setHandle, int parameterHandle, const std::wstring& name, bool text) {
  if (setHandle == 0 || parameterHandle == 0) return 0;
  Velmo& engine = requireVelmo();
  const int storage = checkShape(engine, parameterHandle, name, text, 1);
  const std::wstring expected = rootName(engine, setHandle);
  checkIndex(name, expected, rootName(engine, parameterHandle));
  return storage;
}

}  // namespace

int checkNumericHandle(int setHandle, int parameterHandle, const std::wstring& name) {
  return checkIndexed(setHandle, parameterHandle, name, false);
}

int checkStringHandle(int setHandle, int parameterHandle, const std::wstring& name) {
  return checkIndexed(setHandle, parameterHandle, name, true);
}

int checkUserGroupHandle(int users, int groups, int table) {
  if (users == 0 || groups == 0 || table == 0) return 0;
  static const std::wstring name = L"usrGrpHandle";
  Velmo& engine = requireVelmo();
  const int storage = checkShape(engine, table, name, false, 2);
  // The table's index sets, as the model passes it; the handles the engine issued for them are released
  // again on every path.
  std::int32_t domains[2] = {0, 0};
  const int found = engine.VelmoAttributeCallDomain(table, domains);
  std::wstring first;
  std::wstring second;
  try {
    checkApiResult(found);
    first = identifierName(engine, domains[0]);
    second = identifierName(engine, domains[1]);
  } catch (...) {
    for (std::int32_t h : domains)
      if (h != 0) engine.VelmoIdentifierHandleDelete(h);
    throw;
  }
  for (std::int32_t h : domains)
    if (h != 0) engine.VelmoIdentifierHandleDelete(h);
  checkIndex(name, rootName(engine, users), first);
  checkIndex(name, rootName(engine, groups), second);
  return storage;
}

void SetWriter::empty() { checkApiResult(requireVelmo().VelmoIdentifierEmpty(set_)); }

std::int32_t SetWriter::add(const std::wstring& name) {
  Velmo& engine = requireVelmo();
  std::int32_t element = 0;
  const int added = engine.VelmoSetAddElementRecursive(set_, name.c_str(), &element);
  // 132: the name is already an element. The writers take that element, so that a list naming a session
  // twice, or the set's own elements coming back, is written rather than refused.
  if (added == kAlreadyElement) {
    if (element == 0) {
      std::int32_t created = 0;
      checkApiResult(engine.VelmoSetElementNumber(set_, name.c_str(), 0, &element, &created));
    }
    return element;
  }
  checkApiResult(added);
  return element;
}

void SetWriter::assignNumber(int parameterHandle, int kind, std::int32_t element, double value) {
  if (parameterHandle == 0) return;
  velmoifc_2_21::ValueRecordT<wchar_t> record{};
  if (kind == 2) {
    record.Int = static_cast<std::int32_t>(value);
  } else {
    record.Double = value;
  }
  std::int32_t tuple[1] = {element};
  checkApiResult(requireVelmo().VelmoValueAssign(parameterHandle, tuple, &record));
}

void SetWriter::assignText(int parameterHandle, std::int32_t element, const std::wstring& text) {
  if (parameterHandle == 0) return;
  std::wstring copy = text;
  Velmo::StringRecord record{static_cast<std::int32_t>(copy.size() + 1), &copy[0]};
  std::int32_t tuple[1] = {element};
  checkApiResult(requireVelmo().VelmoValueAssign(parameterHandle, tuple, &record));
}

}  // namespace client
}  // namespace velmokyr
