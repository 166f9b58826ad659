#!/usr/bin/python3
"""Generates the value records of the KYR services from the description files.

Usage: generate.py --out DIR DESCRIPTION.json...

Each description file is one area. For an area file <stem>.json it writes
  DIR/include/velmokyr/<stem>/Records.h and DIR/src/<stem>Records.cpp,
and for all areas together DIR/include/velmokyr/RecordCatalogue.h and DIR/src/RecordCatalogue.cpp.

A description file is JSON:
  {"namespace": "velmokyr::<area>",
   "records": [{"name": "KYRUser", "members": ["entity:int32", "environment:wtext", ...]}, ...],
   "convenience": [{"name": "KYRUserInit", "base": "KYRUser", "sets": ["environment", "username"],
                    "wideCStrings": true}, ...]}
Members are "<name>:<kind>" in wire order; the name is also the JSON key. A kind is one of the scalar kinds
below, the name of another record (held by value), or either followed by "[]" for a list of it.
Record names are unique over all areas, so a record of one area may hold a record of another.
"""

import argparse
import json
import os
import re
import sys

# kind -> (C++ type, default initialiser, inserter operation, extractor operation)
SCALARS = {
    "wtext": ("std::wstring", "", "insertWString", "extractWString"),
    "text": ("std::string", "", "insertString", "extractString"),
    "bool": ("bool", " = false", "insertBool", "extractBool"),
    "int32": ("int32_t", " = 0", "insertInt", "extractInt"),
    "int64": ("int64_t", " = 0", "insertLong", "extractLong"),
    "double": ("double", " = 0.0", "insertDouble", "extractDouble"),
    "bytes": ("std::vector<unsigned char>", "", "insertByteVector", "extractByteVector"),
    "int32[]": ("std::vector<int32_t>", "", "insertIntVector", "extractIntVector"),
    "double[]": ("std::vector<double>", "", "insertDoubleVector", "extractDoubleVector"),
    "wtext[]": ("std::vector<std::wstring>", "", "insertWStringVector", "extractWStringVector"),
}

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
NAMESPACE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")


class DescriptionError(Exception):
    pass


class Member:
    def __init__(self, text, where):
        name, sep, kind = text.partition(":")
        if not sep or not IDENT.match(name):
            raise DescriptionError("%s: member '%s' is not '<name>:<kind>'" % (where, text))
        self.name = name
        self.kind = kind
        self.is_list = kind.endswith("[]") and kind not in SCALARS
        self.target = kind[:-2] if self.is_list else kind
        self.record = None  # set when the kind names a record


class Record:
    def __init__(self, area, data, where):
        self.area = area
        self.name = data.get("name", "")
        if not IDENT.match(self.name):
            raise DescriptionError("%s: record name '%s' is not an identifier" % (where, self.name))
        where = "%s: %s" % (where, self.name)
        self.members = [Member(m, where) for m in data.get("members", [])]
        seen = set()
        for m in self.members:
            if m.name in seen:
                raise DescriptionError("%s: member '%s' appears twice" % (where, m.name))
            seen.add(m.name)

    @property
    def qualified(self):
        return "%s::%s" % (self.area.namespace, self.name)


class Area:
    def __init__(self, path):
        self.path = path
        self.stem = os.path.splitext(os.path.basename(path))[0]
        if not IDENT.match(self.stem):
            raise DescriptionError("%s: the file name must be an identifier" % path)
        with open(path, encoding="utf-8") as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError as e:
                raise DescriptionError("%s: %s" % (path, e))
        self.namespace = data.get("namespace", "")
        if not NAMESPACE.match(self.namespace):
            raise DescriptionError("%s: namespace '%s' is not a C++ namespace" % (path, self.namespace))
        self.records = [Record(self, r, path) for r in data.get("records", [])]
        self.convenience = data.get("convenience", [])

    @property
    def header(self):
        return "velmokyr/%s/Records.h" % self.stem


def resolve(areas):
    records = {}
    for area in areas:
        for r in area.records:
            if r.name in records:
                raise DescriptionError("record '%s' is described twice (%s, %s)"
                                       % (r.name, records[r.name].area.path, area.path))
            records[r.name] = r
    for r in records.values():
        for m in r.members:
            if m.kind in SCALARS:
                continue
            if m.target not in records:
                raise DescriptionError("%s: member '%s' of '%s' has unknown kind '%s'"
                                       % (r.area.path, m.name, r.name, m.kind))
            m.record = records[m.target]
    for area in areas:
        for c in area.convenience:
            base = records.get(c.get("base", ""))
            if base is None or base.area is not area or not IDENT.match(c.get("name", "")):
                raise DescriptionError("%s: convenience class '%s' needs a base record of its own area"
                                       % (area.path, c.get("name")))
            names = {m.name: m for m in base.members}
            for s in c.get("sets", []):
                if s not in names or names[s].kind != "wtext":
                    raise DescriptionError("%s: %s sets '%s', which is no wide text member of %s"
                                           % (area.path, c["name"], s, base.name))
    return records


def ordered(area):
    """The area's records so that each comes after the records of its area it holds; refuses cycles."""
    done, busy, out = set(), set(), []

    def visit(r):
        if r.name in done:
            return
        if r.name in busy:
            raise DescriptionError("%s: records hold each other in a cycle through '%s'" % (area.path, r.name))
        busy.add(r.name)
        for m in r.members:
            if m.record is not None and m.record.area is area:
                visit(m.record)
        busy.discard(r.name)
        done.add(r.name)
        out.append(r)

    for r in area.records:
        visit(r)
    return out


def check_area_cycles(areas):
    """Headers include each other by area, so areas may not depend on each other in a cycle."""
    deps = {a.stem: set() for a in areas}
    for a in areas:
        for r in a.records:
            for m in r.members:
                if m.record is not None and m.record.area is not a:
                    deps[a.stem].add(m.record.area.stem)
    state = {}

    def visit(s):
        if state.get(s) == 2:
            return
        if state.get(s) == 1:
            raise DescriptionError("areas include each other in a cycle through '%s'" % s)
        state[s] = 1
        for d in deps[s]:
            visit(d)
        state[s] = 2

    for s in deps:
        visit(s)
    return deps


def cpp_type(m):
    if m.kind in SCALARS:
        return SCALARS[m.kind][0], SCALARS[m.kind][1]
    t = m.record.qualified
    return ("std::vector<%s>" % t, "") if m.is_list else (t, "")


def namespace_open(ns):
    return "namespace %s {" % ns


HEADER_NOTE = "// Generated from services/description/%s.json by services/generator/generate.py; do not edit.\n"


def emit_header(area, deps_by_stem, areas_by_stem):
    out = [HEADER_NOTE % area.stem, "#pragma once\n\n",
           "#include <cstdint>\n#include <string>\n#include <vector>\n\n",
           '#include "DORVI/IRecord.h"\n#include "common/Export.h"\n']
    for d in sorted(deps_by_stem[area.stem]):
        out.append('#include "%s"\n' % areas_by_stem[d].header)
    out.append("\n%s\n" % namespace_open(area.namespace))
    for r in ordered(area):
        out.append("\nclass KYR_EXPORT %s : public DORVI::IRecord {\npublic:\n" % r.name)
        for m in r.members:
            t, init = cpp_type(m)
            out.append("  %s %s%s;\n" % (t, m.name, init))
        out.append("\n  %s() = default;\n" % r.name)
        out.append("  %s(const %s&) = default;\n" % (r.name, r.name))
        out.append("  %s(%s&&) = default;\n" % (r.name, r.name))
        out.append("  %s& operator=(const %s&) = default;\n" % (r.name, r.name))
        out.append("  %s& operator=(%s&&) = default;\n" % (r.name, r.name))
        out.append("  void load(DORVI::IPacketExtractor& extractor) override;\n")
        out.append("  void store(DORVI::IPacketInserter& inserter) const override;\n")
        out.append("  const char** getMemberNames() const override;\n")
        out.append("  // The member names in wire order, ended by \"\".\n")
        out.append("  static const char** memberNames();\n")
        out.append("  virtual ~%s();\n};\n" % r.name)
    out.append("\n}  // namespace %s\n" % area.namespace)
    for c in area.convenience:
        base = "%s::%s" % (area.namespace, c["base"])
        sets = c.get("sets", [])
        out.append("\n// Builds a %s with the given members set and all others at their defaults.\n" % c["base"])
        out.append("class %s : public %s {\npublic:\n" % (c["name"], base))
        params = ", ".join("std::wstring %s_" % s for s in sets)
        inits = "".join("    %s = std::move(%s_);\n" % (s, s) for s in sets)
        out.append("  %s(%s) {\n%s  }\n" % (c["name"], params, inits))
        if c.get("wideCStrings"):
            # A null text is taken as empty: copying from it would read through a null pointer.
            params = ", ".join("const wchar_t* %s_" % s for s in sets)
            inits = "".join("    if (%s_ != nullptr) %s = %s_;\n" % (s, s, s) for s in sets)
            out.append("  %s(%s) {\n%s  }\n" % (c["name"], params, inits))
        out.append("};\n")
    return "".join(out)


def emit_source(area):
    out = [HEADER_NOTE % area.stem, '#include "%s"\n\n' % area.header,
           '#include "DORVI/IPacketExtractor.h"\n#include "DORVI/IPacketInserter.h"\n\n',
           "%s\n" % namespace_open(area.namespace)]
    for r in ordered(area):
        n = r.name
        names = ", ".join('"%s"' % m.name for m in r.members)
        out.append("\nnamespace {\nconst char* k%sNames[] = {%s%s\"\"};\n}  // namespace\n"
                   % (n, names, ", " if names else ""))
        out.append("\nconst char** %s::memberNames() { return k%sNames; }\n" % (n, n))
        out.append("const char** %s::getMemberNames() const { return k%sNames; }\n" % (n, n))
        out.append("%s::~%s() = default;\n" % (n, n))
        store = ["void %s::store(DORVI::IPacketInserter& inserter) const {\n" % n,
                 "  inserter.beginRecord(k%sNames);\n" % n]
        load = ["void %s::load(DORVI::IPacketExtractor& extractor) {\n" % n,
                "  extractor.beginRecord(k%sNames);\n" % n]
        for i, m in enumerate(r.members):
            if m.kind in SCALARS:
                store.append("  inserter.%s(%d, %s);\n" % (SCALARS[m.kind][2], i, m.name))
                load.append("  extractor.%s(%d, %s);\n" % (SCALARS[m.kind][3], i, m.name))
            elif m.is_list:
                store.append("  inserter.beginRecordVector(%d, %s.size());\n" % (i, m.name))
                store.append("  for (const auto& element : %s) inserter.insertRecordElement(element);\n" % m.name)
                load.append("  {\n    size_t count = 0;\n")
                load.append("    extractor.beginRecordVector(%d, count);\n" % i)
                # Cleared first: an encoding may leave an element it cannot read as it was, and an element
                # read from nothing must hold its defaults, not what this record held before.
                load.append("    %s.clear();\n    %s.resize(count);\n" % (m.name, m.name))
                load.append("    for (auto& element : %s) extractor.extractRecordElement(element);\n  }\n" % m.name)
            else:
                store.append("  inserter.insertRecord(%d, %s);\n" % (i, m.name))
                # Reset first, so that a nested record the encoding finds absent reads as its defaults.
                load.append("  %s = %s();\n" % (m.name, m.record.qualified))
                load.append("  extractor.extractRecord(%d, %s);\n" % (i, m.name))
        store.append("  inserter.endRecord();\n}\n")
        load.append("  extractor.endRecord();\n}\n")
        out.append("\n" + "".join(load) + "\n" + "".join(store))
    out.append("\n}  // namespace %s\n" % area.namespace)
    return "".join(out)


def emit_catalogue(areas):
    note = "// Generated from services/description/*.json by services/generator/generate.py; do not edit.\n"
    header = note + """#pragma once

#include <memory>
#include <vector>

#include "DORVI/IRecord.h"
#include "common/Export.h"

namespace velmokyr {

// One generated record class: its qualified C++ name, a factory of a default-constructed instance and one
// of a copy of an instance of that class. The shared pointers delete as the record's own class, as IRecord
// has no virtual destructor.
struct RecordType {
  const char* name;
  std::shared_ptr<DORVI::IRecord> (*make)();
  std::shared_ptr<DORVI::IRecord> (*copy)(const DORVI::IRecord& of);
};

// Every generated record class, by area in file-name order and within an area in description order.
KYR_EXPORT const std::vector<RecordType>& recordTypes();

}  // namespace velmokyr
"""
    src = [note, '#include "velmokyr/RecordCatalogue.h"\n\n']
    for a in areas:
        src.append('#include "%s"\n' % a.header)
    src.append("\nnamespace velmokyr {\n\nnamespace {\ntemplate <class T>\n"
               "std::shared_ptr<DORVI::IRecord> make() {\n  return std::make_shared<T>();\n}\n"
               "template <class T>\nstd::shared_ptr<DORVI::IRecord> copy(const DORVI::IRecord& of) {\n"
               "  return std::make_shared<T>(static_cast<const T&>(of));\n}\n}  // namespace\n\n"
               "const std::vector<RecordType>& recordTypes() {\n  static const std::vector<RecordType> types = {\n")
    for a in areas:
        for r in a.records:
            src.append('      {"%s", &make<%s>, &copy<%s>},\n' % (r.qualified, r.qualified, r.qualified))
    src.append("  };\n  return types;\n}\n\n}  // namespace velmokyr\n")
    return header, "".join(src)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("descriptions", nargs="+")
    args = parser.parse_args(argv)
    try:
        areas = sorted((Area(p) for p in args.descriptions), key=lambda a: a.stem)
        stems = [a.stem for a in areas]
        if len(set(stems)) != len(stems):
            raise DescriptionError("two description files share a name")
        resolve(areas)
        deps = check_area_cycles(areas)
        by_stem = {a.stem: a for a in areas}
        for a in areas:
            ordered(a)
    except DescriptionError as e:
        print("generate.py: %s" % e, file=sys.stderr)
        return 1
    for a in areas:
        write(os.path.join(args.out, "include", a.header), emit_header(a, deps, by_stem))
        write(os.path.join(args.out, "src", "%sRecords.cpp" % a.stem), emit_source(a))
    header, source = emit_catalogue(areas)
    write(os.path.join(args.out, "include", "velmokyr", "RecordCatalogue.h"), header)
    write(os.path.join(args.out, "src", "RecordCatalogue.cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
