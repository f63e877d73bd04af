#!/usr/bin/python3
"""What the signing and verifying commands need to know of a PE file, read
with pefile (Debian's python3-pefile: run with /usr/bin/python3).

  peinfo.py FILE

Prints KEY=VALUE lines: pe (1 or 0), original (the version resource's
OriginalFilename), product, version (FileVersion), signed (1 where the file
holds a certificate table), unsigned_length (the bytes before it), length8
(1 where that length is a multiple of 8), checksum (1 where the header's PE
checksum is the one computed over the file). Exit code 0, or 1 where FILE
cannot be read.
"""

import sys

import pefile

DIR_SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def info(data):
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return {"pe": "0"}
    entries = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    security = entries[DIR_SECURITY] if DIR_SECURITY < len(entries) else None
    # The certificate table's address is a file offset, not an RVA: the
    # signature is appended after the image.
    signed = bool(security and security.VirtualAddress and security.Size)
    unsigned_length = security.VirtualAddress if signed else len(data)
    strings = {}
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for file_info in getattr(pe, "FileInfo", None) or []:
        for child in file_info:
            for table in getattr(child, "StringTable", []):
                for name, text in table.entries.items():
                    strings.setdefault(name.decode("utf-8", "replace"),
                                       text.decode("utf-8", "replace"))
    return {
        "pe": "1",
        "original": strings.get("OriginalFilename", ""),
        "product": strings.get("ProductName", ""),
        "version": strings.get("FileVersion", ""),
        "signed": "1" if signed else "0",
        "unsigned_length": str(unsigned_length),
        "length8": "1" if unsigned_length % 8 == 0 else "0",
        "checksum": "1" if pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum() else "0",
    }


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
    except OSError as e:
        print("peinfo: %s" % e, file=sys.stderr)
        return 1
    for key, value in info(data).items():
        # One line each, whatever the resource holds.
        print("%s=%s" % (key, value.replace("\n", " ").replace("\r", " ")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
