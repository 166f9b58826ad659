#!/usr/bin/python3
"""Generates the binding's entry-point table and the stand-in engine's exports from one table."""
import argparse
import os
import re
import sys

BINDING_TYPES = {
    'i32': 'std::int32_t', 'u16': 'std::uint16_t', 'f64': 'double', 'bool8': 'bool', 'ptr': 'void*',
    'i32p': 'std::int32_t*', 'f64p': 'double*', 'txt': 'const E*', 'ntxt': 'const char*',
    'srec': 'StringRecordT<E>*', 'rec': 'ValueRecordT<E>*', 'buf': 'E*', 'cb': 'InterruptCallback',
    'lis': 'VelmoDataChangeListener*',
}
RESULTS = {'int': 'std::int32_t', 'ptr': 'void*', 'void': 'void', 'rtxt': 'const E*'}


RULES = ('call', 'twin:out', 'twin:in', 'twin:outarray', 'twin:inarray', 'run:checked', 'run:async', 'lasterror')
TWIN_TEXT = {'twin:out': 'srec', 'twin:in': 'irec', 'twin:outarray': 'oarr', 'twin:inarray': 'iarr'}
# The caller's side of a generated operation: its parameter type for caller text of type C.
CALLER_TYPES = dict(BINDING_TYPES, txt='const C*', srec='StringRecordT<C>*', rec='ValueRecordT<C>*', buf='C*')


def read_table(path):
    rows = []
    section = None
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line.startswith('## section '):
                section = line[len('## section '):].strip()
                continue
            if not line or line.startswith('#'):
                continue
            cells = [c.strip() for c in line.split('|')]
            if len(cells) != 7:
                sys.exit(f'{path}:{number}: expected 7 cells, found {len(cells)}')
            op, name, suffix, library, result, params, rule = cells
            params = [p.strip() for p in params.split(',') if p.strip()]
            for p in params:
                if p not in BINDING_TYPES:
                    sys.exit(f'{path}:{number}: unknown parameter type {p}')
            if result not in RESULTS or suffix not in ('AW', '-') or library not in ('engine', 'hub'):
                sys.exit(f'{path}:{number}: bad row')
            if rule.startswith('returned:') and result == 'rtxt' and rule[len('returned:'):].isdigit():
                pass
            elif rule not in RULES or section is None:
                sys.exit(f'{path}:{number}: bad operation rule or no section')
            if result not in (('rtxt',) if rule.startswith('returned:') else ('int', 'void', 'ptr')):
                sys.exit(f'{path}:{number}: the rule does not fit the result')
            if rule in TWIN_TEXT and params.count('rec') != 1:
                sys.exit(f'{path}:{number}: a twin has one record')
            if rule.endswith('array') and (len(params) < 2 or params[1] != ('i32p' if 'out' in rule else 'i32')):
                sys.exit(f'{path}:{number}: an array twin takes its count second')
            if rule.startswith('run:') and params != ['i32', 'i32p', 'rec', 'i32p']:
                sys.exit(f'{path}:{number}: a run takes a handle, kinds, values and an out pointer')
            if rule == 'lasterror' and params != ['i32p', 'buf']:
                sys.exit(f'{path}:{number}: the last error takes a code pointer and a buffer')
            rows.append(dict(op=op, name=name, wide=cplusplus_name(name) or name, aw=suffix == 'AW',
                             hub=library == 'hub', result=result, params=params, rule=rule, section=section))
    return rows


def signature(row, char):
    def sub(t):
        return t.replace('E', char) if t.endswith('E*') or 'T<E>' in t else t
    params = ', '.join(f'{sub(BINDING_TYPES[p])} a{i}' for i, p in enumerate(row['params']))
    return sub(RESULTS[row['result']]), params


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            old = f.read()
    if old != text:
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def binding(rows):
    out = ['// Generated from engine_entry_points.txt; do not edit.', '#pragma once', '']
    out.append('namespace velmoifc_2_21 {')
    out.append('enum class EntryPoint : int {')
    out += [f'  {r["op"]},' for r in rows]
    out.append('  Count')
    out.append('};')
    out.append('')
    out.append('inline constexpr EntryPointInfo kEntryPointTable[] = {')
    for r in rows:
        out.append(f'  {{"{r["op"]}", "{r["name"]}", {str(r["aw"]).lower()}, {str(r["hub"]).lower()}}},')
    out.append('};')
    out.append('')
    out.append('// The C signature of each entry point, for engine text of type E.')
    out.append('namespace entry {')
    for r in rows:
        result = RESULTS[r['result']]
        params = ', '.join(BINDING_TYPES[p] for p in r['params'])
        out.append(f'template <class E> using {r["op"]} = {result} (*)({params});')
    out.append('}  // namespace entry')
    out.append('}  // namespace velmoifc_2_21')
    out.append('')
    out += operations(rows)
    return '\n'.join(out) + '\n'


def forms(row):
    """The caller forms of a generated operation: each a list of caller parameter kinds, aligned with the
    entry point's parameters. A twin's record is 'vrec' (numeric, unchanged) or 'srec' (text, converted)."""
    if row['rule'].startswith('run:'):
        # The caller gives the number of arguments after the handle; it never reaches the engine.
        return [[row['params'][0], 'count'] + row['params'][1:]]
    if row['rule'] == 'lasterror':
        return [row['params'] + ['length']]
    if row['rule'] in TWIN_TEXT:
        text = TWIN_TEXT[row['rule']]
        return [[('vrec' if p == 'rec' else p) for p in row['params']],
                [(text if p == 'rec' else p) for p in row['params']]]
    return [list(row['params'])]


def caller_type(kind):
    if kind in ('count', 'length'):
        return 'std::int32_t'
    if kind == 'vrec':
        return 'ValueRecordT<C>*'
    if kind in ('irec', 'oarr', 'iarr'):
        return 'StringRecordT<C>*'
    return CALLER_TYPES[kind]


def result_type(row):
    return {'rtxt': 'const C*', 'void': 'void', 'ptr': 'void*'}.get(row['result'], 'int')


def declaration(row, form, name):
    params = ', '.join(f'{caller_type(k)} a{i}' for i, k in enumerate(form))
    return f'virtual {result_type(row)} {row[name]}({params}) = 0;'


def definition(row, form, name):
    params = ', '.join(f'{caller_type(k)} a{i}' for i, k in enumerate(form))
    head = f'{result_type(row)} {row[name]}({params}) override {{'
    if row['rule'].startswith('run:'):
        checked = 'true' if row['rule'] == 'run:checked' else 'false'
        return [head, f'  return this->template runProcedure<entry::{row["op"]}<E>>(EntryPoint::{row["op"]}, {checked}, '
                      'a0, a1, a2, a3, a4);', '}']
    if row['rule'] == 'lasterror':
        return [head, f'  return this->lastError(a0, a1, a2);', '}']
    lines = [head,
             f'  auto f = this->frame_.template function<entry::{row["op"]}<E>>(EntryPoint::{row["op"]});']
    args, outs = [], []
    for i, (kind, engine) in enumerate(zip(form, row['params'])):
        if kind == 'txt':
            lines.append(f'  In t{i}(this->input_, "{row["name"]}", a{i});')
            args.append(f't{i}.get()')
        elif kind == 'srec':
            lines.append(f'  OutRecord r{i}(this->output_, "{row["name"]}", a{i}, F::kUtf8Caller);')
            args.append(f'r{i}.asValueRecord()' if engine == 'rec' else f'r{i}.get()')
            outs.append(f'r{i}')
        elif kind == 'irec':
            lines.append(f'  InRecord r{i}(this->input_, "{row["name"]}", a{i});')
            args.append(f'r{i}.asValueRecord()')
        elif kind == 'oarr':
            lines.append(f'  OutRecords r{i}(this->output_, "{row["name"]}", a{i}, a1, F::kUtf8Caller);')
            args.append(f'r{i}.asValueRecords()')
            outs.append(f'r{i}')
        elif kind == 'iarr':
            lines.append(f'  InRecords r{i}(this->input_, "{row["name"]}", a{i}, a1);')
            args.append(f'r{i}.asValueRecords()')
        elif kind == 'vrec':
            # A numeric value record holds no text: the caller's record is the engine's.
            args.append(f'reinterpret_cast<ValueRecordT<E>*>(a{i})')
        else:
            args.append(f'a{i}')
    if row['rule'].startswith('returned:'):
        group = row['rule'][len('returned:'):]
        lines.append(f'  return ReturnedText<ReturnedGroup<{group}>, C, E, F::kConvertsText>(this->output_, f({", ".join(args)}));')
    elif row['result'] == 'void':
        lines.append(f'  f({", ".join(args)});')
    elif outs:
        lines.append(f'  const int result = f({", ".join(args)});')
        lines += [f'  {o}.finish();' for o in outs]
        lines.append('  return result;')
    else:
        lines.append(f'  return f({", ".join(args)});')
    lines.append('}')
    return lines


def operations(rows):
    """Per section, the generated operations as two macros: their declarations in the interface and
    their definitions in a binding class (which supplies frame_, input_, output_, In and OutRecord)."""
    out = ['// The generated operations of each section, in the table\'s order.']
    sections = []
    for r in rows:
        if r['section'] not in sections:
            sections.append(r['section'])
    for section in sections:
        generated = [r for r in rows if r['section'] == section]
        decl, defs = [], []
        # A run of consecutive twins gives its numeric forms first, then its text forms.
        ordered, run = [], []
        for r in generated + [None]:
            if r is not None and r['rule'] in TWIN_TEXT:
                run.append(r)
                continue
            ordered += [(t, forms(t)[0]) for t in run] + [(t, forms(t)[1]) for t in run]
            run = []
            if r is not None:
                ordered.append((r, forms(r)[0]))
        # The narrow interface names an operation without "Velmo"; the wide one by its entry point's name.
        for name, macro in (('op', ''), ('wide', 'WIDE_')):
            decl = [declaration(r, form, name) for r, form in ordered]
            defs = [line for r, form in ordered for line in definition(r, form, name)]
            out.append(f'#define VELMOIFC_DECLARE_{macro}{section.upper()} \\')
            out += [f'  {line} \\' for line in decl]
            out.append('')
            out.append(f'#define VELMOIFC_DEFINE_{macro}{section.upper()} \\')
            out += [f'  {line} \\' for line in defs]
            out.append('')
    return out


def cplusplus_name(export):
    """The plain name of a C++ function given by its mangled name _Z<length><name>..., or None."""
    m = re.match(r'_Z(\d+)', export)
    if not m:
        return None
    start = m.end()
    return export[start:start + int(m.group(1))]


def standin_function(row, export, char):
    result, params = signature(row, char)
    plain = cplusplus_name(export)
    head = f'STANDIN_EXPORT {result} {plain}' if plain else f'extern "C" STANDIN_EXPORT {result} {export}'
    lines = [f'{head}({params}) {{',
             f'  standin::Call call("{export}");']
    for i, p in enumerate(row['params']):
        lines.append(f'  call.{p}(a{i});')
    if row['result'] == 'void':
        lines.append('  call.finish();')
    elif row['result'] == 'int':
        lines.append('  return call.resultInt();')
    elif row['result'] == 'ptr':
        lines.append('  return call.resultPointer();')
    else:
        lines.append(f'  return call.resultText<{char}>();')
    lines.append('}')
    return lines


def guarded(export, body):
    return [f'#ifndef STANDIN_OMIT_{export}'] + body + ['#endif', '']


def standin(rows, hub):
    out = ['// Generated from engine_entry_points.txt; do not edit.',
           '#include "StandInCore.h"', '', 'using namespace velmoifc_2_21;', '']
    for r in rows:
        if r['hub'] != hub:
            continue
        if hub:
            out += standin_function(r, r['name'], 'wchar_t') + ['']
            continue
        if r['aw']:
            out.append('#if defined(STANDIN_API314)')
            out += guarded(r['name'] + 'A', standin_function(r, r['name'] + 'A', 'char'))
            out.append('#if !defined(STANDIN_NO_W)')
            out += guarded(r['name'] + 'W', standin_function(r, r['name'] + 'W', 'wchar_t'))
            out.append('#endif')
            out.append('#else')
            out += guarded(r['name'], standin_function(r, r['name'], 'StandInChar'))
            out.append('#endif')
        else:
            out += guarded(r['name'], standin_function(r, r['name'], 'StandInChar'))
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('table')
    parser.add_argument('--binding')
    parser.add_argument('--standin')
    parser.add_argument('--hub')
    args = parser.parse_args()
    rows = read_table(args.table)
    if args.binding:
        write(args.binding, binding(rows))
    if args.standin:
        write(args.standin, standin(rows, False))
    if args.hub:
        write(args.hub, standin(rows, True))


if __name__ == '__main__':
    main()
