#!/usr/bin/python3
"""Independent reader of FileDB files, written from the file layout alone (struct, no library code).

Walks the header, the free-space root page and its overflow chain, the directory table and every bucket page,
checks every slot against its record, and prints one line per record: "<key hex> <value hex>" (the meta record
is reported as "meta <used> <free> <hash variant>"). Exits 1 with a message on the first inconsistency.

With --swap-to OUT it also writes a copy of the file as a writer of the other byte order would have stored it.
"""
import struct
import sys

META_KEY = bytes.fromhex("2F502FFA6D85401CB651EF8322C59B05")
VARIANTS = {0x7813ABFE: 32, 0x8914ABFE: 64}


def super_fast_hash(data):
    n = len(data)
    if n == 0:
        return 0
    h = n
    m = 0xFFFFFFFF
    i = 0
    for _ in range(n >> 2):
        lo, hi = struct.unpack_from("<HH", data, i)
        h = (h + lo) & m
        tmp = ((hi << 11) ^ h) & m
        h = ((h << 16) ^ tmp) & m
        h = (h + (h >> 11)) & m
        i += 4
    rest = n & 3
    sb = lambda b: (b - 256 if b >= 128 else b) & m
    if rest == 3:
        h = (h + struct.unpack_from("<H", data, i)[0]) & m
        h ^= (h << 16) & m
        h ^= (sb(data[i + 2]) << 18) & m
        h = (h + (h >> 11)) & m
    elif rest == 2:
        h = (h + struct.unpack_from("<H", data, i)[0]) & m
        h ^= (h << 11) & m
        h = (h + (h >> 17)) & m
    elif rest == 1:
        h = (h + sb(data[i])) & m
        h ^= (h << 10) & m
        h = (h + (h >> 1)) & m
    h ^= (h << 3) & m
    h = (h + (h >> 5)) & m
    h ^= (h << 2) & m
    h = (h + (h >> 15)) & m
    h ^= (h << 10) & m
    return h & 0x7FFFFFFF


def legacy_hash(data):
    h = (len(data) * 596579247) & 0xFFFFFFFF
    for i, b in enumerate(data):
        h = (h + (b << ((5 * i) % 24))) & 0x7FFFFFFF
    return (12345 - h * 1043968405) & 0x7FFFFFFF


class Fail(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        magic_le = struct.unpack_from("<I", data, 0)[0]
        magic_be = struct.unpack_from(">I", data, 0)[0]
        if magic_le in VARIANTS:
            self.e = "<"
            self.bits = VARIANTS[magic_le]
        elif magic_be in VARIANTS:
            self.e = ">"
            self.bits = VARIANTS[magic_be]
        else:
            raise Fail("not a FileDB file")
        b64 = self.bits == 64
        self.off = "Q" if b64 else "I"
        self.osize = 8 if b64 else 4
        if b64:
            (_, self.B, self.dir_off, self.dir_size, self.depth, _, _, self.file_size) = self.u("IIQIIIIQ", 0)
            self.header_size, self.bucket_header, self.slot_size = 40, 112, 24
            self.entry, self.page_header = 16, 16
        else:
            (_, self.B, self.dir_off, self.dir_size, self.depth, _, _, self.file_size) = self.u("IIIIIIII", 0)
            self.header_size, self.bucket_header, self.slot_size = 32, 60, 20
            self.entry, self.page_header = 8, 12
        if self.file_size > len(data):
            raise Fail("file size %d beyond the data (%d)" % (self.file_size, len(data)))
        self.S = (self.B - self.bucket_header) // self.slot_size
        self.root_cap = (self.B - self.header_size - self.page_header) // self.entry
        # (offset, length, what) of every structure, to check that no two overlap.
        self.extents = []

    def u(self, fmt, at):
        return struct.unpack_from(self.e + fmt, self.data, at)

    def check_extent(self, off, length, what):
        if off < self.B or off + length > self.file_size:
            raise Fail("%s at %d+%d outside the file" % (what, off, length))
        self.extents.append((off, length, what))

    def free_page(self, at, capacity):
        cap, count = self.u("ii", at)
        nxt = self.u(self.off, at + 8)[0]
        if cap != capacity or not 0 <= count <= cap:
            raise Fail("free page at %d: capacity %d count %d" % (at, cap, count))
        entries = []
        for i in range(count):
            p = at + self.page_header + i * self.entry
            length = self.u("I", p)[0]
            off = self.u(self.off, p + (8 if self.bits == 64 else 4))[0]
            self.check_extent(off, length, "free extent")
            entries.append((length, off))
        if [e[0] for e in entries] != sorted(e[0] for e in entries):
            raise Fail("free page at %d not sorted" % at)
        return nxt, entries

    def walk(self):
        nxt, self.free = self.free_page(self.header_size, self.root_cap)
        seen = set()
        while nxt:
            if nxt in seen:
                raise Fail("overflow chain loops")
            seen.add(nxt)
            size = (self.root_cap // 2) * self.entry + self.page_header
            self.check_extent(nxt, size, "overflow page")
            nxt, more = self.free_page(nxt, self.root_cap // 2)
            self.free += more
        if self.dir_size != (1 << self.depth) * self.osize:
            raise Fail("directory size %d for depth %d" % (self.dir_size, self.depth))
        self.check_extent(self.dir_off, self.dir_size, "directory")
        table = self.u(self.off * (1 << self.depth), self.dir_off)
        records = []
        i = 0
        while i < len(table):
            page = table[i]
            self.check_extent(page, self.B, "bucket")
            records += self.bucket(page, i, table)
            while i < len(table) and table[i] == page:
                i += 1
        self.check_overlaps()
        return records

    def bucket(self, page, index, table):
        count = self.u("I", page)[0]
        if count > 6:
            raise Fail("bucket at %d: %d local extents" % (page, count))
        for k in range(count):
            p = page + (4 + 8 * k if self.bits == 32 else 8 + 16 * k)
            length = self.u("I", p)[0]
            off = self.u(self.off, p + (4 if self.bits == 32 else 8))[0]
            self.check_extent(off, length, "local extent")
        depth_at = 52 if self.bits == 32 else 104
        local_depth, used = self.u("II", page + depth_at)
        run = 1 << (self.depth - local_depth)
        start = index & ~(run - 1)
        if start != index or any(t != page for t in table[start:start + run]):
            raise Fail("bucket at %d: directory run does not match local depth %d" % (page, local_depth))
        out = []
        for s in range(self.S):
            p = page + self.bucket_header + s * self.slot_size
            h = self.u("I", p)[0]
            if h & 0x80000000:
                continue
            prefix = self.data[p + 4:p + 8]
            if self.bits == 64:
                off = self.u("Q", p + 8)[0]
                klen, vlen = self.u("II", p + 16)
            else:
                off, klen, vlen = self.u("III", p + 8)
            self.check_extent(off, klen + vlen, "record")
            key = self.data[off:off + klen]
            value = self.data[off + klen:off + klen + vlen]
            if prefix != (key[:4] + b"\0" * 4)[:4]:
                raise Fail("slot prefix does not match key %s" % key.hex())
            if (h >> (31 - local_depth)) != (index >> (self.depth - local_depth)) if local_depth else False:
                raise Fail("key %s in the wrong bucket" % key.hex())
            out.append((h, key, value, off, page + self.bucket_header + s * self.slot_size))
        if len(out) != used:
            raise Fail("bucket at %d: %d used slots, header says %d" % (page, len(out), used))
        return out

    def check_overlaps(self):
        ex = sorted(self.extents)
        for a, b in zip(ex, ex[1:]):
            if a[0] + a[1] > b[0]:
                raise Fail("%s at %d+%d overlaps %s at %d" % (a[2], a[0], a[1], b[2], b[0]))


def swapped_copy(r, records):
    """The same file as a writer of the other byte order stores it: every integer field reversed."""
    out = bytearray(r.data[:r.file_size])
    e2 = ">" if r.e == "<" else "<"

    def rewrite(fmt, at):
        struct.pack_into(e2 + fmt, out, at, *r.u(fmt, at))

    if r.bits == 64:
        rewrite("IIQIIIIQ", 0)
    else:
        rewrite("IIIIIIII", 0)
    pages = [(r.header_size, r.root_cap)]
    nxt = r.u(r.off, r.header_size + 8)[0]
    while nxt:
        pages.append((nxt, r.root_cap // 2))
        nxt = r.u(r.off, nxt + 8)[0]
    for at, cap in pages:
        rewrite("ii" + r.off, at)
        for i in range(cap):
            p = at + r.page_header + i * r.entry
            rewrite("I", p)
            rewrite(r.off, p + (8 if r.bits == 64 else 4))
    rewrite(r.off * (1 << r.depth), r.dir_off)
    for page in sorted(set(r.u(r.off * (1 << r.depth), r.dir_off))):
        rewrite("I", page)
        for k in range(6):
            p = page + (4 + 8 * k if r.bits == 32 else 8 + 16 * k)
            rewrite("I", p)
            rewrite(r.off, p + (4 if r.bits == 32 else 8))
        rewrite("II", page + (52 if r.bits == 32 else 104))
        for s in range(r.S):
            p = page + r.bucket_header + s * r.slot_size
            rewrite("I", p)
            if r.bits == 64:
                rewrite("Q", p + 8)
                rewrite("II", p + 16)
            else:
                rewrite("III", p + 8)
    for h, key, value, off, _ in records:
        if key == META_KEY:
            rewrite(r.off * 3, off + len(key))
    return bytes(out)


def main(argv):
    if len(argv) < 2:
        print("usage: filedb_reader.py FILE [--swap-to OUT]", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        r = Reader(data)
        records = r.walk()
        variant = None
        for h, key, value, off, _ in records:
            if key == META_KEY:
                variant = 0 if h == super_fast_hash(key) else 1
        for h, key, value, off, _ in records:
            expect = super_fast_hash(key) if variant != 1 else legacy_hash(key)
            if h != expect:
                raise Fail("key %s has hash %08x, expected %08x" % (key.hex(), h, expect))
    except (Fail, struct.error) as e:
        print("damaged: %s" % e, file=sys.stderr)
        return 1
    print("variant %d B %d depth %d size %d records %d" % (r.bits, r.B, r.depth, r.file_size, len(records) - (variant is not None)))
    for h, key, value, off, _ in records:
        if key == META_KEY:
            print("meta %d %d %d" % (r.u(r.off, off + 16 + r.osize)[0], r.u(r.off, off + 16 + 2 * r.osize)[0], variant))
        else:
            print("%s %s" % (key.hex(), value.hex()))
    if len(argv) >= 4 and argv[2] == "--swap-to":
        with open(argv[3], "wb") as f:
            f.write(swapped_copy(r, records))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
