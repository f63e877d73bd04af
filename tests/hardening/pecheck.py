#!/usr/bin/env python3
"""Reads a 32-bit PE file with nothing but the standard library.

  pecheck.py check EXE VERSION   one line per check: "PASS name" or
                                 "FAIL name -- why"
  pecheck.py manifest EXE OUT    writes the RT_MANIFEST resource 1 to OUT
"""

import struct
import sys
import xml.etree.ElementTree as ET

MAX_SIZE = 262144
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}
RT_VERSION = 16
RT_MANIFEST = 24
DLLCHAR_DYNAMIC_BASE = 0x0040
DLLCHAR_NX_COMPAT = 0x0100
DLLCHAR_TERMINAL_SERVER_AWARE = 0x8000
FILE_RELOCS_STRIPPED = 0x0001

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}
NS_ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
NS_ASM_V2 = "urn:schemas-microsoft-com:asm.v2"
NS_ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
NS_COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
NS_SMI_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
NS_SMI_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"


class PeError(Exception):
    pass


class Pe:
    def __init__(self, data):
        self.data = data
        if self.u16(0) != 0x5A4D:
            raise PeError("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = self.u16(opt)
        if self.magic != 0x10B:
            raise PeError("optional header magic %#x, not PE32" % self.magic)
        self.subsystem = self.u16(opt + 68)
        self.dll_characteristics = self.u16(opt + 70)
        count = self.u32(opt + 92)
        self.directories = [
            struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(min(count, 16))
        ]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"),
                                  va, max(vsize, raw_size), raw, raw_size))

    def u16(self, offset):
        self.need(offset, 2)
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        self.need(offset, 4)
        return struct.unpack_from("<I", self.data, offset)[0]

    def need(self, offset, length):
        if offset < 0 or offset + length > len(self.data):
            raise PeError("read past the end of the file at %#x" % offset)

    def offset(self, rva):
        for _, va, size, raw, raw_size in self.sections:
            if va <= rva < va + size:
                if rva - va >= raw_size:
                    raise PeError("RVA %#x lies in uninitialised data" % rva)
                return raw + rva - va
        raise PeError("RVA %#x is in no section" % rva)

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def cstring(self, rva):
        start = self.offset(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise PeError("unterminated string at RVA %#x" % rva)
        return self.data[start:end].decode("latin-1")

    def imports(self):
        """{dll name: [function names or #ordinals]}"""
        rva, size = self.directory(1)
        result = {}
        if rva == 0 or size == 0:
            return result
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or first):
                break
            functions = []
            thunk = self.offset(lookup or first)
            while True:
                entry = self.u32(thunk)
                if entry == 0:
                    break
                if entry & 0x80000000:
                    functions.append("#%d" % (entry & 0xFFFF))
                else:
                    functions.append(self.cstring(entry + 2))
                thunk += 4
            result[self.cstring(name)] = functions
            at += 20
        return result

    def resources(self):
        """[(type, name, language, bytes)], names and types as ints or str."""
        rva, size = self.directory(2)
        if rva == 0 or size == 0:
            return []
        base = self.offset(rva)
        found = []

        def label(entry_name):
            if entry_name & 0x80000000:
                at = base + (entry_name & 0x7FFFFFFF)
                length = self.u16(at)
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return entry_name

        def walk(at, path, depth):
            if depth > 3:
                raise PeError("resource tree deeper than three levels")
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                entry_name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                here = path + [label(entry_name)]
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), here, depth + 1)
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    self.need(start, data_size)
                    while len(here) < 3:
                        here.append(None)
                    found.append((here[0], here[1], here[2], self.data[start:start + data_size]))

        walk(base, [], 1)
        return found


def version_blocks(data, at=0):
    """One VS_VERSIONINFO-style block: (key, value bytes, is_text, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    if length < 6 or end > len(data):
        raise PeError("version block at %#x has length %d" % (at, length))
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise PeError("unterminated version key at %#x" % at)
    key = data[key_at:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[p:p + value_bytes]
    p = (p + value_bytes + 3) & ~3
    children = []
    while p < end:
        child, child_end = version_blocks(data, p)
        children.append(child)
        p = (child_end + 3) & ~3
    return (key, value, kind == 1, children), end


def text_value(raw):
    return raw.decode("utf-16-le").split("\0", 1)[0]


def check(exe, expected_version):
    results = []

    def report(name, ok, why=""):
        results.append((name, bool(ok), why))

    with open(exe, "rb") as f:
        data = f.read()
    report("file size under %d bytes" % MAX_SIZE, len(data) < MAX_SIZE,
           "%d bytes" % len(data))
    try:
        pe = Pe(data)
    except PeError as e:
        report("PE32 header", False, str(e))
        return results

    report("PE32 for i386", pe.machine == 0x14C, "machine %#x" % pe.machine)
    report("GUI subsystem", pe.subsystem == 2, "subsystem %d" % pe.subsystem)
    flags = pe.dll_characteristics
    for bit, name in ((DLLCHAR_DYNAMIC_BASE, "DYNAMIC_BASE"),
                      (DLLCHAR_NX_COMPAT, "NX_COMPAT"),
                      (DLLCHAR_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE")):
        report("DllCharacteristics has %s (%#06x)" % (name, bit), flags & bit,
               "DllCharacteristics %#06x" % flags)
    # ASLR needs the relocations the header promises.
    reloc_rva, reloc_size = pe.directory(5)
    report("relocations kept for DYNAMIC_BASE",
           reloc_rva and reloc_size and not pe.characteristics & FILE_RELOCS_STRIPPED,
           "base relocation directory %#x+%#x, Characteristics %#x"
           % (reloc_rva, reloc_size, pe.characteristics))

    try:
        imports = pe.imports()
        names = sorted(imports, key=str.lower)
        extra = [n for n in names if n.lower() not in ALLOWED_IMPORTS]
        report("imports only KERNEL32, USER32, ADVAPI32, msvcrt", names and not extra,
               "imports " + ", ".join(names))
        delay_rva, delay_size = pe.directory(13)
        report("no delay-loaded imports", not (delay_rva and delay_size),
               "delay import directory %#x+%#x" % (delay_rva, delay_size))
        # Imported, it would keep the program from starting where it is missing.
        static = [dll for dll, functions in imports.items()
                  if "SetDefaultDllDirectories" in functions]
        report("SetDefaultDllDirectories not imported statically", not static,
               "imported from " + ", ".join(static))
        # The existence test asks for attributes, not a directory search.
        searched = sorted(f for functions in imports.values() for f in functions
                          if f in ("FindFirstFileA", "FindClose", "FileTimeToLocalFileTime",
                                   "FileTimeToDosDateTime"))
        report("no directory search or file-time conversion imported", not searched,
               "imports " + ", ".join(searched))
    except PeError as e:
        report("import table readable", False, str(e))

    try:
        resources = pe.resources()
    except PeError as e:
        report("resource tree readable", False, str(e))
        return results

    manifests = [r for r in resources if r[0] == RT_MANIFEST]
    report("one RT_MANIFEST resource, id 1", [m[1] for m in manifests] == [1],
           "manifest ids %r" % [m[1] for m in manifests])
    if manifests:
        results.extend(check_manifest(manifests[0][3]))

    versions = [r for r in resources if r[0] == RT_VERSION]
    report("one VERSIONINFO resource, id 1", [v[1] for v in versions] == [1],
           "version ids %r" % [v[1] for v in versions])
    if versions:
        results.extend(check_version(versions[0][3], expected_version))
    return results


def check_manifest(raw):
    results = []

    def report(name, ok, why=""):
        results.append(("manifest: " + name, bool(ok), why))

    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        report("well-formed XML", False, str(e))
        return results
    report("root is asm.v1 assembly, manifestVersion 1.0",
           root.tag == "{%s}assembly" % NS_ASM_V1 and root.get("manifestVersion") == "1.0",
           "root %s manifestVersion %r" % (root.tag, root.get("manifestVersion")))

    levels = [e.get("level") for ns in (NS_ASM_V2, NS_ASM_V3)
              for e in root.iter("{%s}requestedExecutionLevel" % ns)]
    report("requestedExecutionLevel asInvoker", levels == ["asInvoker"], "levels %r" % levels)

    ids = [(e.get("Id") or "").lower() for e in root.iter("{%s}supportedOS" % NS_COMPAT)]
    report("supportedOS Vista, 7, 8, 8.1, 10/11", sorted(ids) == sorted(SUPPORTED_OS),
           "missing %s, extra %s" % (sorted(SUPPORTED_OS - set(ids)),
                                     sorted(set(ids) - SUPPORTED_OS)))

    common = []
    for dependent in root.iter("{%s}dependentAssembly" % NS_ASM_V1):
        for ident in dependent.iter("{%s}assemblyIdentity" % NS_ASM_V1):
            if ident.get("name") == "Microsoft.Windows.Common-Controls":
                common.append(ident)
    report("Common Controls 6.0.0.0 dependency",
           len(common) == 1 and common[0].get("version") == "6.0.0.0"
           and common[0].get("type") == "win32"
           and (common[0].get("publicKeyToken") or "").lower() == "6595b64144ccf1df",
           "found %r" % [dict(c.attrib) for c in common])

    dpi = [(e.text or "").strip().lower() for e in root.iter("{%s}dpiAware" % NS_SMI_2005)]
    report("dpiAware set", len(dpi) == 1 and dpi[0] in ("true", "true/pm", "per monitor"),
           "dpiAware %r" % dpi)

    # UTF-8 as the ANSI code page, in the one windowsSettings, beside dpiAware.
    settings = list(root.iter("{%s}windowsSettings" % NS_ASM_V3))
    code_page = [(e.tag, (e.text or "").strip()) for e in root.iter()
                 if e.tag.rsplit("}", 1)[-1] == "activeCodePage"]
    beside_dpi = len(settings) == 1 and \
        settings[0].find("{%s}activeCodePage" % NS_SMI_2019) is not None and \
        settings[0].find("{%s}dpiAware" % NS_SMI_2005) is not None
    report("activeCodePage is UTF-8 in the 2019 WindowsSettings namespace",
           code_page == [("{%s}activeCodePage" % NS_SMI_2019, "UTF-8")] and beside_dpi,
           "found %r in %d windowsSettings" % (code_page, len(settings)))
    return results


def check_version(raw, expected_version):
    results = []

    def report(name, ok, why=""):
        results.append(("version: " + name, bool(ok), why))

    try:
        (key, value, _, children), _ = version_blocks(raw)
    except (PeError, struct.error, UnicodeDecodeError) as e:
        report("VS_VERSIONINFO readable", False, str(e))
        return results
    if key != "VS_VERSION_INFO" or len(value) < 52:
        report("VS_VERSION_INFO with VS_FIXEDFILEINFO", False,
               "key %r, fixed part %d bytes" % (key, len(value)))
        return results
    fixed = struct.unpack_from("<13I", value)
    report("VS_FIXEDFILEINFO signature", fixed[0] == 0xFEEF04BD, "%#x" % fixed[0])

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    report("fixed FileVersion %s" % expected_version,
           dotted(fixed[2], fixed[3]) == expected_version, dotted(fixed[2], fixed[3]))
    report("fixed ProductVersion %s" % expected_version,
           dotted(fixed[4], fixed[5]) == expected_version, dotted(fixed[4], fixed[5]))
    report("file type VFT_APP", fixed[9] == 1, "type %d" % fixed[9])

    tables = [t for c in children if c[0] == "StringFileInfo" for t in c[3]]
    translations = [struct.unpack_from("<HH", v[1], i)
                    for c in children if c[0] == "VarFileInfo"
                    for v in c[3] if v[0] == "Translation"
                    for i in range(0, len(v[1]) - 3, 4)]
    keys = [t[0].upper() for t in tables]
    report("one string table, named by its Translation entry",
           len(tables) == 1 and ["%04X%04X" % t for t in translations] == keys,
           "tables %r, translations %r" % (keys, translations))
    strings = {}
    for table in tables[:1]:
        for name, text, _, _ in table[3]:
            strings[name] = text_value(text)
    expected = {
        "FileDescription": "Quillfen Language Installer",
        "ProductName": "Quillfen Language Installer",
        "OriginalFilename": "langinst.exe",
        "FileVersion": expected_version,
        "ProductVersion": expected_version,
    }
    for name, want in expected.items():
        report("%s %r" % (name, want), strings.get(name) == want,
               "found %r" % strings.get(name))
    return results


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        failed = 0
        for name, ok, why in check(argv[2], argv[3]):
            print(("PASS %s" % name) if ok else ("FAIL %s -- %s" % (name, why)))
            failed += 0 if ok else 1
        return 1 if failed else 0
    if len(argv) == 4 and argv[1] == "manifest":
        with open(argv[2], "rb") as f:
            resources = Pe(f.read()).resources()
        manifest = [r[3] for r in resources if r[0] == RT_MANIFEST and r[1] == 1]
        if not manifest:
            print("no RT_MANIFEST resource 1 in %s" % argv[2], file=sys.stderr)
            return 1
        with open(argv[3], "wb") as f:
            f.write(manifest[0])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
