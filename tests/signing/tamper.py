#!/usr/bin/python3
"""Bytes put where the Authenticode digest does not reach, in a copy of a
signed file: what the verify command must refuse although the signature
itself still verifies.

  tamper.py HOW IN OUT

HOW: grow (32 zero bytes inside the certificate table: its directory size
and its entry's length grown with them), append (32 bytes after the table),
padding (a byte after the signature's DER, within the entry, made non-zero),
checksum (one byte of the PE checksum changed), cut (the file cut in the
middle of the table). Every HOW but checksum writes the PE checksum computed
anew, so that the checksum alone does not give it away. Read with pefile,
not with the commands' own reader.
"""

import struct
import sys

import pefile

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    how, source, target = argv[1:]
    data = bytearray(open(source, "rb").read())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    at, size = entry.VirtualAddress, entry.Size
    directory = entry.get_file_offset()
    checksum_at = pe.OPTIONAL_HEADER.get_file_offset() + 64
    if how == "grow":
        data += b"\0" * 32
        struct.pack_into("<I", data, directory + 4, size + 32)
        struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 32)
    elif how == "append":
        data += b"payload " * 4
    elif how == "padding":
        # The DER's own length, from its header (a SEQUENCE with a long form).
        count = data[at + 9] & 0x7F
        der = 2 + count + int.from_bytes(data[at + 10:at + 10 + count], "big")
        if 8 + der >= size:
            print("tamper: %s has no padding after its signature" % source, file=sys.stderr)
            return 1
        data[at + 8 + der] = 0x01
    elif how == "checksum":
        data[checksum_at] ^= 0x01
    elif how == "cut":
        data = data[:at + size // 2]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    if how != "checksum":
        fresh = pefile.PE(data=bytes(data), fast_load=True)
        struct.pack_into("<I", data, checksum_at, fresh.generate_checksum())
    open(target, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
