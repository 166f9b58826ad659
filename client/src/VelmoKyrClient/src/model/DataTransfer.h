#pragma once

// Moving the model's data between identifiers of the modelling system and the value arrays a delegated call
// carries to or from another session: an identifier read into a KYRValueArray, a received KYRValueArray
// written into an identifier, and one text written into an identifier.
//
// Thread: the thread that holds control of the modelling system. Failure: DLLException 2001 (2015) for the
// engine's failures, 2000 for arguments and shapes; what was written before a failure stays written.

#include <string>

#include "velmokyr/client/Records.h"

namespace velmokyr {
namespace client {

// Most values one argument of a delegated call carries.
constexpr int kMostDelegatedValues = 1000;
// Most values one assignment hands to the engine.
constexpr int kMostValuesPerAssignment = 1024;

// The identifier's type code of an identifier whose values are elements of a set (its range set).
constexpr int kElementValuedType = 31;

// Reads the identifier `handle` (all its values, or the single value of a scalar or fully fixed slice)
// into `array`; `name` gets the identifier's name. More than kMostDelegatedValues values: in the cloud
// (`inCloud`, the instance's environment) std::runtime_error; on premises a WARN line and all values.
void getKYRValueFromHandle(int handle, KYRValueArray& array, std::wstring& name, bool inCloud);

// Empties the identifier `handle` and writes `array` into it, creating missing elements in the domain (and
// range) sets, in assignments of at most kMostValuesPerAssignment values. The array came from another
// session: a malformed one (lists shorter than card, tuples of another length than dimension, an unknown
// storage kind) is refused with DLLException 2000 before the engine is called; a dimension other than the
// identifier's is refused before it is emptied.
void setHandleFromKYRValue(int handle, const KYRValueArray& array);

// Assigns `text` to the identifier `handle` at `tuple` (element numbers, one per dimension; null for a
// scalar).
void assignStringToHandle(int handle, const int* tuple, const std::wstring& text);

}  // namespace client
}  // namespace velmokyr
