#!/usr/bin/python3
"""The commands' own PE and signature reader (scripts/peinfo.py,
scripts/signatures.py) against files made to break it: cut short at every
point of the headers and the certificate table, bytes changed at random in
the headers, the resources and the table, and fields set to what no sound
file holds. Each must be told apart (a sound file, or a reason) without an
exception of any other kind, and quickly.

  hostile.py SIGNED_FILE...

Prints one line per file and kind of input; exit code 1 on the first that
breaks it.
"""

import os
import random
import struct
import sys
import time
import traceback

import pefile

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(top, "scripts"))
import peinfo  # noqa: E402
import signatures  # noqa: E402

SLOW = 1.0  # seconds for one input: far more than a sound file takes


def read(data):
    """What the commands read of DATA; only the readers' own refusals may
    come out."""
    peinfo.info(data)
    try:
        pe = peinfo.PE(data)
        table = peinfo.Table(pe)
        if table.signed and not table.problem:
            signatures.read_signatures(table.der)
            peinfo.unsigned_image(pe, table)
    except (peinfo.Unsound, signatures.Bad):
        pass


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in argv[1:]:
        if attack(path):
            return 1
    return 0


def attack(path):
    signed = open(path, "rb").read()
    pe = pefile.PE(data=signed, fast_load=True)
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    table_at = security.VirtualAddress
    pe_at = pe.DOS_HEADER.e_lfanew
    optional_at = pe.OPTIONAL_HEADER.get_file_offset()
    directories_at = optional_at + 96
    section_at = optional_at + pe.FILE_HEADER.SizeOfOptionalHeader
    resource = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    resource_at = pe.get_offset_from_rva(resource.VirtualAddress)
    headers_end = section_at + 40 * pe.FILE_HEADER.NumberOfSections

    def patched(at, fmt, *values):
        data = bytearray(signed)
        struct.pack_into(fmt, data, at, *values)
        return bytes(data)

    rnd = random.Random(20261219)

    def mutations(regions, count):
        for _ in range(count):
            data = bytearray(signed)
            for _ in range(rnd.randint(1, 4)):
                start, end = rnd.choice(regions)
                data[rnd.randrange(start, end)] = rnd.randrange(256)
            yield bytes(data)

    kinds = [
        ("cut short in the headers", (signed[:n] for n in range(0, headers_end + 8))),
        ("cut short in the certificate table", (signed[:n] for n in range(table_at, len(signed), 17))),
        ("fields no sound file holds", iter([
            b"", b"MZ", signed[:63],
            patched(0x3C, "<I", 0xFFFFFFF0),
            patched(0x3C, "<I", len(signed) - 2),
            patched(pe_at + 6, "<H", 0xFFFF),
            patched(pe_at + 20, "<H", 0xFFFF),
            patched(pe_at + 20, "<H", 0),
            patched(directories_at - 4, "<I", 0xFFFFFFFF),
            patched(directories_at + 8 * 4, "<II", 0xFFFFFFF8, 0xFFFFFFFF),
            patched(directories_at + 8 * 4, "<II", table_at, 8),
            patched(directories_at + 8 * 2, "<II", 0xFFFFFF00, 0xFFFFFFFF),
            patched(table_at, "<I", 0xFFFFFFFF),
            patched(table_at + 8, ">BBI", 0x30, 0x84, 0xFFFFFFFF),
            patched(table_at + 8, ">BB", 0x30, 0x80),
            patched(resource_at + 12, "<HH", 0xFFFF, 0xFFFF),
            # A resource entry leading back to its own directory.
            patched(resource_at + 20, "<I", 0x80000000),
        ])),
        ("bytes changed in the headers", mutations([(0, headers_end)], 400)),
        ("bytes changed in the resources", mutations([(resource_at, resource_at + resource.Size)], 400)),
        ("bytes changed in the certificate table", mutations([(table_at, len(signed))], 400)),
    ]
    for kind, inputs in kinds:
        count = 0
        slowest = 0.0
        for data in inputs:
            count += 1
            began = time.monotonic()
            try:
                read(data)
            except Exception:
                print("FAIL %s, %s: input %d (%d bytes) broke the reader:" % (path, kind, count, len(data)))
                traceback.print_exc(file=sys.stdout)
                return 1
            slowest = max(slowest, time.monotonic() - began)
            if slowest > SLOW:
                print("FAIL %s, %s: input %d took %.1f s" % (path, kind, count, slowest))
                return 1
        print("%s, %s: %d inputs, none broke the reader (slowest %.0f ms)"
              % (os.path.basename(path), kind, count, 1000 * slowest))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
