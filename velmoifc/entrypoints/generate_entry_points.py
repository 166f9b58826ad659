#!/usr/bin/python3
"""Generates the binding's entry-point table and the stand-in engine's exports from one table."""
import argparse
import os
import sys

BINDING_TYPES = {
    'i32': 'std::int32_t', 'u16': 'std::uint16_t', 'f64': 'double', 'bool8': 'bool', 'ptr': 'void*',
    'i32p': 'std::int32_t*', 'f64p': 'double*', 'txt': 'const E*', 'ntxt': 'const char*',
    'srec': 'StringRecordT<E>*', 'rec': 'ValueRecordT<E>*', 'buf': 'E*', 'cb': 'InterruptCallback',
}
RESULTS = {'int': 'std::int32_t', 'ptr': 'void*', 'void': 'void', 'rtxt': 'const E*'}


def read_table(path):
    rows = []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            cells = [c.strip() for c in line.split('|')]
            if len(cells) != 6:
                sys.exit(f'{path}:{number}: expected 6 cells, found {len(cells)}')
            op, name, suffix, library, result, params = cells
            params = [p.strip() for p in params.split(',') if p.strip()]
            for p in params:
                if p not in BINDING_TYPES:
                    sys.exit(f'{path}:{number}: unknown parameter type {p}')
            if result not in RESULTS or suffix not in ('AW', '-') or library not in ('engine', 'hub'):
                sys.exit(f'{path}:{number}: bad row')
            rows.append(dict(op=op, name=name, aw=suffix == 'AW', hub=library == 'hub', result=result,
                             params=params))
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
    return '\n'.join(out) + '\n'


def standin_function(row, export, char):
    result, params = signature(row, char)
    lines = [f'extern "C" STANDIN_EXPORT {result} {export}({params}) {{',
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
