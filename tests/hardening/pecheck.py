#!/usr/bin/python3
"""Checks of a 32-bit PE file, read with pefile (Debian's python3-pefile: run
with /usr/bin/python3).

  pecheck.py check EXE VERSION     one line per check: "PASS name" or
                                   "FAIL name -- why"; exit 1 on any FAIL
  pecheck.py failures EXE VERSION  the names of the checks that fail, one a line
"""

import struct
import sys
import xml.etree.ElementTree as ET

import pefile

MAX_SIZE = 262144
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll"}
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
DIR_IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
DIR_RESOURCE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
DIR_BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
DIR_DELAY_IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]
DIR_SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
DLLCHAR_DYNAMIC_BASE = 0x0040
DLLCHAR_NX_COMPAT = 0x0100
DLLCHAR_TERMINAL_SERVER_AWARE = 0x8000
FILE_RELOCS_STRIPPED = 0x0001
VS_FIXEDFILEINFO_SIZE = 52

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


def load(data):
    """The PE32 image with its imports and resources parsed."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as e:
        raise PeError(e.value) from e
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
        raise PeError("optional header magic %#x, not PE32" % pe.OPTIONAL_HEADER.Magic)
    return pe


def directory(pe, index):
    entries = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if index >= len(entries):
        return 0, 0
    return entries[index].VirtualAddress, entries[index].Size


def parsed(pe, index, attribute):
    """A data directory parsed by pefile; PeError where it holds one that
    pefile could not read."""
    rva, size = directory(pe, index)
    if not (rva and size):
        return None
    before = len(pe.get_warnings())
    pe.parse_data_directories(directories=[index])
    if not hasattr(pe, attribute):
        problems = pe.get_warnings()[before:] or ["no entries"]
        raise PeError("directory at %#x+%#x: %s" % (rva, size, "; ".join(problems)))
    return getattr(pe, attribute)


def imports(pe):
    """{dll name: [function names or #ordinals]}"""
    result = {}
    for entry in parsed(pe, DIR_IMPORT, "DIRECTORY_ENTRY_IMPORT") or []:
        result[entry.dll.decode("latin-1")] = [
            imp.name.decode("latin-1") if imp.name else "#%d" % imp.ordinal
            for imp in entry.imports]
    return result


def resource_label(entry):
    return str(entry.name) if entry.name is not None else entry.id


def resources(pe):
    """[(type, name, language, bytes)]; names and types as int or str."""
    root = parsed(pe, DIR_RESOURCE, "DIRECTORY_ENTRY_RESOURCE")
    found = []

    def walk(entries, path):
        for entry in entries:
            here = path + [resource_label(entry)]
            if hasattr(entry, "directory"):
                if len(here) >= 3:
                    raise PeError("resource tree deeper than three levels")
                walk(entry.directory.entries, here)
            elif hasattr(entry, "data"):
                at, size = entry.data.struct.OffsetToData, entry.data.struct.Size
                data = pe.get_data(at, size)
                if len(data) != size:
                    raise PeError("resource data at %#x+%#x runs past the file" % (at, size))
                found.append(tuple(here + [None] * (3 - len(here))) + (data,))

    walk(root.entries if root else [], [])
    return found


def check(exe, expected_version):
    results = []

    def report(name, ok, why=""):
        results.append((name, bool(ok), why))

    with open(exe, "rb") as f:
        data = f.read()
    try:
        pe = load(data)
    except PeError as e:
        report("file size under %d bytes" % MAX_SIZE, len(data) < MAX_SIZE,
               "%d bytes" % len(data))
        report("PE32 header", False, str(e))
        return results

    # A signed file carries its signature after the image (the certificate
    # table's address is a file offset): the size and the length are those of
    # the build, before it.
    cert_at, cert_size = directory(pe, DIR_SECURITY)
    signed = bool(cert_at and cert_size)
    image = cert_at if signed else len(data)
    if signed:
        report("signature appended at the end of the file",
               cert_at + cert_size == len(data) and cert_at <= len(data),
               "certificate table %#x+%#x in a file of %d bytes" % (cert_at, cert_size, len(data)))
    report("file size under %d bytes%s" % (MAX_SIZE, " before the signature" if signed else ""),
           image < MAX_SIZE, "%d bytes" % image)
    # Authenticode pads what it appends to 8 bytes and rewrites the checksum:
    # removing a signature gives back the build's very bytes only where both
    # held already (a file of another length came back longer, with another
    # checksum).
    report("length a multiple of 8%s" % (" before the signature" if signed else ""),
           image % 8 == 0, "%d bytes" % image)
    computed = pe.generate_checksum()
    report("PE checksum the computed one", pe.OPTIONAL_HEADER.CheckSum == computed,
           "header %#x, computed %#x" % (pe.OPTIONAL_HEADER.CheckSum, computed))

    machine = pe.FILE_HEADER.Machine
    report("PE32 for i386", machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
           "machine %#x" % machine)
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    report("GUI subsystem", subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
           "subsystem %d" % subsystem)
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for bit, name in ((DLLCHAR_DYNAMIC_BASE, "DYNAMIC_BASE"),
                      (DLLCHAR_NX_COMPAT, "NX_COMPAT"),
                      (DLLCHAR_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE")):
        report("DllCharacteristics has %s (%#06x)" % (name, bit), flags & bit,
               "DllCharacteristics %#06x" % flags)
    # ASLR needs the relocations the header promises.
    reloc_rva, reloc_size = directory(pe, DIR_BASERELOC)
    characteristics = pe.FILE_HEADER.Characteristics
    report("relocations kept for DYNAMIC_BASE",
           reloc_rva and reloc_size and not characteristics & FILE_RELOCS_STRIPPED,
           "base relocation directory %#x+%#x, Characteristics %#x"
           % (reloc_rva, reloc_size, characteristics))

    try:
        imported = imports(pe)
        names = sorted(imported, key=str.lower)
        extra = [n for n in names if n.lower() not in ALLOWED_IMPORTS]
        report("imports only KERNEL32, USER32, ADVAPI32, msvcrt", names and not extra,
               "imports " + ", ".join(names))
        # Needed only to raise the rights, and then taken from System32 alone:
        # imported, they would be loaded at every start, along the search path.
        shell = [n for n in names if n.lower() in ("shell32.dll", "ole32.dll")]
        report("shell32 and ole32 not imported", not shell, "imports " + ", ".join(shell))
        delay_rva, delay_size = directory(pe, DIR_DELAY_IMPORT)
        report("no delay-loaded imports", not (delay_rva and delay_size),
               "delay import directory %#x+%#x" % (delay_rva, delay_size))
        # Imported, it would keep the program from starting where it is missing.
        static = [dll for dll, functions in imported.items()
                  if "SetDefaultDllDirectories" in functions]
        report("SetDefaultDllDirectories not imported statically", not static,
               "imported from " + ", ".join(static))
        # The existence test asks for attributes, not a directory search.
        searched = sorted(f for functions in imported.values() for f in functions
                          if f in ("FindFirstFileA", "FindClose", "FileTimeToLocalFileTime",
                                   "FileTimeToDosDateTime"))
        report("no directory search or file-time conversion imported", not searched,
               "imports " + ", ".join(searched))
    except PeError as e:
        report("import table readable", False, str(e))

    try:
        found = resources(pe)
    except PeError as e:
        report("resource tree readable", False, str(e))
        return results

    manifests = [r for r in found if r[0] == RT_MANIFEST]
    report("one RT_MANIFEST resource, id 1", [m[1] for m in manifests] == [1],
           "manifest ids %r" % [m[1] for m in manifests])
    if manifests:
        results.extend(check_manifest(manifests[0][3]))

    versions = [r for r in found if r[0] == RT_VERSION]
    report("one VERSIONINFO resource, id 1", [v[1] for v in versions] == [1],
           "version ids %r" % [v[1] for v in versions])
    if versions:
        results.extend(check_version(pe, data, expected_version))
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


def translations(data, var):
    """Every (language, code page) pair of a Translation entry: pefile keeps
    only the last one, so its words are read at the offset pefile gives."""
    key = "Translation"
    at = var.get_file_offset() + ((6 + 2 * (len(key) + 1) + 3) & ~3)
    value = data[at:at + var.ValueLength]
    return [struct.unpack_from("<HH", value, i) for i in range(0, len(value) - 3, 4)]


def check_version(pe, data, expected_version):
    results = []

    def report(name, ok, why=""):
        results.append(("version: " + name, bool(ok), why))

    info = getattr(pe, "VS_VERSIONINFO", [])
    if not info:
        report("VS_VERSIONINFO readable", False,
               "; ".join(pe.get_warnings()) or "pefile found no VS_VERSIONINFO")
        return results
    key = info[0].Key.decode("latin-1")
    fixed_size = info[0].ValueLength
    fixed_all = getattr(pe, "VS_FIXEDFILEINFO", [])
    if key != "VS_VERSION_INFO" or fixed_size < VS_FIXEDFILEINFO_SIZE or not fixed_all:
        report("VS_VERSION_INFO with VS_FIXEDFILEINFO", False,
               "key %r, fixed part %d bytes" % (key, fixed_size))
        return results
    fixed = fixed_all[0]
    report("VS_FIXEDFILEINFO signature", fixed.Signature == 0xFEEF04BD, "%#x" % fixed.Signature)

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    file_version = dotted(fixed.FileVersionMS, fixed.FileVersionLS)
    product_version = dotted(fixed.ProductVersionMS, fixed.ProductVersionLS)
    report("fixed FileVersion %s" % expected_version, file_version == expected_version,
           file_version)
    report("fixed ProductVersion %s" % expected_version, product_version == expected_version,
           product_version)
    report("file type VFT_APP", fixed.FileType == 1, "type %d" % fixed.FileType)

    children = pe.FileInfo[0] if getattr(pe, "FileInfo", None) else []
    tables = [t for c in children if c.Key == b"StringFileInfo"
              for t in getattr(c, "StringTable", [])]
    pairs = [pair for c in children if c.Key == b"VarFileInfo"
             for v in getattr(c, "Var", []) if b"Translation" in getattr(v, "entry", {})
             for pair in translations(data, v)]
    keys = [t.LangID.decode("latin-1").upper() for t in tables]
    report("one string table, named by its Translation entry",
           len(tables) == 1 and ["%04X%04X" % t for t in pairs] == keys,
           "tables %r, translations %r" % (keys, pairs))
    strings = {}
    for table in tables[:1]:
        for name, text in table.entries.items():
            strings[name.decode("utf-8", "replace")] = text.decode("utf-8", "replace")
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
    if len(argv) == 4 and argv[1] in ("check", "failures"):
        failed = 0
        for name, ok, why in check(argv[2], argv[3]):
            if argv[1] == "failures":
                if not ok:
                    print(name)
            else:
                print(("PASS %s" % name) if ok else ("FAIL %s -- %s" % (name, why)))
            failed += 0 if ok else 1
        return 1 if failed else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
