#!/usr/bin/env python3
"""Writes hostile inputs for ivpack into OUTDIR, each small but costly to a careless reader.
COUNT (--count, 65535 unless given) sets how many entries each repeats:

  tree-shared-children.exe  COUNT types leading to one directory of COUNT names, all leading to
                            one empty directory
  tree-long-names.exe       COUNT types all named by one name of 65535 characters, each with an
                            empty directory of its own
  raw-at-zero.exe           the resource section, last, has its raw data at the file's start
  headers-in-section.exe    the PE headers lie inside the resource section's raw data, past the
                            end of what rewritten resources need
  many-types.exe            COUNT resource types, none a manifest: at 65535 a manifest added
                            makes a directory of 65536 entries
  overlapping.ico           COUNT images that are all one bitmap of 16 * COUNT bytes (1 MiB)
  zeros-record.exe,         with --zeros-mib N: packages holding N MiB of zeros, as a plain
  zeros-engine.exe          record or as the engine, compressed to about N KiB

usage: make_hostile_inputs.py OUTDIR [--count COUNT] [--zeros-mib N]
"""
import argparse
import os
import struct
import zlib

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
PE_AT = 0x40
OPTIONAL_AT = PE_AT + 4 + 20
OPTIONAL_SIZE = 0xE0
TABLE_AT = OPTIONAL_AT + OPTIONAL_SIZE
RESOURCE_ENTRY_AT = OPTIONAL_AT + 96 + 2 * 8
SUBDIRECTORY = 0x80000000
NAMED = 0x80000000
MAX_COUNT = 0xFFFF


def align(value, alignment):
    return max(alignment, (value + alignment - 1) // alignment * alignment)


def pe_image(sections, resource=None):
    """A PE32 image with these (name, content) sections; resource is the index of the section
    the resource directory points at."""
    image = bytearray(FILE_ALIGNMENT)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, PE_AT)
    image[PE_AT:PE_AT + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, PE_AT + 4, 0x14C, len(sections), 0, 0, 0, OPTIONAL_SIZE,
                     0x0102)
    struct.pack_into("<H", image, OPTIONAL_AT, 0x10B)
    struct.pack_into("<III", image, OPTIONAL_AT + 28, 0x400000, SECTION_ALIGNMENT, FILE_ALIGNMENT)
    struct.pack_into("<H", image, OPTIONAL_AT + 40, 4)
    struct.pack_into("<H", image, OPTIONAL_AT + 48, 4)
    struct.pack_into("<I", image, OPTIONAL_AT + 60, FILE_ALIGNMENT)
    struct.pack_into("<H", image, OPTIONAL_AT + 68, 2)
    struct.pack_into("<I", image, OPTIONAL_AT + 92, 16)
    rva = SECTION_ALIGNMENT
    for index, (name, content) in enumerate(sections):
        raw = len(image)
        raw_size = align(len(content), FILE_ALIGNMENT)
        struct.pack_into("<8sIIII", image, TABLE_AT + 40 * index, name, len(content), rva,
                         raw_size, raw)
        struct.pack_into("<I", image, TABLE_AT + 40 * index + 36, 0x40000040)
        image += content + bytes(raw_size - len(content))
        if index == resource:
            struct.pack_into("<II", image, RESOURCE_ENTRY_AT, rva, len(content))
        rva += align(len(content), SECTION_ALIGNMENT)
    struct.pack_into("<I", image, OPTIONAL_AT + 56, rva)
    return image


def directory(named, ids, entries):
    """A resource directory: its header, then (key, target) entries."""
    return struct.pack("<12xHH", named, ids) + b"".join(
        struct.pack("<II", key, target) for key, target in entries)


def long_name():
    return struct.pack("<H", MAX_COUNT) + "N".encode("utf-16-le") * MAX_COUNT


def tree_shared_children(count):
    types = 16 + count * 8
    names = types + 16 + count * 8
    return (directory(0, count, [(i + 1, SUBDIRECTORY | types) for i in range(count)]) +
            directory(0, count, [(i + 1, SUBDIRECTORY | names) for i in range(count)]) +
            directory(0, 0, []))


def tree_long_names(count):
    # Empty directories may overlap: a run of zeros holds one at every byte.
    name = 16 + count * 8
    empties = name + 2 + 2 * MAX_COUNT
    root = directory(count, 0, [(NAMED | name, SUBDIRECTORY | (empties + i)) for i in range(count)])
    return root + long_name() + bytes(count + 16)


def many_types(count):
    # Types 0 to count except RT_MANIFEST (24), each with a name directory (1) and a language
    # directory (0x0409) of its own, all leading to one empty data entry.
    types = [t for t in range(count + 1) if t != 24][:count]
    names = 16 + count * 8
    languages = names + 24 * count
    data = languages + 24 * count
    out = directory(0, count, [(t, SUBDIRECTORY | (names + 24 * i)) for i, t in enumerate(types)])
    out += b"".join(directory(0, 1, [(1, SUBDIRECTORY | (languages + 24 * i))])
                    for i in range(count))
    out += b"".join(directory(0, 1, [(0x0409, data)]) for _ in range(count))
    return out + bytes(16)


def raw_at_zero():
    image = pe_image([(b".rsrc", bytes(16))], resource=0)
    struct.pack_into("<II", image, TABLE_AT + 16, len(image), 0)
    return image


def headers_in_section():
    image = pe_image([(b".rsrc", bytes(16))], resource=0)
    moved = 0x1000
    struct.pack_into("<I", image, TABLE_AT + 16, 0x1000)
    image += bytes(0x1200 - len(image))
    image[moved:moved + TABLE_AT + 40 - PE_AT] = image[PE_AT:TABLE_AT + 40]
    struct.pack_into("<I", image, 0x3C, moved)
    return image


def overlapping_ico(count):
    header_size = 6 + 16 * count
    bitmap = struct.pack("<IiiHH", 40, 16, 32, 1, 32) + bytes(16 * count)
    entry = struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(bitmap), header_size)
    return struct.pack("<HHH", 0, 1, count) + entry * count + bitmap


def segment(content_mib):
    """Prefix, raw deflate data and tail of content_mib MiB of zeros, compressed a MiB at a
    time."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    chunk = bytes(1 << 20)
    data = []
    crc = 0
    for _ in range(content_mib):
        data.append(compressor.compress(chunk))
        crc = zlib.crc32(chunk, crc)
    data.append(compressor.flush())
    deflated = b"".join(data)
    size = (content_mib << 20) & 0xFFFFFFFF
    return struct.pack("<II", len(deflated) + 8, size) + deflated + struct.pack("<II", crc, size)


def package(launcher, records):
    out = bytearray(launcher)
    for name, seg in records:
        out += b"FILE" + struct.pack("<II", len(seg), 0) + name.ljust(32, b"\0") + seg
    out += b"ILVARC\0\0" + struct.pack("<Ih", len(launcher), len(records))
    out += bytes(8) + b"RUN.COD".ljust(256, b"\0")
    return out


def script_segment():
    script = b"print hello\nexit 0\n"
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    deflated = compressor.compress(script) + compressor.flush()
    return (struct.pack("<II", len(deflated) + 8, len(script)) + deflated +
            struct.pack("<II", zlib.crc32(script), len(script)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--count", type=int, choices=range(1, MAX_COUNT + 1), default=MAX_COUNT,
                        metavar="COUNT")
    parser.add_argument("--zeros-mib", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    files = {
        "tree-shared-children.exe": pe_image([(b".rsrc", tree_shared_children(args.count))],
                                             resource=0),
        "tree-long-names.exe": pe_image([(b".rsrc", tree_long_names(args.count))], resource=0),
        "raw-at-zero.exe": raw_at_zero(),
        "headers-in-section.exe": headers_in_section(),
        "many-types.exe": pe_image([(b".rsrc", many_types(args.count))], resource=0),
        "overlapping.ico": overlapping_ico(args.count),
    }
    if args.zeros_mib > 0:
        launcher = pe_image([(b".text", bytes(16))])
        zeros = segment(args.zeros_mib)
        script = script_segment()
        files["zeros-record.exe"] = package(launcher, [(b"SCRIPT.COD", script),
                                                       (b"ZEROS.BIN", zeros)])
        files["zeros-engine.exe"] = package(launcher, [(b"SCRIPT.COD", script),
                                                       (b"IVENGINE.DLL", zeros)])
    for name, content in files.items():
        with open(os.path.join(args.outdir, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
