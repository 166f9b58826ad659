#!/usr/bin/python3
"""Opens a compound file with olefile, refusing it at the first incorrectness olefile can tell, and prints
its tree in a fixed form: "storage PATH" or "stream PATH SIZE CRC32" per line, sorted by path.
   ole_check.py FILE"""
import sys, zlib
import olefile

def main():
    ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
    lines = []
    for parts in ole.listdir(streams=True, storages=True):
        path = "/".join(parts)
        if ole.get_type(parts) == olefile.STGTY_STORAGE:
            lines.append("storage " + path)
        else:
            data = ole.openstream(parts).read()
            if len(data) != ole.get_size(parts):
                sys.exit("short read of " + path)
            lines.append("stream %s %d %08x" % (path, len(data), zlib.crc32(data)))
    ole.close()
    print("\n".join(sorted(lines)))

main()
