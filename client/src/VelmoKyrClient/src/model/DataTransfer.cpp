/*
 * Moves values between an identifier of the model and a KYRValueArray in both directions, and
 * assigns single texts. Reading asks the engine for type, storage, dimensions and card, sizes the
 * array from them and fills it value by value, with elements turned into names. Writing checks the
 * array, empties the identifier and hands the values over in batches, turning names back into
 * element numbers and creating missing elements. Handles the engine issues on the way are
 * collected in a guard object that outlives their use and deletes them on return or exception.
 */
#include "model/DataTransfer.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

// Element and identifier names are read through records of this many characters, terminator included.
constexpr int kNameCharacters = 256;
// The most dimensions an identifier of the model has; bounds every per-dimension buffer.
constexpr int kMostDimensions = 32;

const log4cxx::LoggerPtr& dataTransferLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.DataTransfer");
  return l;
}

using ValueRecord = velmoifc_2_21::ValueRecordT<wchar_t>;
using StringRecord = Velmo::StringRecord;

// A text record over a buffer of its own, for the engine to write a name or a text value into.
class NameRecord {
public:
  explicit NameRecord(int characters = kNameCharacters) : buffer_(static_cast<size_t>(characters), L'\0') {}
  // Zeroes the buffer and restores the full length each time, so a reused record shows nothing of
  // the value before. The record points into buffer_, so it must not be used after this object is
  // gone.
  StringRecord* prepare() {
    std::fill(buffer_.begin(), buffer_.end(), L'\0');
    record_ = {static_cast<std::int32_t>(buffer_.size()), buffer_.data()};
    return &record_;
  }
  std::wstring text() {
    // Forces a terminator into the last cell, so a name that fills all 256 cells is cut to 255
    // characters instead of being read past the end.
    buffer_.back() = L'\0';
    return std::wstring(buffer_.data());
  }

private:
  std::vector<wchar_t> buffer_;
  StringRecord record_{};
};

std::wstring identifierName(Velmo& engine, int handle, int characters) {
  NameRecord name(characters);
  checkApiResult(engine.VelmoAttributeName(handle, name.prepare()));
  return name.text();
}

std::wstring elementName(Velmo& engine, int set, int element) {
  NameRecord name;
  checkApiResult(engine.VelmoSetElementToName(set, element, name.prepare()));
  return name.text();
}

int checkedDimension(int dimension) {
  // 0 and 32 both pass, 33 does not. Callers run this before they size a per-dimension buffer from
  // the number.
  if (dimension < 0 || dimension > kMostDimensions)
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_DIM, L"dimension", kMostDimensions), 2000);
  return dimension;
}

// Handles the engine issued for one call (sets of the domain, the range set), deleted when it leaves; the
// results of the deletions are not checked, as nothing is left to undo.
class IssuedHandles {
public:
  explicit IssuedHandles(Velmo& engine) : engine_(engine) {}
  // Runs during stack unwinding too, so a failed engine call does not leave handles behind. Zeros
  // are skipped, which lets callers add whole buffers with unused cells.
  ~IssuedHandles() {
    for (int h : handles_)
      if (h != 0) engine_.VelmoIdentifierHandleDelete(h);
  }
  IssuedHandles(const IssuedHandles&) = delete;
  IssuedHandles& operator=(const IssuedHandles&) = delete;
  void add(int h) { handles_.push_back(h); }

private:
  Velmo& engine_;
  std::vector<int> handles_;
};

// A received array must hold what its card and dimension promise before any of it is read.
void checkArrayShape(const KYRValueArray& array) {
  const auto malformed = [] { return DLLException(MsgLib::message(KYRMSG_CLI_INCVECSIZE), 2000); };
  // The signs are tested before the casts to size_t, where a negative card would become a huge
  // number.
  if (array.card < 0 || array.dimension < 0 || array.dimension > kMostDimensions) throw malformed();
  const size_t card = static_cast<size_t>(array.card);
  if (array.tuple.size() < card) throw malformed();
  // The writer reads index[j] for every dimension without a check of its own, so each tuple must
  // have exactly that many names.
  for (size_t i = 0; i < card; ++i)
    if (array.tuple[i].index.size() != static_cast<size_t>(array.dimension)) throw malformed();
  // An empty array passes whatever its storage code, as the writer then reads no value; writing it
  // just empties the identifier.
  if (card == 0) return;
  switch (array.dataStorage) {
    case 1:
      if (array.doubleValue.size() < card) throw malformed();
      break;
    case 2:
    case 3:
      // Element-valued arrays carry names in stringValue, the others numbers in intValue. A vector
      // longer than the card is accepted and its surplus ignored.
      if ((array.dataType == kElementValuedType ? array.stringValue.size() : array.intValue.size()) < card)
        throw malformed();
      break;
    case 4:
      if (array.stringValue.size() < card) throw malformed();
      break;
    default:
      throw DLLException(MsgLib::message(KYRMSG_CLI_INCOMPTYPE, 0), 2000);
  }
}

// The state of one write: values gathered into batches, each handed to the engine in one assignment
// together with the elements its tuples created.
class ValueArrayWriter {
public:
  // The batch is the card held between 1 and kMostValuesPerAssignment, so a card of 0 still gives
  // valid buffers. batch_ has to stay declared before records_ and tuples_, whose sizes are
  // computed from it. The array is held by reference and must outlive the writer.
  ValueArrayWriter(Velmo& engine, int handle, const KYRValueArray& array)
      : engine_(engine),
        handle_(handle),
        array_(array),
        batch_(static_cast<size_t>(std::min(std::max(array.card, 1), kMostValuesPerAssignment))),
        records_(batch_ + 1, ValueRecord{}),
        tuples_(batch_ * static_cast<size_t>(array.dimension) + 1, 0) {}

  // Fills row count_ and flushes when the batch is full. With a batch of 2 and 5 values, the
  // engine gets 2, 2 and then 1 from the last flush; with 4 values the last flush finds nothing to
  // do.
  void write(int rangeSet, const std::vector<std::int32_t>& domains) {
    const size_t dimension = static_cast<size_t>(array_.dimension);
    for (size_t i = 0; i < static_cast<size_t>(array_.card); ++i) {
      ValueRecord& record = records_[count_];
      // Rows are used again after a flush, so the record is cleared of the previous batch's value.
      record = ValueRecord{};
      switch (array_.dataStorage) {
        case 1:
          record.Double = array_.doubleValue[i];
          break;
        case 2:
        case 3:
          record.Int = array_.dataType == kElementValuedType ? elementNumber(rangeSet, array_.stringValue[i])
                                                              : array_.intValue[i];
          break;
        case 4:
          record.Length = static_cast<std::int32_t>(array_.stringValue[i].size());
          // Borrows the array's own text without copying, so the array must stay unchanged until
          // the flush has handed the record over.
          record.String = const_cast<wchar_t*>(array_.stringValue[i].c_str());
          break;
        default:
          throw DLLException(MsgLib::message(KYRMSG_CLI_INCOMPTYPE, static_cast<int>(i)), 2000);
      }
      for (size_t j = 0; j < dimension; ++j)
        tuples_[count_ * dimension + j] = elementNumber(domains[j], array_.tuple[i].index[j]);
      if (++count_ == batch_) flush();
    }
    flush();
  }

private:
  // The element's number in the set, made when the set lacks it; the empty name is no element (0).
  std::int32_t elementNumber(int set, const std::wstring& name) {
    if (name.empty()) return 0;
    std::int32_t element = 0;
    std::int32_t created = 0;
    checkApiResult(engine_.VelmoSetElementNumber(set, name.c_str(), 1, &element, &created));
    // Remembered per set handle, because flush must add these elements to their set before it
    // assigns values that refer to them.
    if (created != 0) created_[set].insert(element);
    return element;
  }

  void flush() {
    if (count_ == 0) return;
    // Elements made by name belong to the root set only until they are added to the set itself.
    for (auto& entry : created_) {
      if (entry.second.empty()) continue;
      std::vector<std::int32_t> elements(entry.second.begin(), entry.second.end());
      checkApiResult(engine_.VelmoSetAddElementRecursiveMulti(entry.first, static_cast<std::int32_t>(elements.size()),
                                                              elements.data()));
    }
    const bool text = array_.dataStorage == 4;
    // A text-form value record is a string record in place.
    auto* strings = reinterpret_cast<StringRecord*>(records_.data());
    // A scalar has no tuple, so the single assignment gets null in place of the buffer's spare
    // cell.
    std::int32_t* tuple = array_.dimension == 0 ? nullptr : tuples_.data();
    if (count_ == 1) {
      checkApiResult(text ? engine_.VelmoValueAssign(handle_, tuple, strings)
                          : engine_.VelmoValueAssign(handle_, tuple, records_.data()));
    } else {
      const auto n = static_cast<std::int32_t>(count_);
      checkApiResult(text ? engine_.VelmoValueAssignMulti(handle_, n, tuples_.data(), strings)
                          : engine_.VelmoValueAssignMulti(handle_, n, tuples_.data(), records_.data()));
    }
    // Reset so that the next batch starts at row 0 and adds just its own new elements.
    created_.clear();
    count_ = 0;
  }

  Velmo& engine_;
  const int handle_;
  const KYRValueArray& array_;
  const size_t batch_;
  std::vector<ValueRecord> records_;
  // Laid out row after row: the element of value k in dimension j is at k * dimension + j, so with
  // 3 dimensions value 2 takes cells 6 to 8.
  std::vector<std::int32_t> tuples_;
  size_t count_ = 0;
  std::map<std::int32_t, std::set<std::int32_t>> created_;
};

}  // namespace

// The name is written first, while the array is replaced only once type, storage, dimension, card
// and range have been read and accepted. A failure up to there leaves the caller's array
// untouched; a later one leaves it partly filled.
void getKYRValueFromHandle(int handle, KYRValueArray& array, std::wstring& name, bool inCloud) {
  Velmo& engine = requireVelmo();
  name = identifierName(engine, handle, kNameCharacters);
  std::int32_t type = 0;
  std::int32_t storage = 0;
  std::int32_t full = 0;
  std::int32_t sliced = 0;
  checkApiResult(engine.VelmoAttributeType(handle, &type));
  checkApiResult(engine.VelmoAttributeStorage(handle, &storage));
  checkApiResult(engine.VelmoAttributeDimension(handle, &full, &sliced));
  checkedDimension(full);
  if (storage < 1 || storage > 4)
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVTYPE, name.c_str()), 2000);

  // With sliced at 0 there is exactly one value, so the engine is asked for a card only when
  // sliced is at least 1.
  std::int32_t card = 1;
  if (sliced >= 1) {
    checkApiResult(engine.VelmoValueCard(handle, &card));
    // Taken as empty, since the cast to size_t below would turn a negative card into a huge size.
    if (card < 0) card = 0;
    if (card > kMostDelegatedValues) {
      const std::string text = "argument '" + KYRCommon::wideStringToLocal(name) + "' has cardinality " +
                               std::to_string(card) + " while the maximum cardinality for delegating calls is " +
                               std::to_string(kMostDelegatedValues) + " per argument";
      // In the cloud the limit is binding and ends the transfer before the array is allocated;
      // elsewhere it just logs a warning and all values are still read.
      if (inCloud) throw std::runtime_error(text);
      LOG4CXX_WARN(dataTransferLogger(), text);
    }
  }

  IssuedHandles issued(engine);
  std::int32_t range = 0;
  const bool elementValued = type == kElementValuedType;
  if (elementValued) {
    checkApiResult(engine.VelmoAttributeElementRange(handle, &range));
    issued.add(range);
  }

  const size_t n = static_cast<size_t>(card);
  array = KYRValueArray();
  array.dataType = type;
  array.dataStorage = storage;
  array.dimension = full;
  array.card = card;
  array.tuple.assign(n, KYRTuple());
  // Exactly one of the three value vectors is sized, by the same order of tests that store uses to
  // pick the one it writes to.
  if (storage == 1) {
    array.doubleValue.assign(n, 0.0);
  } else if (storage == 4 || elementValued) {
    array.stringValue.assign(n, std::wstring());
  } else {
    array.intValue.assign(n, 0);
  }

  // One more cell than the engine writes, so that a dimension of 0 still has a buffer.
  std::vector<std::int32_t> domains(static_cast<size_t>(full) + 1, 0);
  if (full > 0) {
    checkApiResult(engine.VelmoAttributeDeclarationDomain(handle, domains.data()));
    // All handles are registered before the first name is read, because reading a name can throw
    // and would lose those not yet added.
    for (int j = 0; j < full; ++j) issued.add(domains[static_cast<size_t>(j)]);
    for (int j = 0; j < full; ++j)
      array.domainSet.push_back(identifierName(engine, domains[static_cast<size_t>(j)], kNameCharacters));
  }

  NameRecord textValue;
  ValueRecord value{};
  // Takes the value from the shared value or textValue record, so it must run after each fetch and
  // before the next one overwrites them.
  const auto store = [&](size_t i, const std::vector<std::int32_t>& tuple) {
    for (int j = 0; j < full; ++j)
      array.tuple[i].index.push_back(elementName(engine, domains[static_cast<size_t>(j)], tuple[static_cast<size_t>(j)]));
    if (storage == 1) {
      array.doubleValue[i] = value.Double;
    } else if (storage == 4) {
      array.stringValue[i] = textValue.text();
    } else if (elementValued) {
      // The empty element (0) stays the empty text.
      if (value.Int != 0) array.stringValue[i] = elementName(engine, range, value.Int);
    } else {
      array.intValue[i] = value.Int;
    }
  };

  std::vector<std::int32_t> tuple(static_cast<size_t>(full) + 1, 0);
  if (sliced != 0) {
    // VelmoValueNext continues from the handle's current position, so the walk is first set back
    // to the start.
    checkApiResult(engine.VelmoValueResetHandle(handle));
    // Bounded by n, the size the vectors were given, so store cannot write past them however many
    // values the engine offers.
    for (size_t i = 0; i < n; ++i) {
      value = ValueRecord{};
      const int more = storage == 4 ? engine.VelmoValueNext(handle, tuple.data(), textValue.prepare())
                                    : engine.VelmoValueNext(handle, tuple.data(), &value);
      if (more == 0) break;
      store(i, tuple);
    }
  } else {
    // For an identifier with dimensions, the slicing supplies the fixed elements, so its one value
    // is still stored with their names. A scalar skips this and gets an empty tuple.
    if (full >= 1) checkApiResult(engine.VelmoAttributeSlicing(handle, tuple.data()));
    value = ValueRecord{};
    checkApiResult(storage == 4 ? engine.VelmoValueRetrieve(handle, nullptr, textValue.prepare())
                                : engine.VelmoValueRetrieve(handle, nullptr, &value));
    store(0, tuple);
  }
}

void setHandleFromKYRValue(int handle, const KYRValueArray& array) {
  // Comes before any engine call, so a malformed array leaves the model as it was.
  checkArrayShape(array);
  Velmo& engine = requireVelmo();
  IssuedHandles issued(engine);
  std::int32_t range = 0;
  if (array.dataType == kElementValuedType) {
    checkApiResult(engine.VelmoAttributeElementRange(handle, &range));
    issued.add(range);
  }
  std::int32_t full = 0;
  std::int32_t sliced = 0;
  checkApiResult(engine.VelmoAttributeDimension(handle, &full, &sliced));
  // The array is measured against sliced, not against the declared dimension: with full 3 and
  // sliced 2, an array of dimension 2 is accepted and one of 3 refused.
  if (array.dimension != sliced) {
    const std::wstring name = identifierName(engine, handle, kNameCharacters - 1);
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_DIM, name.c_str(), array.dimension), 2000);
  }
  // The engine may write a call domain for every dimension the identifier is declared over.
  checkedDimension(full);
  std::vector<std::int32_t> domains(static_cast<size_t>(std::max(full, sliced)) + 1, 0);
  if (array.dimension != 0) {
    checkApiResult(engine.VelmoAttributeCallDomain(handle, domains.data()));
    // Adds the spare cells as well; those the engine left at 0 are ignored on deletion.
    for (std::int32_t h : domains) issued.add(h);
  }
  // Stands after the checks of shape and dimension, so a refused array does not cost the old
  // values. From here on nothing restores them: if a later batch fails, the identifier holds what
  // the earlier ones assigned.
  checkApiResult(engine.VelmoIdentifierEmpty(handle));
  // The writer is a temporary that ends with this statement, before issued deletes the range and
  // domain handles it works with.
  ValueArrayWriter(engine, handle, array).write(range, domains);
}

void assignStringToHandle(int handle, const int* tuple, const std::wstring& text) {
  // Assigns one value without emptying the identifier first. The record borrows the text for the
  // length of the call, and the tuple is passed on unchecked, so it must suit the handle's
  // dimensions.
  Velmo& engine = requireVelmo();
  StringRecord record{static_cast<std::int32_t>(text.size()) + 1, const_cast<wchar_t*>(text.c_str())};
  checkApiResult(engine.VelmoValueAssign(handle, const_cast<std::int32_t*>(tuple), &record));
}

}  // namespace client
}  // namespace velmokyr
