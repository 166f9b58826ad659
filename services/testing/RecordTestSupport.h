#pragma once

// Test helpers that work on any record without knowing it: fill every member with made-up values, and
// write what a record stores as comparable text.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRecord.h"

namespace recordtest {

// Reads made-up values into any record: each value differs from its default and from its neighbours, texts
// hold characters outside ASCII and outside the basic plane, and every list gets two elements. Loading a
// record from it fills every member without knowing the record.
class FillingExtractor : public DORVI::IPacketExtractor {
public:
  DORVI::IPacket* getPacket() override { return nullptr; }
  void beginRecord(const char**) override {}
  void endRecord() override {}
  // The second letter needs more than ASCII and the third lies beyond 16 bits, so it takes two
  // units where wchar_t has 16 bits. The counter at the end makes each text different.
  void extractWString(const int&, std::wstring& v) override { v = L"w\u00e4\U0001F600" + std::to_wstring(next()); }
  void extractString(const int&, std::string& v) override { v = "n" + std::to_string(next()); }
  // Takes no number from the counter: true is the only value that differs from a false default, so
  // neighbouring flags are alike.
  void extractBool(const int&, bool& v) override { v = true; }
  void extractByte(const int&, unsigned char& v) override { v = static_cast<unsigned char>(next()); }
  void extractShort(const int&, short& v) override { v = static_cast<short>(-next()); }
  // Negative, so that a lost sign is noticed: the first value is -1001, the next -1002.
  void extractInt(const int&, int& v) override { v = -1000 - next(); }
  // Above 2^40, so a member narrowed to 32 bits on the way changes its value.
  void extractLong(const int&, int64_t& v) override { v = (int64_t{1} << 40) + next(); }
  void extractFloat(const int&, float& v) override { v = 0.5f + static_cast<float>(next()); }
  // The quarter is exact in binary, so the value does not depend on rounding.
  void extractDouble(const int&, double& v) override { v = 0.25 + next(); }
  // Loads the nested record from this same extractor; the counter runs on, so its values differ
  // from those of the outer record.
  void extractRecord(const int&, DORVI::IRecord& v) override { v.load(*this); }
  // Left as they are: members of the two Any kinds keep their defaults, here and in the vector
  // forms below.
  void extractAnyW(const int&, DORVI::AnyW&) override {}
  void extractAnyA(const int&, DORVI::AnyA&) override {}
  void extractWStringVector(const int& i, std::vector<std::wstring>& v) override { fill(i, v); }
  void extractStringVector(const int& i, std::vector<std::string>& v) override { fill(i, v); }
  void extractBoolVector(const int&, std::vector<bool>& v) override { v = {true, false}; }
  void extractByteVector(const int&, std::vector<unsigned char>& v) override {
    // Three elements, unlike the other lists, with the lowest and the highest byte beside a
    // counted one.
    v = {0, 255, static_cast<unsigned char>(next())};
  }
  void extractShortVector(const int& i, std::vector<short>& v) override { fill(i, v); }
  void extractIntVector(const int& i, std::vector<int>& v) override { fill(i, v); }
  void extractLongVector(const int& i, std::vector<int64_t>& v) override { fill(i, v); }
  void extractFloatVector(const int& i, std::vector<float>& v) override { fill(i, v); }
  void extractDoubleVector(const int& i, std::vector<double>& v) override { fill(i, v); }
  void extractAnyWVector(const int&, std::vector<DORVI::AnyW>&) override {}
  void extractAnyAVector(const int&, std::vector<DORVI::AnyA>&) override {}
  // Only announces the number; the record is then expected to ask for each element through
  // extractRecordElement.
  void beginRecordVector(const int&, size_t& count) override { count = 2; }
  void extractRecordElement(DORVI::IRecord& v) override { v.load(*this); }

private:
  int next() { return ++counter_; }
  template <class T>
  void fill(const int& index, std::vector<T>& v) {
    v.resize(2);
    // Overload resolution on the element type picks the matching single extraction, so list
    // elements follow the same rules as plain members. A new element type needs its own
    // extractOne.
    extractOne(index, v[0]);
    extractOne(index, v[1]);
  }
  void extractOne(const int& i, std::wstring& v) { extractWString(i, v); }
  void extractOne(const int& i, std::string& v) { extractString(i, v); }
  void extractOne(const int& i, short& v) { extractShort(i, v); }
  void extractOne(const int& i, int& v) { extractInt(i, v); }
  void extractOne(const int& i, int64_t& v) { extractLong(i, v); }
  void extractOne(const int& i, float& v) { extractFloat(i, v); }
  void extractOne(const int& i, double& v) { extractDouble(i, v); }

  // Starts at 0 and is raised before use, so the first number is 1. It belongs to the extractor,
  // not to the record.
  int counter_ = 0;
};

// Writes what a record stores as text, one "name=value" per member with nesting made visible, so that two
// records can be compared member by member without comparison operators.
class DumpInserter : public DORVI::IPacketInserter {
public:
  std::string text() const { return out_.str(); }

  DORVI::IPacket* getPacket() override { return nullptr; }
  void beginRecord(const char** names) override {
    // Keeps the pointer, not the names, so the array has to live until the matching endRecord. The
    // stack lets a nested record use its own names and then gives the outer ones back.
    names_.push_back(names);
    out_ << "{";
  }
  void endRecord() override {
    names_.pop_back();
    out_ << "}";
  }
  void insertWString(const int& i, const std::wstring& v) override {
    key(i) << "W[";
    // Written as numbers, so the text stays plain ASCII whatever the characters are: "wa" becomes
    // W[119 97 ].
    for (wchar_t c : v) out_ << static_cast<uint32_t>(c) << ' ';
    out_ << "]";
  }
  void insertString(const int& i, const std::string& v) override { key(i) << "S\"" << v << '"'; }
  void insertBool(const int& i, const bool& v) override { key(i) << "B" << v; }
  // Without the conversion to int the stream would write the byte as a character.
  void insertByte(const int& i, const unsigned char& v) override { key(i) << "U8:" << int(v); }
  void insertShort(const int& i, const short& v) override { key(i) << "I16:" << v; }
  void insertInt(const int& i, const int& v) override { key(i) << "I32:" << v; }
  void insertLong(const int& i, const int64_t& v) override { key(i) << "I64:" << v; }
  void insertFloat(const int& i, const float& v) override { key(i) << "F:" << v; }
  void insertDouble(const int& i, const double& v) override { key(i) << "D:" << v; }
  void insertRecord(const int& i, const DORVI::IRecord& v) override {
    // Writes the name first; the braces come from beginRecord and endRecord, which the nested
    // store is expected to call on this same object.
    key(i);
    v.store(*this);
  }
  void insertAnyW(const int& i, const DORVI::AnyW&) override { key(i) << "anyW"; }
  void insertAnyA(const int& i, const DORVI::AnyA&) override { key(i) << "anyA"; }
  void insertWStringVector(const int& i, const std::vector<std::wstring>& v) override {
    key(i) << "[";
    // Index -1 stands for an element without a name, so a list holding "a" reads [ =W[97 ]].
    for (const auto& s : v) insertWString(-1, s);
    out_ << "]";
  }
  void insertStringVector(const int& i, const std::vector<std::string>& v) override { list(i, v); }
  void insertBoolVector(const int& i, const std::vector<bool>& v) override {
    key(i) << "[";
    for (bool b : v) out_ << b << ',';
    out_ << "]";
  }
  void insertByteVector(const int& i, const std::vector<unsigned char>& v) override {
    key(i) << "[";
    for (unsigned char b : v) out_ << int(b) << ',';
    out_ << "]";
  }
  void insertShortVector(const int& i, const std::vector<short>& v) override { list(i, v); }
  void insertIntVector(const int& i, const std::vector<int>& v) override { list(i, v); }
  void insertLongVector(const int& i, const std::vector<int64_t>& v) override { list(i, v); }
  void insertFloatVector(const int& i, const std::vector<float>& v) override { list(i, v); }
  void insertDoubleVector(const int& i, const std::vector<double>& v) override { list(i, v); }
  void insertAnyWVector(const int& i, const std::vector<DORVI::AnyW>&) override { key(i) << "anyW[]"; }
  void insertAnyAVector(const int& i, const std::vector<DORVI::AnyA>&) override { key(i) << "anyA[]"; }
  // Writes the count, "#2" for instance; the elements follow directly, each as its own braces from
  // store.
  void beginRecordVector(const int& i, const size_t& count) override { key(i) << "#" << count; }
  void insertRecordElement(const DORVI::IRecord& v) override { v.store(*this); }

private:
  std::ostream& key(int i) {
    // Each member starts as " name=", the name taken from the innermost open record. The name
    // stays empty for a negative index or when no record is open; otherwise the index must lie
    // inside that record's list of names, which is not checked.
    out_ << ' ' << (i >= 0 && !names_.empty() ? names_.back()[i] : "") << '=';
    return out_;
  }
  template <class T>
  void list(int i, const std::vector<T>& v) {
    key(i) << "[";
    for (const auto& e : v) out_ << e << ',';
    out_ << "]";
  }

  std::vector<const char**> names_;
  std::ostringstream out_;
};

inline std::string dump(const DORVI::IRecord& record) {
  // A new inserter for each dump, so two texts can be compared directly without leftovers from an
  // earlier record.
  DumpInserter inserter;
  record.store(inserter);
  return inserter.text();
}

inline void fill(DORVI::IRecord& record) {
  // A new extractor starts counting at 1 again, so two records of the same class, filled
  // separately, get the same values as long as their load asks for the same members.
  FillingExtractor extractor;
  record.load(extractor);
}

}  // namespace recordtest
