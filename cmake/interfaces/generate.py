#!/usr/bin/python3
"""Generates remote interfaces and value records from description files: the KYR services' and the
invocation core's own.

Usage: generate.py [--frame services|dorvi] --out DIR DESCRIPTION.json...

The frame is what the generated code stands on. "services" (the default): libkyrservices, over the call
frame of velmokyr/CallFrame.h, where every request but heartbeat and getVersion carries the caller's trace
group and every served call continues it. "dorvi": the core's own interfaces inside libdorvi, which sits
below the services and telemetry, so its requests carry nothing but their arguments; a method may be a
priority call ("priority": true), which the other side dispatches in its "Priority" pool.

Each description file is one area. For an area file <stem>.json the "services" frame writes
  DIR/include/velmokyr/<stem>/Records.h and DIR/src/<stem>Records.cpp (the records),
  DIR/include/velmokyr/<stem>/Services.h and DIR/src/<stem>Services.cpp (the interfaces, their stubs,
  completion handlers and skeletons; empty for an area without interfaces),
and for all areas together DIR/include/velmokyr/RecordCatalogue.h and DIR/src/RecordCatalogue.cpp, and the
tests' catalogue of every interface and method, DIR/test/ServiceCatalogue.h and DIR/test/ServiceCatalogue.cpp.
The "dorvi" frame writes DIR/include/DORVI/<stem>Records.h, DIR/include/DORVI/<stem>.h and the two sources
of the same names as above, and no catalogues.

A description file is JSON:
  {"namespace": "velmokyr::<area>",
   "records": [{"name": "KYRUser", "members": ["entity:int32", "environment:wtext", ...]}, ...],
   "convenience": [{"name": "KYRUserInit", "base": "KYRUser", "sets": ["environment", "username"],
                    "wideCStrings": true}, ...],
   "interfaces": [{"name": "I<Service>", "registry": "<name in the object register>", "version": "<40 hex>",
                   "methods": [{"id": 2, "name": "Login", "params": ["dnsName:wtext", ...], "result": "KYRTicket"},
                               {"id": 3, "name": "Logout", "params": [...], "oneway": true}, ...]}]}
Members are "<name>:<kind>" in wire order; the name is also the JSON key. A kind is one of the scalar kinds
below, the name of another record (held by value), either followed by "[]" for a list of it, or "&I<Service>":
a reference to a remote object of an interface of any area (on the wire its object id, 0 for none).
Record names are unique over all areas, so a record of one area may hold a record of another.
Methods are listed with consecutive ids from 2; a method without "result" that is not one-way is a two-way
method without a result. Parameters and results take the member kinds. "inout": [<parameter names>] marks
parameters of a two-way method that the reply hands back, as its members before "returnValue".
A record with "memberwise": true also gets a constructor from every member in wire order and == / !=;
"constructors": [[<parameters>], ...] declares further constructors that the generated code does not define
(the component whose rule builds the record that way does).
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
    "anyw": ("DORVI::AnyW", "", "insertAnyW", "extractAnyW"),
}


class Frame:
    """What the generated code of one library stands on: its export mark, where its headers go, and the
    helpers of its stubs and skeletons."""

    def __init__(self, name):
        self.name = name
        self.services = name == "services"
        if self.services:
            self.export, self.export_header = "KYR_EXPORT", "common/Export.h"
            self.helpers, self.support_header = "velmokyr", "velmokyr/CallFrame.h"
        else:
            self.export, self.export_header = "DORVI_API", "DORVI/Export.h"
            self.helpers, self.support_header = "DORVI", "DORVI/StubCall.h"

    def records_header(self, stem):
        return "velmokyr/%s/Records.h" % stem if self.services else "DORVI/%sRecords.h" % stem

    def services_header(self, stem):
        return "velmokyr/%s/Services.h" % stem if self.services else "DORVI/%s.h" % stem

    def call(self, method, handler, arguments, trace, priority, writes):
        """The statement of one remote call; `trace` is false for heartbeat and getVersion."""
        write = "[&](DORVI::IPacketInserter& inserter_) { %s }" % writes if writes else "[](DORVI::IPacketInserter&) {}"
        if self.services:
            return ("velmokyr::callRemote(remote_.get(), %s, %s, %s, %s,\n                      %s);\n"
                    % (method, handler, arguments, "true" if trace else "false", write))
        timeout = "DORVI::RemoteObject::kPriorityTimeout" if priority else "0"
        return ("DORVI::callRemote(remote_.get(), %s, %s, %s, %s,\n                    %s);\n"
                % (method, handler, timeout, arguments, write))


FRAME = Frame("services")

ARITHMETIC = {"bool", "int32", "int64", "double"}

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
        self.interface = None  # set when the kind is a reference to a remote object
        self.inout = False
        self.is_object = kind.startswith("&")
        if self.is_object and (self.is_list or not IDENT.match(kind[1:])):
            raise DescriptionError("%s: member '%s' is a reference to no single interface" % (where, text))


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
        # A constructor from every member in wire order, and == and != over every member.
        self.memberwise = bool(data.get("memberwise", False))
        # Further constructors, declared only: the component whose rule builds the record defines them.
        self.constructors = [[Member(p, where) for p in c] for c in data.get("constructors", [])]

    @property
    def qualified(self):
        return "%s::%s" % (self.area.namespace, self.name)


class Method:
    def __init__(self, data, where):
        self.id = data.get("id")
        self.name = data.get("name", "")
        if not isinstance(self.id, int) or not IDENT.match(self.name):
            raise DescriptionError("%s: a method needs an integer id and an identifier as name" % where)
        where = "%s: %s" % (where, self.name)
        self.params = [Member(p, where) for p in data.get("params", [])]
        if len({p.name for p in self.params}) != len(self.params):
            raise DescriptionError("%s: a parameter name appears twice" % where)
        self.oneway = bool(data.get("oneway", False))
        # Changes nothing at the server: a caller may send it again when its answer did not come in time.
        self.read_only = bool(data.get("readOnly", False))
        if self.read_only and self.oneway:
            raise DescriptionError("%s: a one-way method has no answer to wait for, so it is not read-only" % where)
        self.priority = bool(data.get("priority", False))
        if self.priority and FRAME.services:
            raise DescriptionError("%s: priority calls are only for the core's own interfaces" % where)
        result = data.get("result")
        if self.oneway and result is not None:
            raise DescriptionError("%s: a one-way method has no result" % where)
        self.result = Member("returnValue:" + result, where) if result else None
        # In-out parameters go out with the request and are read back from the reply, before its result.
        inout = data.get("inout", [])
        names = {p.name: p for p in self.params}
        for n in inout:
            p = names.get(n)
            if p is None or p.kind == "wtext" or p.is_object or self.oneway:
                raise DescriptionError("%s: in-out '%s' is no record or value parameter of a two-way method"
                                       % (where, n))
            p.inout = True
        self.inout = [p for p in self.params if p.name in inout]
        if self.result is not None and self.result.name in names:
            raise DescriptionError("%s: a parameter is named like the result" % where)

    def slots(self):
        """What the reply carries, in wire order: the in-out parameters, then the result."""
        return [(p, "*" + p.name + "_") for p in self.inout] + \
            ([(self.result, "*result_")] if self.result is not None else [])


class Interface:
    @property
    def qualified(self):
        return "%s::%s" % (self.area.namespace, self.name)

    @property
    def stub(self):
        return "%s::%sStub" % (self.area.namespace, self.service)

    @property
    def package(self):
        """The interface's package as a span's "rpc.service" names it: the namespace with dots."""
        return self.area.namespace.replace("::", ".")

    def __init__(self, area, data, where):
        self.area = area
        self.name = data.get("name", "")
        if not IDENT.match(self.name) or not self.name.startswith("I") or len(self.name) < 2:
            raise DescriptionError("%s: interface name '%s' is not I<Service>" % (where, self.name))
        self.service = self.name[1:]
        # How a call carries its trace: None, the KYR services' way (the caller's context travels with every
        # method but heartbeat and getVersion, and the served side continues it); "traced" (every call, the
        # two included, opens a client span and carries it; every served call opens a server span under it);
        # "propagating" (client spans as "traced"; the served side attaches the caller's context to its own
        # methods, heartbeat and getVersion reading none).
        self.telemetry = data.get("telemetry")
        if self.telemetry not in (None, "traced", "propagating"):
            raise DescriptionError("%s: %s: telemetry '%s' is neither 'traced' nor 'propagating'"
                                   % (where, self.name, self.telemetry))
        if self.telemetry is not None and not FRAME.services:
            raise DescriptionError("%s: %s: the core's own interfaces carry no trace" % (where, self.name))
        # A free function that makes the stub, beside <Service>Stub::create.
        self.factory = data.get("factory")
        if self.factory is not None and not IDENT.match(self.factory):
            raise DescriptionError("%s: %s: factory '%s' is not an identifier" % (where, self.name, self.factory))
        self.registry = data.get("registry")
        self.version = data.get("version")
        if self.version is not None and not re.match(r"^[0-9a-f]{40}$", self.version):
            raise DescriptionError("%s: %s: the version tag is not 40 lower-case hex digits" % (where, self.name))
        if self.registry is not None and self.version is None:
            raise DescriptionError("%s: %s: a service bound by name needs a version tag" % (where, self.name))
        self.methods = [Method(m, "%s: %s" % (where, self.name)) for m in data.get("methods", [])]
        for expected, m in enumerate(self.methods, start=2):
            if m.id != expected:
                raise DescriptionError("%s: %s: method '%s' has id %d where %d follows"
                                       % (where, self.name, m.name, m.id, expected))
        # The method descriptors and member-name tables share one class (<Service>Methods).
        names = ["heartbeat", "getVersion", "noMembers", "returnValue", "interfaceName", "version"]
        for m in self.methods:
            names += [m.name, m.name + "Arguments"] + ([m.name + "Reply"] if m.inout else [])
        for m in self.methods:
            if names.count(m.name) > 1:
                raise DescriptionError("%s: %s: method '%s' clashes with a name of the method table"
                                       % (where, self.name, m.name))

    def members(self):
        for m in self.methods:
            yield from m.params
            if m.result is not None:
                yield m.result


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
        self.interfaces = [Interface(self, i, path) for i in data.get("interfaces", [])]

    @property
    def header(self):
        return FRAME.records_header(self.stem)

    @property
    def services_header(self):
        return FRAME.services_header(self.stem)


def resolve_kind(m, records, interfaces, where):
    if m.kind in SCALARS:
        return
    if m.is_object:
        m.interface = interfaces.get(m.kind[1:])
        if m.interface is None:
            raise DescriptionError("%s: '%s' refers to unknown interface '%s'" % (where, m.name, m.kind[1:]))
        return
    if m.target not in records:
        raise DescriptionError("%s: member '%s' has unknown kind '%s'" % (where, m.name, m.kind))
    m.record = records[m.target]


def resolve(areas):
    records = {}
    interfaces = {}
    for area in areas:
        for i in area.interfaces:
            if i.name in interfaces:
                raise DescriptionError("interface '%s' is described twice" % i.name)
            interfaces[i.name] = i
    for area in areas:
        for r in area.records:
            if r.name in records:
                raise DescriptionError("record '%s' is described twice (%s, %s)"
                                       % (r.name, records[r.name].area.path, area.path))
            records[r.name] = r
    for r in records.values():
        for m in r.members + [p for c in r.constructors for p in c]:
            resolve_kind(m, records, interfaces, "%s: %s" % (r.area.path, r.name))
        if r.memberwise and holds_object(r):
            raise DescriptionError("%s: %s: a record holding a reference is not memberwise" % (r.area.path, r.name))
    for area in areas:
        for i in area.interfaces:
            for m in i.members():
                resolve_kind(m, records, interfaces, "%s: %s" % (area.path, i.name))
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


def holds_object(r):
    return any(m.is_object for m in r.members)


def cpp_type(m):
    if m.kind in SCALARS:
        return SCALARS[m.kind][0], SCALARS[m.kind][1]
    if m.is_object:
        return "Common::SmartPtr<%s>" % m.interface.qualified, ""
    t = m.record.qualified
    return ("std::vector<%s>" % t, "") if m.is_list else (t, "")


def namespace_open(ns):
    return "namespace %s {" % ns


HEADER_NOTE = "// Generated from the description %s.json by cmake/interfaces/generate.py; do not edit.\n"


def emit_header(area, deps_by_stem, areas_by_stem):
    out = [HEADER_NOTE % area.stem, "#pragma once\n\n",
           "#include <cstdint>\n#include <string>\n#include <utility>\n#include <vector>\n\n",
           '#include "DORVI/IRecord.h"\n#include "%s"\n#include "common/RefCnt.h"\n' % FRAME.export_header]
    if any(m.kind == "anyw" for r in area.records for m in r.members):
        out.append('#include "DORVI/BasicAny.h"\n')
    for d in sorted(deps_by_stem[area.stem]):
        out.append('#include "%s"\n' % areas_by_stem[d].header)
    # Referenced interfaces are declared only: their headers include the records.
    for i in sorted({m.interface.qualified: m.interface for r in area.records for m in r.members
                     if m.is_object}.values(), key=lambda i: i.qualified):
        out.append("\n%s\nclass %s;\n}\n" % (namespace_open(i.area.namespace), i.name))
    out.append("\n%s\n" % namespace_open(area.namespace))
    for r in ordered(area):
        out.append("\nclass %s %s : public DORVI::IRecord {\npublic:\n" % (FRAME.export, r.name))
        for m in r.members:
            t, init = cpp_type(m)
            out.append("  %s %s%s;\n" % (t, m.name, init))
        # A record holding a reference makes and drops it where the interface is complete: out of line.
        inline = "" if holds_object(r) else " = default"
        out.append("\n  %s()%s;\n" % (r.name, inline))
        out.append("  %s(const %s&)%s;\n" % (r.name, r.name, inline))
        out.append("  %s(%s&&)%s;\n" % (r.name, r.name, inline))
        out.append("  %s& operator=(const %s&)%s;\n" % (r.name, r.name, inline))
        out.append("  %s& operator=(%s&&)%s;\n" % (r.name, r.name, inline))
        if r.memberwise:
            params = ", ".join("%s %s_" % (cpp_type(m)[0], m.name) for m in r.members)
            inits = ", ".join("%s(std::move(%s_))" % (m.name, m.name) for m in r.members)
            same = " && ".join("%s == other.%s" % (m.name, m.name) for m in r.members) or "true"
            out.append("  %s%s(%s) : %s {}\n" % ("explicit " if len(r.members) == 1 else "", r.name, params, inits))
            out.append("  bool operator==(const %s& other) const { return %s; }\n" % (r.name, same))
            out.append("  bool operator!=(const %s& other) const { return !(*this == other); }\n" % r.name)
        for c in r.constructors:
            out.append("  // Defined by the component that builds the record this way, not generated.\n")
            out.append("  %s%s(%s);\n" % ("explicit " if len(c) == 1 else "", r.name, ", ".join(
                "%s %s" % (SCALARS[p.kind][0] if p.kind in ARITHMETIC else param_type(p), p.name) for p in c)))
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
           '#include "DORVI/IPacketExtractor.h"\n#include "DORVI/IPacketInserter.h"\n']
    referenced = sorted({m.interface.area.stem for r in area.records for m in r.members if m.is_object})
    if referenced:
        out.append('#include "%s"\n' % FRAME.support_header)
    for stem in referenced:
        out.append('#include "%s"\n' % FRAME.services_header(stem))
    out.append("\n%s\n" % namespace_open(area.namespace))
    for r in ordered(area):
        n = r.name
        names = ", ".join('"%s"' % m.name for m in r.members)
        out.append("\nnamespace {\nconst char* k%sNames[] = {%s%s\"\"};\n}  // namespace\n"
                   % (n, names, ", " if names else ""))
        out.append("\nconst char** %s::memberNames() { return k%sNames; }\n" % (n, n))
        out.append("const char** %s::getMemberNames() const { return k%sNames; }\n" % (n, n))
        out.append("%s::~%s() = default;\n" % (n, n))
        if holds_object(r):
            out.append("%s::%s() = default;\n%s::%s(const %s&) = default;\n%s::%s(%s&&) = default;\n"
                       % (n, n, n, n, n, n, n, n))
            out.append("%s& %s::operator=(const %s&) = default;\n%s& %s::operator=(%s&&) = default;\n"
                       % (n, n, n, n, n, n))
        store = ["void %s::store(DORVI::IPacketInserter& inserter) const {\n" % n,
                 "  inserter.beginRecord(k%sNames);\n" % n]
        load = ["void %s::load(DORVI::IPacketExtractor& extractor) {\n" % n,
                "  extractor.beginRecord(k%sNames);\n" % n]
        for i, m in enumerate(r.members):
            if m.kind in SCALARS or m.is_object:
                store.append("  %s\n" % write_value("inserter", m, i, m.name))
                load.append("  %s\n" % read_value("extractor", m, i, m.name))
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


# --- Interfaces, stubs, completion handlers and skeletons ---

def param_type(m):
    if m.kind == "wtext":
        return "const wchar_t*"
    if m.is_object:
        return "%s*" % m.interface.qualified
    t, _ = cpp_type(m)
    if m.inout:
        return "%s&" % t
    return "const %s&" % t


def result_type(m):
    return cpp_type(m)[0] if m is not None else "void"


def signature(i, m, qualify=""):
    params = ", ".join("%s %s" % (param_type(p), p.name) for p in m.params)
    return "%s %s%s(%s)" % (result_type(m.result), qualify, m.name, params)


def write_value(target, m, index, value):
    """Statements writing `value` of member kind m under `index` into inserter `target`."""
    if m.kind in SCALARS:
        return "%s.%s(%d, %s);" % (target, SCALARS[m.kind][2], index, value)
    if m.is_object:
        # A parameter is a plain pointer, a member or result a counted one.
        return "%s::writeObjectReference(%s, %d, %s);" % (FRAME.helpers, target, index, value)
    if m.is_list:
        return ("%s.beginRecordVector(%d, %s.size()); for (const auto& element_ : %s) %s.insertRecordElement(element_);"
                % (target, index, value, value, target))
    return "%s.insertRecord(%d, %s);" % (target, index, value)


def read_value(source, m, index, value):
    if m.kind in SCALARS:
        return "%s.%s(%d, %s);" % (source, SCALARS[m.kind][3], index, value)
    if m.is_object:
        return "%s = %s::readObjectReference<%s>(%s, %d);" % (value, FRAME.helpers, m.interface.stub, source, index)
    if m.is_list:
        return ("{ size_t count_ = 0; %s.beginRecordVector(%d, count_); %s.clear(); %s.resize(count_); "
                "for (auto& element_ : %s) %s.extractRecordElement(element_); }"
                % (source, index, value, value, value, source))
    return "%s.extractRecord(%d, %s);" % (source, index, value)


def handler_slots(i):
    """Each two-way method's name with what its reply carries."""
    out = [("heartbeat", []), ("getVersion", [(Member("returnValue:wtext", i.name), "*result_")])]
    return out + [(m.name, m.slots()) for m in i.methods if not m.oneway]


def methods_class(i):
    return "%sMethods" % i.service


def reply_table(i, name):
    """The member-name table of the reply of method `name`."""
    m = next((m for m in i.methods if m.name == name), None)
    if m is not None and m.inout:
        return "%s::%sReply" % (methods_class(i), m.name)
    if name == "getVersion" or (m is not None and m.result is not None):
        return "%s::returnValue" % methods_class(i)
    return "%s::noMembers" % methods_class(i)


def handler_name(i, name):
    return "Async_%s_%s_CompletionHandler" % (i.service, name)


def interface_areas(area):
    deps = set()
    for i in area.interfaces:
        for m in i.members():
            if m.record is not None and m.record.area is not area:
                deps.add(m.record.area)
            if m.interface is not None and m.interface.area is not area:
                deps.add(m.interface.area)
    return sorted(deps, key=lambda a: a.stem)


def emit_services_header(area):
    note = HEADER_NOTE % area.stem
    X = FRAME.export
    out = [note, "#pragma once\n\n#include <cstdint>\n#include <string>\n#include <vector>\n\n",
           '#include "DORVI/BaseSkeletonObject.h"\n#include "DORVI/ICompletionHandler.h"\n',
           '#include "DORVI/IObject.h"\n#include "DORVI/IRemoteObject.h"\n#include "DORVI/MethodInfo.h"\n',
           '#include "%s"\n#include "common/RefCnt.h"\n' % FRAME.export_header, '#include "%s"\n' % area.header]
    for d in interface_areas(area):
        out.append('#include "%s"\n' % d.header)
    for stem in sorted({m.interface.area.stem for i in area.interfaces for m in i.members()
                        if m.interface is not None and m.interface.area is not area}):
        out.append('#include "%s"\n' % FRAME.services_header(stem))
    out.append("\n%s\n" % namespace_open(area.namespace))
    # Declared first, as an interface may take a reference to one described after it.
    for i in area.interfaces:
        out.append("class %s;\n" % i.name)
    for i in area.interfaces:
        out.append("\n// The remote interface %s: heartbeat (0), getVersion (1), then its methods from id 2.\n" % i.service)
        out.append("class %s %s : public DORVI::IObject {\npublic:\n" % (X, i.name))
        out.append("  virtual std::wstring getVersion() = 0;\n")
        for m in i.methods:
            out.append("  virtual %s = 0;\n" % signature(i, m))
        out.append("};\n")

        # The descriptors and member-name tables, in static storage, shared by the stub and the skeleton.
        out.append("\n// The method descriptors of %s and the member-name tables of its calls, each ended by \"\".\n"
                   % i.service)
        out.append("struct %s %s {\n" % (X, methods_class(i)))
        for n in ["heartbeat", "getVersion"] + [m.name for m in i.methods]:
            out.append("  static const DORVI::MethodInfo %s;\n" % n)
        out.append("  static const char* noMembers[];\n  static const char* returnValue[];\n")
        for m in i.methods:
            out.append("  static const char* %sArguments[];\n" % m.name)
            if m.inout:
                out.append("  static const char* %sReply[];\n" % m.name)
        out.append('  static const char* const interfaceName;  // "%s"\n' % i.service)
        out.append("  static const wchar_t* const version;\n};\n")

        stub = "%sStub" % i.service
        out.append("\n// Calls %s on the remote object it holds; any number of threads may call at once.\n" % i.service)
        out.append("class %s %s : public virtual %s {\npublic:\n" % (X, stub, i.name))
        out.append("  using Interface = %s;\n" % i.name)
        if i.registry is not None:
            out.append('  static constexpr const char* registryName = "%s";\n' % i.registry)
        if i.version is not None:
            out.append('  static constexpr const wchar_t* versionTag = L"%s";\n' % i.version)
        out.append("  // A new stub over `remote`, or null for a null remote object.\n")
        out.append("  static %s* create(DORVI::IRemoteObject* remote);\n" % i.name)
        out.append("  explicit %s(DORVI::IRemoteObject* remote);\n\n" % stub)
        out.append("  const int& objectId() const override;\n  void heartbeat() override;\n")
        out.append("  bool isSameObject(DORVI::IObject* other) override;\n  std::wstring getVersion() override;\n")
        for m in i.methods:
            out.append("  %s override;\n" % signature(i, m))
        out.append("  DORVI::IRemoteObject* getRemoteObject() const { return remote_.get(); }\n")
        out.append("\nprotected:\n  ~%s() override;\n\nprivate:\n" % stub)
        out.append("  Common::SmartPtr<DORVI::IRemoteObject> remote_;\n};\n")
        if i.factory is not None:
            out.append("\n// The same as %s::create.\n%s %s* %s(DORVI::IRemoteObject* remote);\n"
                       % (stub, X, i.name, i.factory))

        for name, slots in handler_slots(i):
            h = handler_name(i, name)
            out.append("\nclass %s %s : public DORVI::ICompletionHandler {\npublic:\n" % (X, h))
            if not slots:
                out.append("  void onResult(DORVI::IPacketExtractor& extractor) override;\n};\n")
            else:
                params = ", ".join("%s* p%d" % (cpp_type(m)[0], k) for k, (m, _) in enumerate(slots))
                inits = ", ".join("%s(p%d)" % (f[1:], k) for k, (_, f) in enumerate(slots))
                out.append("  %s%s(%s) : %s {}\n" % ("explicit " if len(slots) == 1 else "", h, params, inits))
                out.append("  void onResult(DORVI::IPacketExtractor& extractor) override;\n\nprivate:\n")
                for m, f in slots:
                    out.append("  %s* %s;\n" % (cpp_type(m)[0], f[1:]))
                out.append("};\n")

        sk = "%sSkeleton" % i.service
        out.append("\n// Serves %s; the serving class implements the methods. Runs on dispatcher threads.\n" % i.service)
        out.append("class %s %s : public virtual %s, public virtual DORVI::BaseSkeletonObject {\npublic:\n"
                   % (X, sk, i.name))
        out.append("  static const DORVI::MethodTable& methodTable();\n\n")
        out.append("  // One handler per method in id order: reads the arguments, calls the method, writes the reply.\n")
        for name in ["heartbeat", "getVersion"] + [m.name for m in i.methods]:
            m = next((m for m in i.methods if m.name == name), None)
            if m is not None and m.oneway:
                out.append("  virtual void invoke_%s(DORVI::IPacketExtractor& extractor);\n" % name)
            else:
                out.append("  virtual void invoke_%s(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);\n"
                           % name)
        out.append("\n  const char* getInterfaceName() const override;\n")
        out.append("  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, "
                   "DORVI::IPacketInserter& inserter) override;\n")
        out.append("  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override;\n")
        out.append("  int methodIdByName(const char* methodName) override;\n")
        out.append("  const int& objectId() const override;\n  void heartbeat() override;\n")
        out.append("  bool isSameObject(DORVI::IObject* other) override;\n  std::wstring getVersion() override;\n")
        out.append("};\n")
    out.append("\n}  // namespace %s\n" % area.namespace)
    return "".join(out)


def span_names(i, name):
    """The constant naming the spans of method `name` of a traced interface."""
    return "k%s_%sSpan" % (i.service, name)


def stub_call(i, name, handler, arguments, trace, priority, writes):
    """The statement of one remote call of a stub: as the frame makes it, or with a client span."""
    M = methods_class(i)
    if i.telemetry is None:
        return FRAME.call("%s::%s" % (M, name), handler, arguments, trace, priority, writes)
    write = "[&](DORVI::IPacketInserter& inserter_) { %s }" % writes if writes else "[](DORVI::IPacketInserter&) {}"
    return ("velmokyr::callTraced(remote_.get(), %s::%s, %s, %s, %s,\n                      %s);\n"
            % (M, name, handler, arguments, span_names(i, name), write))


def emit_services_source(area):
    out = [HEADER_NOTE % area.stem, '#include "%s"\n\n' % area.services_header,
           '#include <memory>\n\n#include "DORVI/MethodNotServedError.h"\n#include "DORVI/SkeletonSupport.h"\n']
    if any(m.priority for i in area.interfaces for m in i.methods):
        out.append('#include "DORVI/RemoteObject.h"\n')
    out.append('#include "%s"\n\n%s\n' % (FRAME.support_header, namespace_open(area.namespace)))
    for i in area.interfaces:
        stub, sk, M = "%sStub" % i.service, "%sSkeleton" % i.service, methods_class(i)
        out.append("\nconst DORVI::MethodInfo %s::heartbeat{0, \"heartbeat\"};\n" % M)
        out.append("const DORVI::MethodInfo %s::getVersion{1, \"getVersion\"};\n" % M)
        for m in i.methods:
            out.append('const DORVI::MethodInfo %s::%s{%d, "%s"};\n' % (M, m.name, m.id, m.name))
        out.append('const char* %s::noMembers[] = {""};\n' % M)
        out.append('const char* %s::returnValue[] = {"returnValue", ""};\n' % M)
        for m in i.methods:
            names = "".join('"%s", ' % p.name for p in m.params)
            out.append('const char* %s::%sArguments[] = {%s""};\n' % (M, m.name, names))
            if m.inout:
                reply = "".join('"%s", ' % p.name for p in m.inout) + ('"returnValue", ' if m.result else "")
                out.append('const char* %s::%sReply[] = {%s""};\n' % (M, m.name, reply))
        out.append('const char* const %s::interfaceName = "%s";\n' % (M, i.service))
        out.append('const wchar_t* const %s::version = L"%s";\n' % (M, i.version or ""))
        out.append("\nnamespace {\n[[maybe_unused]] const bool k%s_tableReady = (%s::methodTable(), true);\n"
                   % (i.service, sk))
        if i.telemetry is not None:
            for n in ["heartbeat", "getVersion"] + [m.name for m in i.methods]:
                out.append('const velmokyr::SpanNames %s{"%s/%s", "%s.%s", "%s"};\n'
                           % (span_names(i, n), i.service, n, i.package, i.service, n))
        out.append("}  // namespace\n")

        # stub
        out.append("\n%s* %s::create(DORVI::IRemoteObject* remote) { return remote ? new %s(remote) : nullptr; }\n"
                   % (i.name, stub, stub))
        if i.factory is not None:
            out.append("%s* %s(DORVI::IRemoteObject* remote) { return %s::create(remote); }\n" % (i.name, i.factory, stub))
        out.append("%s::%s(DORVI::IRemoteObject* remote) : remote_(remote) {}\n" % (stub, stub))
        out.append("%s::~%s() = default;\n" % (stub, stub))
        out.append("const int& %s::objectId() const { return remote_->objectId(); }\n" % stub)
        out.append("bool %s::isSameObject(DORVI::IObject* other) {\n"
                   "  auto* stub = dynamic_cast<%s*>(other);\n"
                   "  return stub != nullptr && remote_->isSameObject(stub->remote_.get());\n}\n" % (stub, stub))
        out.append("void %s::heartbeat() {\n  %s handler_;\n  " % (stub, handler_name(i, "heartbeat")))
        out.append(stub_call(i, "heartbeat", "&handler_", "%s::noMembers" % M, False, False, ""))
        out.append("}\n")
        out.append("std::wstring %s::getVersion() {\n  std::wstring result_;\n  %s handler_(&result_);\n  "
                   % (stub, handler_name(i, "getVersion")))
        out.append(stub_call(i, "getVersion", "&handler_", "%s::noMembers" % M, False, False, ""))
        out.append("  return result_;\n}\n")
        for m in i.methods:
            body = []
            for p in m.params:
                if p.kind == "wtext":
                    body.append("  const std::wstring %s_ = %s::textArgument(%s);\n" % (p.name, FRAME.helpers, p.name))
            writes = " ".join(write_value("inserter_", p, k, p.name + "_" if p.kind == "wtext" else p.name)
                              for k, p in enumerate(m.params))
            if m.oneway:
                handler = "nullptr"
            elif not m.slots():
                body.append("  %s handler_;\n" % handler_name(i, m.name))
                handler = "&handler_"
            else:
                if m.result is not None:
                    body.append("  %s result_{};\n" % result_type(m.result))
                addresses = ", ".join("&result_" if p is m.result else "&" + p.name for p, _ in m.slots())
                body.append("  %s handler_(%s);\n" % (handler_name(i, m.name), addresses))
                handler = "&handler_"
            body.append("  " + stub_call(i, m.name, handler, "%s::%sArguments" % (M, m.name), True,
                                         m.priority, writes))
            if m.result is not None:
                body.append("  return result_;\n")
            out.append("%s {\n%s}\n" % (signature(i, m, stub + "::"), "".join(body)))

        # handlers
        for name, slots in handler_slots(i):
            out.append("void %s::onResult(DORVI::IPacketExtractor& extractor) {\n" % handler_name(i, name))
            out.append("  extractor.beginRecord(%s);\n" % reply_table(i, name))
            for k, (m, f) in enumerate(slots):
                out.append("  %s\n" % read_value("extractor", m, k, "(%s)" % f))
            out.append("  extractor.endRecord();\n}\n")

        # skeleton
        entries = ", ".join("{%s::%s.name, &%s::%s}" % (M, n, M, n)
                            for n in ["heartbeat", "getVersion"] + [m.name for m in i.methods])
        out.append("\nconst DORVI::MethodTable& %s::methodTable() {\n"
                   "  static const DORVI::MethodTable table = {%s};\n  return table;\n}\n" % (sk, entries))
        out.append("const char* %s::getInterfaceName() const { return %s::interfaceName; }\n" % (sk, M))
        out.append("int %s::methodIdByName(const char* methodName) { return DORVI::methodIdIn(methodTable(), methodName); }\n"
                   % sk)
        out.append("const int& %s::objectId() const { return DORVI::BaseSkeletonObject::objectId(); }\n" % sk)
        out.append("void %s::heartbeat() {}\n" % sk)
        out.append("bool %s::isSameObject(DORVI::IObject* other) {\n"
                   "  return other != nullptr && dynamic_cast<%s*>(other) == this;\n}\n" % (sk, sk))
        out.append("std::wstring %s::getVersion() { return %s::version; }\n" % (sk, M))
        out.append("void %s::invoke(const int& methodId, DORVI::IPacketExtractor& extractor, "
                   "DORVI::IPacketInserter& inserter) {\n  switch (methodId) {\n" % sk)
        out.append("    case 0: invoke_heartbeat(extractor, inserter); return;\n")
        out.append("    case 1: invoke_getVersion(extractor, inserter); return;\n")
        for m in i.methods:
            if not m.oneway:
                out.append("    case %d: invoke_%s(extractor, inserter); return;\n" % (m.id, m.name))
        out.append("    default: throw DORVI::MethodNotServedError(methodId);\n  }\n}\n")
        out.append("void %s::notify(const int& methodId, DORVI::IPacketExtractor& extractor) {\n  switch (methodId) {\n"
                   % sk)
        for m in i.methods:
            if m.oneway:
                out.append("    case %d: invoke_%s(extractor); return;\n" % (m.id, m.name))
        out.append("    default: (void)extractor; throw DORVI::MethodNotServedError(methodId);\n  }\n}\n")
        traced = i.telemetry == "traced"
        if traced:
            # Served under a span of their own like every other method.
            out.append("void %s::invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {\n"
                       "  extractor.beginRecord(%s::noMembers);\n  extractor.endRecord();\n"
                       "  velmokyr::ServerSpan span_(extractor, %s);\n  span_.run([&] { heartbeat(); });\n"
                       "  inserter.beginRecord(%s::noMembers);\n  inserter.endRecord();\n}\n"
                       % (sk, M, span_names(i, "heartbeat"), M))
            out.append("void %s::invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {\n"
                       "  extractor.beginRecord(%s::noMembers);\n  extractor.endRecord();\n"
                       "  velmokyr::ServerSpan span_(extractor, %s);\n"
                       "  const std::wstring result_ = span_.run([&] { return getVersion(); });\n"
                       "  inserter.beginRecord(%s::returnValue);\n  inserter.insertWString(0, result_);\n"
                       "  inserter.endRecord();\n}\n"
                       % (sk, M, span_names(i, "getVersion"), M))
        else:
            out.append("void %s::invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {\n"
                       "  DORVI::invokeHeartbeat(*this, extractor, inserter);\n}\n" % sk)
            out.append("void %s::invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {\n"
                       "  DORVI::invokeGetVersion(*this, extractor, inserter);\n}\n" % sk)
        for m in i.methods:
            if m.oneway:
                out.append("void %s::invoke_%s(DORVI::IPacketExtractor& extractor) {\n" % (sk, m.name))
            else:
                out.append("void %s::invoke_%s(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {\n"
                           % (sk, m.name))
            for p in m.params:
                t, init = cpp_type(p)
                out.append("  %s %s%s;\n" % (t, p.name, init))
            out.append("  extractor.beginRecord(%s::%sArguments);\n" % (M, m.name))
            for k, p in enumerate(m.params):
                out.append("  %s\n" % read_value("extractor", p, k, p.name))
            out.append("  extractor.endRecord();\n")
            if traced:
                # A server span under the caller's, current while the method runs and its result is written.
                out.append("  velmokyr::ServerSpan span_(extractor, %s);\n" % span_names(i, m.name))
            elif FRAME.services:
                # The caller's trace is current while the method runs and its result is written.
                out.append("  const std::unique_ptr<tellum::IToken> trace_ ="
                           " velmokyr::continueTrace(velmokyr::readTelemetryContext(extractor));\n")
            args = ", ".join(p.name + ".c_str()" if p.kind == "wtext" else p.name + ".get()" if p.is_object
                             else p.name for p in m.params)
            if traced:
                call = "span_.run([&] { return %s(%s); })" % (m.name, args)
                if m.result is not None:
                    out.append("  const %s result_ = %s;\n" % (result_type(m.result), call))
                else:
                    out.append("  %s;\n" % call)
                if m.inout:
                    out.append("  inserter.beginRecord(%s::%sReply);\n" % (M, m.name))
                    for k, (p, _) in enumerate(m.slots()):
                        out.append("  %s\n" % write_value("inserter", p, k, "result_" if p is m.result else p.name))
                elif m.result is not None:
                    out.append("  inserter.beginRecord(%s::returnValue);\n" % M)
                    out.append("  %s\n" % write_value("inserter", m.result, 0, "result_"))
                elif not m.oneway:
                    out.append("  inserter.beginRecord(%s::noMembers);\n" % M)
            elif m.inout:
                call = "%s(%s)" % (m.name, args)
                out.append("  %s;\n" % (("const %s result_ = %s" % (result_type(m.result), call)) if m.result else call))
                out.append("  inserter.beginRecord(%s::%sReply);\n" % (M, m.name))
                for k, (p, _) in enumerate(m.slots()):
                    out.append("  %s\n" % write_value("inserter", p, k, "result_" if p is m.result else p.name))
            elif m.result is not None:
                out.append("  const %s result_ = %s(%s);\n" % (result_type(m.result), m.name, args))
                out.append("  inserter.beginRecord(%s::returnValue);\n" % M)
                out.append("  %s\n" % write_value("inserter", m.result, 0, "result_"))
            else:
                out.append("  %s(%s);\n" % (m.name, args))
                if not m.oneway:
                    out.append("  inserter.beginRecord(%s::noMembers);\n" % M)
            if not m.oneway:
                out.append("  inserter.endRecord();\n")
            out.append("}\n")
    out.append("\n}  // namespace %s\n" % area.namespace)
    return "".join(out)


def emit_catalogue(areas):
    note = "// Generated from the services' descriptions by cmake/interfaces/generate.py; do not edit.\n"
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


# --- The interface catalogue of the tests: every method as described, and a call of it with sample values ---

def sample_value(m, index):
    """A C++ expression of the value the catalogue sends for member m at `index`; the tests' served side
    expects the same values from the kind, the name and the index (services/src/ServiceWire_test.cpp)."""
    k = m.kind
    if k == "wtext":
        return 'std::wstring(L"%s")' % m.name
    if k == "text":
        return 'std::string("%s")' % m.name
    if k == "bool":
        return "true"
    if k == "int32":
        return "int32_t{%d}" % (1000 + index)
    if k == "int64":
        return "int64_t{%d}" % ((1 << 40) + index)
    if k == "double":
        return "double{%d.5}" % index
    if k == "bytes":
        return "std::vector<unsigned char>{%d, 0, 255}" % index
    if k == "int32[]":
        return "std::vector<int32_t>{%d, -1}" % index
    if k == "double[]":
        return "std::vector<double>{0.25}"
    if k == "wtext[]":
        return 'std::vector<std::wstring>{L"%s", L""}' % m.name
    if k == "anyw":
        return "DORVI::AnyW(int64_t{%d})" % index
    if m.is_object:
        return "nullptr"
    t = m.record.qualified
    return ("std::vector<%s>(1)" % t) if m.is_list else ("%s()" % t)


def result_check(m):
    """A C++ expression that is true when `result_` holds what the served side of the tests answers."""
    if m.kind == "anyw":
        return "true"
    if m.kind in SCALARS:
        return "result_ == %s" % sample_value(m, 0)
    if m.is_object:
        return "!result_"
    if m.is_list:
        return "result_.size() == 1"
    return "true"


def emit_test_catalogue(areas):
    note = "// Generated from the services' descriptions by cmake/interfaces/generate.py; do not edit.\n"
    header = note + """#pragma once

// Every described interface and method, for the tests that check the wire against the description: each
// method with its id, name, kind of call and parameters, and a call of it through its generated stub with
// the sample values of the kinds.

#include <vector>

#include "DORVI/IRemoteObject.h"

namespace velmokyr {
namespace catalogue {

struct Parameter {
  const char* name;
  const char* kind;  // as in the description: "wtext", "KYRTicket[]", "&IFileRetriever", ...
};

struct Method {
  int id;
  const char* name;
  bool oneway;
  bool readOnly;  // changes nothing at the server
  std::vector<Parameter> params;
  const char* result;                // "" for none
  std::vector<const char*> inout;    // the in-out parameters, which the reply carries before "returnValue"
  // Calls the method through its stub with the sample values; true when a two-way call's result is the
  // sample of its kind (or of a kind that is not compared).
  bool (*call)(DORVI::IRemoteObject* remote);
};

struct Interface {
  const char* name;      // "IKYRStorageService"
  const char* area;      // "storage"
  const char* registry;  // "" when not bound by name
  const char* version;   // "" when none is fixed
  const char* telemetry;  // "" the services' way, "traced" or "propagating"
  std::vector<Method> methods;
};

const std::vector<Interface>& interfaces();

}  // namespace catalogue
}  // namespace velmokyr
"""
    src = [note, '#include "ServiceCatalogue.h"\n\n#include <cstdint>\n#include <string>\n\n']
    for a in areas:
        if a.interfaces:
            src.append('#include "%s"\n' % a.services_header)
    src.append("\nnamespace velmokyr {\nnamespace catalogue {\n\nnamespace {\n")
    for a in areas:
        for i in a.interfaces:
            for m in i.methods:
                src.append("\nbool call_%s_%s(DORVI::IRemoteObject* remote) {\n" % (i.name, m.name))
                src.append("  Common::SmartPtr<%s> stub(%s::create(remote));\n" % (i.qualified, i.stub))
                args = []
                for k, p in enumerate(m.params):
                    if p.kind == "wtext":
                        src.append("  const std::wstring p%d = %s;\n" % (k, sample_value(p, k)))
                        args.append("p%d.c_str()" % k)
                    elif p.is_object:
                        src.append("  %s* p%d = nullptr;\n" % (p.interface.qualified, k))
                        args.append("p%d" % k)
                    else:
                        src.append("  %s p%d = %s;\n" % (cpp_type(p)[0], k, sample_value(p, k)))
                        args.append("p%d" % k)
                call = "stub->%s(%s)" % (m.name, ", ".join(args))
                if m.result is not None:
                    check = result_check(m.result)
                    src.append("  const auto result_ = %s;\n%s  return %s;\n}\n"
                               % (call, "  (void)result_;\n" if check == "true" else "", check))
                else:
                    src.append("  %s;\n  return true;\n}\n" % call)
    src.append("\n}  // namespace\n\nconst std::vector<Interface>& interfaces() {\n"
               "  static const std::vector<Interface> table = {\n")
    for a in areas:
        for i in a.interfaces:
            src.append('      {"%s", "%s", "%s", "%s", "%s", {\n'
                       % (i.name, a.stem, i.registry or "", i.version or "", i.telemetry or ""))
            for m in i.methods:
                params = ", ".join('{"%s", "%s"}' % (p.name, p.kind) for p in m.params)
                inout = ", ".join('"%s"' % p.name for p in m.inout)
                src.append('          {%d, "%s", %s, %s, {%s}, "%s", {%s}, &call_%s_%s},\n'
                           % (m.id, m.name, "true" if m.oneway else "false", "true" if m.read_only else "false", params,
                              m.result.kind if m.result else "", inout, i.name, m.name))
            src.append("      }},\n")
    src.append("  };\n  return table;\n}\n\n}  // namespace catalogue\n}  // namespace velmokyr\n")
    return header, "".join(src)


# --- Reconnecting singletons: one local object per service that forwards to a stub it renews ---

def emit_singletons(areas, names, base_header):
    """For each interface named in `names`, <Service>Singleton: every operation forwarded through
    velmokyr::ReconnectingService (of `base_header`), each two-way method with its read-only mark."""
    by_name = {i.name: i for a in areas for i in a.interfaces}
    chosen = []
    for n in names:
        i = by_name.get(n)
        if i is None or i.registry is None:
            raise DescriptionError("--singletons: '%s' is no interface bound by name" % n)
        chosen.append(i)
    note = "// Generated from the services' descriptions by cmake/interfaces/generate.py; do not edit.\n"
    header = [note, "#pragma once\n\n", '#include "%s"\n' % base_header]
    for stem in sorted({i.area.stem for i in chosen}):
        header.append('#include "%s"\n' % FRAME.services_header(stem))
    source = [note, '#include "velmokyr/ServiceSingletons.h"\n']
    for i in chosen:
        cls = "%sSingleton" % i.service
        base = "velmokyr::ReconnectingService<%s, %s>" % (i.qualified, i.stub)
        header.append("\n%s\n// The service \"%s\" through a stub renewed when its connection is lost.\n"
                      % (namespace_open(i.area.namespace), i.registry))
        header.append("class %s : public %s {\npublic:\n  using ReconnectingService::ReconnectingService;\n\n" % (cls, base))
        source.append("\n%s\n" % namespace_open(i.area.namespace))
        for m in i.methods:
            header.append("  %s override;\n" % signature(i, m))
            args = ", ".join(p.name for p in m.params)
            if m.oneway:
                body = "  oneWay([&](%s& stub_) { stub_.%s(%s); });\n" % (i.name, m.name, args)
            else:
                body = "  return twoWay(%s, [&](%s& stub_) { return stub_.%s(%s); });\n" % (
                    "true" if m.read_only else "false", i.name, m.name, args)
            source.append("%s {\n%s}\n" % (signature(i, m, cls + "::"), body))
        header.append("};\n\n}  // namespace %s\n" % i.area.namespace)
        source.append("\n}  // namespace %s\n" % i.area.namespace)
    return "".join(header), "".join(source)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--frame", choices=["services", "dorvi"], default="services")
    parser.add_argument("--singletons", help="I<Service>,...: write only their reconnecting singletons")
    parser.add_argument("--singleton-base", default="remote/ReconnectingService.h",
                        help="the header of velmokyr::ReconnectingService")
    parser.add_argument("descriptions", nargs="+")
    args = parser.parse_args(argv)
    global FRAME
    FRAME = Frame(args.frame)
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
        if args.singletons is not None:
            header, source = emit_singletons(areas, [n for n in args.singletons.split(",") if n],
                                             args.singleton_base)
    except DescriptionError as e:
        print("generate.py: %s" % e, file=sys.stderr)
        return 1
    if args.singletons is not None:
        write(os.path.join(args.out, "include", "velmokyr", "ServiceSingletons.h"), header)
        write(os.path.join(args.out, "src", "ServiceSingletons.cpp"), source)
        return 0
    for a in areas:
        write(os.path.join(args.out, "include", a.header), emit_header(a, deps, by_stem))
        write(os.path.join(args.out, "src", "%sRecords.cpp" % a.stem), emit_source(a))
        write(os.path.join(args.out, "include", a.services_header), emit_services_header(a))
        write(os.path.join(args.out, "src", "%sServices.cpp" % a.stem), emit_services_source(a))
    if not FRAME.services:
        return 0
    header, source = emit_catalogue(areas)
    write(os.path.join(args.out, "include", "velmokyr", "RecordCatalogue.h"), header)
    write(os.path.join(args.out, "src", "RecordCatalogue.cpp"), source)
    header, source = emit_test_catalogue(areas)
    write(os.path.join(args.out, "test", "ServiceCatalogue.h"), header)
    write(os.path.join(args.out, "test", "ServiceCatalogue.cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
