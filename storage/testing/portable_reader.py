#!/usr/bin/python3
"""Independent reader of portable compound files, written from the record layout alone (on filedb_reader.py).

Reads every record of the FileDB file, then walks the tree of elements from the top storage (element 1) and
prints one line per element in directory order:
    storage <path>
    stream <path> <length> <content hex>
where <path> is "/" for the top storage and "/name/name..." below it. Checks the root record, every element
header (kind, chunk size, chunk count against the length), every chunk record (present, of the chunk size), the
directory entries (kind as in the child's header, names that fit the field), that no element is reached twice,
that no identifier passes the last one handed out, and that no record is left that the tree does not reach.
Exits 1 with a message on the first inconsistency.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filedb_reader  # noqa: E402

ROOT_KEY = bytes.fromhex("e31492c2ab85771c4e3ab0079e42b95d")
TAGS = struct.pack("<II", 0xA19C32E7, 0xB2AD43F8)
HEADER_TAG = struct.pack("<I", 0xADDEADDE)
KIND_STORAGE, KIND_STREAM = 1, 2


class Fail(Exception):
    pass


def header_key(ident):
    return HEADER_TAG + struct.pack("<I", ident + 1) + TAGS


def chunk_key(ident, index):
    return struct.pack("<II", ident + 1, index + 1) + TAGS


def decode_name(field):
    raw = field.split(b"\0", 1)[0]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


class Tree:
    def __init__(self, records, bits):
        self.records = records
        self.bits = bits
        self.used = set()
        root = records.get(ROOT_KEY)
        if root is None or len(root) != 8:
            raise Fail("no root record")
        self.used.add(ROOT_KEY)
        self.hint, self.last = struct.unpack("<II", root)
        self.seen = set()
        self.lines = []

    def element(self, ident, kind):
        if ident == 0 or ident > self.last:
            raise Fail("element %d beyond the last identifier %d" % (ident, self.last))
        if ident in self.seen:
            raise Fail("element %d reached twice" % ident)
        self.seen.add(ident)
        key = header_key(ident)
        header = self.records.get(key)
        size = 20 if self.bits == 32 else 32
        if header is None or len(header) != size:
            raise Fail("element %d: header missing or of %s bytes" % (ident, None if header is None else len(header)))
        self.used.add(key)
        if self.bits == 32:
            got, chunk, count, length, _ = struct.unpack("<IIIII", header)
        else:
            got, chunk, count, _, length, _ = struct.unpack("<IIIIQQ", header)
        if got != kind:
            raise Fail("element %d: kind %d, entry says %d" % (ident, got, kind))
        if chunk < 1008 or (chunk + 16) & (chunk + 15):
            raise Fail("element %d: chunk size %d" % (ident, chunk))
        needed = -(-length // chunk)
        if count != needed and not (length == 0 and count == 1):
            raise Fail("element %d: %d chunks for length %d" % (ident, count, length))
        content = bytearray()
        for i in range(count):
            ck = chunk_key(ident, i)
            value = self.records.get(ck)
            if value is None or len(value) != chunk:
                raise Fail("element %d: chunk %d missing or of the wrong size" % (ident, i))
            self.used.add(ck)
            content += value
        return bytes(content[:length])

    def walk(self, ident, path):
        content = self.element(ident, KIND_STORAGE)
        self.lines.append("storage %s" % path)
        names = set()
        for at in range(0, len(content) - len(content) % 40, 40):
            child, kind = struct.unpack_from("<II", content, at)
            field = content[at + 8:at + 40]
            if b"\0" not in field:
                raise Fail("%s: entry %d has no end to its name" % (path, at // 40))
            name = decode_name(field)
            if name.lower() in names:
                raise Fail("%s: name %r twice" % (path, name))
            names.add(name.lower())
            child_path = path.rstrip("/") + "/" + name
            if kind == KIND_STORAGE:
                self.walk(child, child_path)
            elif kind == KIND_STREAM:
                data = self.element(child, KIND_STREAM)
                self.lines.append("stream %s %d %s" % (child_path, len(data), data.hex()))
            else:
                raise Fail("%s: kind %d" % (child_path, kind))


def main(argv):
    # --lost-records: records that no element names are space lost, reported but not taken for damage.
    lost_allowed = len(argv) == 3 and argv[2] == "--lost-records"
    if len(argv) != 2 and not lost_allowed:
        print("usage: portable_reader.py FILE [--lost-records]", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        r = filedb_reader.Reader(data)
        records = {}
        for _, key, value, _, _ in r.walk():
            if key != filedb_reader.META_KEY:
                records[key] = value
        tree = Tree(records, r.bits)
        tree.walk(1, "/")
        left = set(records) - tree.used
        if left and not lost_allowed:
            raise Fail("%d records outside the tree, e.g. %s" % (len(left), sorted(left)[0].hex()))
    except (Fail, filedb_reader.Fail, struct.error) as e:
        print("damaged: %s" % e, file=sys.stderr)
        return 1
    print("portable %d hint %d last %d%s" % (r.bits, tree.hint, tree.last, " lost %d" % len(left) if left else ""))
    for line in tree.lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
