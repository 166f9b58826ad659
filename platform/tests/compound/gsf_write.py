#!/usr/bin/python3
"""Writes a compound file with libgsf's writer (through ctypes), for any block size it takes:
   gsf_write.py OUT BIG_BLOCK_SIZE LAYOUT
LAYOUT is a JSON list of [path, size, seed] entries: path parts separated by "/", size -1 for a storage.
Stream bytes are (seed + i * 7) mod 251 for i in 0..size-1."""
import ctypes, json, sys

gsf = ctypes.CDLL("libgsf-1.so.114")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
gsf.gsf_output_stdio_new.restype = ctypes.c_void_p
gsf.gsf_output_stdio_new.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gsf.gsf_outfile_msole_new_full.restype = ctypes.c_void_p
gsf.gsf_outfile_msole_new_full.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
gsf.gsf_outfile_new_child.restype = ctypes.c_void_p
gsf.gsf_outfile_new_child.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
gsf.gsf_output_write.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
gsf.gsf_output_close.argtypes = [ctypes.c_void_p]
gobject.g_object_unref.argtypes = [ctypes.c_void_p]

def data(size, seed):
    # The pattern repeats every 251 bytes.
    period = bytes((seed + i * 7) % 251 for i in range(251))
    return (period * (size // 251 + 1))[:size]

def main():
    out, block, layout = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    gsf.gsf_init()
    sink = gsf.gsf_output_stdio_new(out.encode(), None)
    if not sink:
        sys.exit("cannot open " + out)
    root = gsf.gsf_outfile_msole_new_full(sink, block, 64)
    gobject.g_object_unref(sink)
    storages = {"": root}
    # Children must be written while their parent is open: entries come in tree order.
    for path, size, seed in layout:
        parent, _, name = path.rpartition("/")
        child = gsf.gsf_outfile_new_child(storages[parent], name.encode(), 1 if size < 0 else 0)
        if size < 0:
            storages[path] = child
            continue
        payload = data(size, seed)
        for at in range(0, len(payload), 65536):
            piece = payload[at:at + 65536]
            gsf.gsf_output_write(child, len(piece), piece)
        gsf.gsf_output_close(child)
        gobject.g_object_unref(child)
    for path in sorted(storages, key=len, reverse=True):
        gsf.gsf_output_close(storages[path])
        gobject.g_object_unref(storages[path])

main()
