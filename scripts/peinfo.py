#!/usr/bin/python3
"""What the signing and verifying commands need to know of a PE file, read
by a reader of its own that trusts no offset, length or count in the file
(the file to verify may be made to fool it): every read is bounds-checked,
and a file that does not hold together is told, never a crash.

  peinfo.py FILE            KEY=VALUE lines (below); exit 0, 1 where FILE
                            cannot be read
  peinfo.py --unsigned FILE OUT
                            OUT: FILE less its signature, as it was before
                            signing (the certificate table's entry zeroed,
                            the PE checksum recomputed); exit 0, 1 where
                            FILE has no sound certificate table

KEY=VALUE: pe (1, or 0 and why), original (the version resource's
OriginalFilename), product, version (FileVersion), signed (1 where the file
has a certificate table), unsigned_length (the bytes before it), length8 (1
where that length is a multiple of 8), checksum (1 where the header's PE
checksum is the one computed over the file), table (ok, or what is wrong
with the certificate table), and resource where the version resource does
not hold together (what is wrong with it).
"""

import array
import struct
import sys

DIR_RESOURCE = 2
DIR_SECURITY = 4
RT_VERSION = 16
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class Unsound(Exception):
    """The bytes do not hold together as what they claim to be."""


def u16(data, at):
    if at < 0 or at + 2 > len(data):
        raise Unsound("a 16-bit field at %d is past the end (%d bytes)" % (at, len(data)))
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    if at < 0 or at + 4 > len(data):
        raise Unsound("a 32-bit field at %d is past the end (%d bytes)" % (at, len(data)))
    return struct.unpack_from("<I", data, at)[0]


def pe_checksum(data, field_at):
    """The PE checksum of DATA, the 4 bytes at FIELD_AT (the checksum's own)
    left out: 16-bit words added with the carry folded back, plus the
    length."""
    body = bytearray(data)
    body[field_at:field_at + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body.append(0)
    words = array.array("H")
    words.frombytes(bytes(body))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class PE:
    """The headers of a PE file: where its checksum and data directories
    are, and its sections for turning RVAs into file offsets."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise Unsound("no MZ header")
        if len(data) < 64:
            raise Unsound("%d bytes, too short for an MZ header" % len(data))
        pe_at = u32(data, 0x3C)
        if pe_at + 24 > len(data) or data[pe_at:pe_at + 4] != b"PE\0\0":
            raise Unsound("no PE signature where the MZ header points (%d)" % pe_at)
        sections = u16(data, pe_at + 6)
        optional_size = u16(data, pe_at + 20)
        optional_at = pe_at + 24
        magic = u16(data, optional_at)
        if magic == 0x10B:
            directories_at = optional_at + 96
        elif magic == 0x20B:
            directories_at = optional_at + 112
        else:
            raise Unsound("an optional header of unknown kind (%#x)" % magic)
        self.checksum_at = optional_at + 64
        self.checksum = u32(data, self.checksum_at)
        count = u32(data, directories_at - 4)
        # Only the entries both counted and inside the optional header are
        # the file's; the others read as empty.
        fits = max(0, (optional_at + optional_size - directories_at) // 8)
        self.directory_count = min(count, fits, 16)
        self.directories_at = directories_at
        section_at = optional_at + optional_size
        if sections > 96:
            raise Unsound("%d sections (a PE file has at most 96)" % sections)
        self.sections = []
        for k in range(sections):
            at = section_at + 40 * k
            virtual_size = u32(data, at + 8)
            rva = u32(data, at + 12)
            raw_size = u32(data, at + 16)
            raw_at = u32(data, at + 20)
            self.sections.append((rva, raw_at, min(virtual_size, raw_size) if virtual_size else raw_size))

    def directory(self, index):
        """(address, size) of data directory INDEX, (0, 0) where absent."""
        if index >= self.directory_count:
            return 0, 0
        at = self.directories_at + 8 * index
        return u32(self.data, at), u32(self.data, at + 4)

    def directory_entry_at(self, index):
        return self.directories_at + 8 * index

    def offset(self, rva, size):
        """The file offset of SIZE bytes at RVA, all within one section's
        raw data and the file."""
        for start, raw_at, raw_size in self.sections:
            if start <= rva and rva + size <= start + raw_size:
                at = raw_at + (rva - start)
                if at + size <= len(self.data):
                    return at
        raise Unsound("%d bytes at RVA %#x are in no section's data" % (size, rva))


# --- The version resource --------------------------------------------------

def resource_data(pe, type_id):
    """The bytes of the first resource of TYPE_ID (any name, any
    language), or None."""
    rva, size = pe.directory(DIR_RESOURCE)
    if not rva or not size:
        return None
    base = pe.offset(rva, min(size, 16))
    data = pe.data
    end = len(data)

    def entries(at):
        named = u16(data, at + 12)
        ids = u16(data, at + 14)
        for k in range(named + ids):
            entry = at + 16 + 8 * k
            yield u32(data, entry), u32(data, entry + 4)

    def subdirectory(target):
        if not target & 0x80000000:
            raise Unsound("a resource directory entry that should lead further does not")
        at = base + (target & 0x7FFFFFFF)
        if at + 16 > end:
            raise Unsound("a resource directory past the end")
        return at

    for name, target in entries(base):
        if name != type_id:
            continue
        names = subdirectory(target)
        for _, by_name in entries(names):
            languages = subdirectory(by_name)
            for _, leaf in entries(languages):
                if leaf & 0x80000000:
                    raise Unsound("a resource's language entry leads to a directory")
                entry = base + leaf
                data_rva, data_size = u32(data, entry), u32(data, entry + 4)
                at = pe.offset(data_rva, data_size)
                return data[at:at + data_size]
    return None


def version_strings(block):
    """The String entries of a VS_VERSIONINFO's StringFileInfo, first of
    each name."""
    strings = {}

    def key_of(at, end):
        chars = []
        k = at + 6
        while True:
            if k + 2 > end:
                raise Unsound("a version block's name runs past it")
            c = u16(block, k)
            k += 2
            if c == 0:
                break
            chars.append(c)
        text = struct.pack("<%dH" % len(chars), *chars).decode("utf-16-le", "replace")
        return text, (k + 3) & ~3

    def children(at, end):
        """(start, end, name, value_at, value_length, type) of the blocks
        from AT to END."""
        while at + 6 <= end:
            length = u16(block, at)
            if length < 6 or at + length > end:
                raise Unsound("a version block of %d bytes at %d does not fit" % (length, at))
            value_length, kind = u16(block, at + 2), u16(block, at + 4)
            name, value_at = key_of(at, at + length)
            yield at, at + length, name, value_at, value_length, kind
            at = (at + length + 3) & ~3

    for _, root_end, root, value_at, value_length, _ in children(0, len(block)):
        if root != "VS_VERSION_INFO":
            raise Unsound("the version resource is not a VS_VERSION_INFO")
        first = (value_at + value_length + 3) & ~3
        for _, info_end, info, info_value, _, _ in children(first, root_end):
            if info != "StringFileInfo":
                continue
            for _, table_end, _, table_value, _, _ in children(info_value, info_end):
                for _, string_end, name, text_at, text_length, _ in children(table_value, table_end):
                    text = block[text_at:min(text_at + 2 * text_length, string_end)]
                    value = text.decode("utf-16-le", "replace").split("\0", 1)[0]
                    strings.setdefault(name, value)
        break
    return strings


# --- The certificate table -------------------------------------------------

def der_length(data, at):
    """The length of the DER element at AT (header and contents) in DATA,
    or None where its header does not fit or is not DER's."""
    if at + 2 > len(data) or data[at] & 0x1F == 0x1F:
        return None
    first = data[at + 1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    if count == 0 or count > 4 or at + 2 + count > len(data):
        return None
    return 2 + count + int.from_bytes(data[at + 2:at + 2 + count], "big")


class Table:
    """The certificate table: where it is, and the one entry's DER."""

    def __init__(self, pe):
        data = pe.data
        self.at, self.size = pe.directory(DIR_SECURITY)
        self.signed = bool(self.at and self.size)
        self.problem = None
        self.der = b""
        if self.signed:
            try:
                self._check(data)
            except Unsound as e:
                self.problem = str(e)

    def _check(self, data):
        at, size = self.at, self.size
        if at + size > len(data):
            raise Unsound("the certificate table (%d bytes at %d) runs past the end of the file (%d bytes)"
                          % (size, at, len(data)))
        if at + size != len(data):
            raise Unsound("%d bytes after the certificate table" % (len(data) - at - size))
        if at % 8:
            raise Unsound("the certificate table starts at %d, not on 8 bytes" % at)
        length = u32(data, at)
        revision, kind = u16(data, at + 4), u16(data, at + 6)
        if length < 8 or length > size:
            raise Unsound("the certificate table's entry claims %d bytes in a table of %d" % (length, size))
        if length != size:
            raise Unsound("the certificate table holds more than its one entry (%d bytes after it)" % (size - length))
        if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            raise Unsound("the certificate table's entry is not a PKCS#7 signature (revision %#x, type %#x)"
                          % (revision, kind))
        body = data[at + 8:at + length]
        der = der_length(body, 0)
        if der is None or der > len(body):
            raise Unsound("the certificate table's entry holds no whole DER element")
        padded = (8 + der + 7) & ~7
        if length != padded:
            raise Unsound("the certificate table's entry is %d bytes, where its signature (%d bytes) "
                          "padded to 8 takes %d" % (length, der, padded))
        if any(body[der:]):
            raise Unsound("bytes other than zeros after the signature in the certificate table")
        self.der = body[:der]


def unsigned_image(pe, table):
    """The file as it was before signing: the bytes before the table, the
    table's directory entry zeroed and the checksum computed anew."""
    image = bytearray(pe.data[:table.at])
    entry = pe.directory_entry_at(DIR_SECURITY)
    image[entry:entry + 8] = b"\0" * 8
    struct.pack_into("<I", image, pe.checksum_at, pe_checksum(bytes(image), pe.checksum_at))
    return bytes(image)


def info(data):
    try:
        pe = PE(data)
    except Unsound as e:
        return {"pe": "0", "why": str(e)}
    result = {"pe": "1"}
    try:
        block = resource_data(pe, RT_VERSION)
        strings = version_strings(block) if block else {}
    except Unsound as e:
        strings = {}
        result["resource"] = str(e)
    table = Table(pe)
    unsigned_length = table.at if table.signed and not table.problem else len(data)
    result.update({
        "original": strings.get("OriginalFilename", ""),
        "product": strings.get("ProductName", ""),
        "version": strings.get("FileVersion", ""),
        "signed": "1" if table.signed else "0",
        "unsigned_length": str(unsigned_length),
        "length8": "1" if unsigned_length % 8 == 0 else "0",
        "checksum": "1" if pe.checksum == pe_checksum(data, pe.checksum_at) else "0",
        "table": table.problem or "ok",
    })
    return result


def main(argv):
    if len(argv) == 4 and argv[1] == "--unsigned":
        path, out = argv[2], argv[3]
    elif len(argv) == 2 and not argv[1].startswith("-"):
        path, out = argv[1], None
    else:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        print("peinfo: %s" % e, file=sys.stderr)
        return 1
    if out is None:
        for key, value in info(data).items():
            # One line each, whatever the file holds.
            print("%s=%s" % (key, value.replace("\n", " ").replace("\r", " ")))
        return 0
    try:
        pe = PE(data)
        table = Table(pe)
        if not table.signed or table.problem:
            raise Unsound(table.problem or "no certificate table")
        image = unsigned_image(pe, table)
        with open(out, "wb") as f:
            f.write(image)
    except (Unsound, OSError) as e:
        print("peinfo: %s: %s" % (path, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
