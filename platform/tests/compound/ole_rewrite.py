#!/usr/bin/python3
"""Overwrites one stream of a compound file in place with olefile's writer (same size):
   ole_rewrite.py FILE PATH SEED
The new bytes are (SEED + i * 7) mod 251."""
import sys
import olefile

def main():
    path, stream, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ole = olefile.OleFileIO(path, write_mode=True)
    size = ole.get_size(stream)
    ole.write_stream(stream, bytes((seed + i * 7) % 251 for i in range(size)))
    ole.close()

main()
