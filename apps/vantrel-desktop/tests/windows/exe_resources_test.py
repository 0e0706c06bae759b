#!/usr/bin/env python3
"""exe_resources_test.py VANTREL.EXE ICON-256.PNG VERSION SYMBOLS-FILE OBJDUMP

What a Windows user gets in the dist/ folder, read from the built files:
- vantrel.exe's header (objdump -p): a GUI program that needs Windows 10, with
  a resource section;
- its resources: an icon group whose largest image is the window's icon
  picture byte for byte, version information, and the application manifest
  (system DPI awareness, UTF-8 code page, long paths, Windows 10 and 11);
- no debug sections, and a link to the symbols kept outside dist/;
- the licence texts of every DLL beside it and of the libraries inside it."""
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

exe, icon_png, version, symbols, objdump = sys.argv[1:6]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True).stdout


# --- the header, as objdump shows it -----------------------------------------
header = run(objdump, "-p", exe)
fields = {}
for line in header.splitlines():
    parts = line.split(None, 1)
    if len(parts) == 2:
        fields.setdefault(parts[0], parts[1].strip())
for name, want in (("MajorOSystemVersion", "10"), ("MinorOSystemVersion", "0"),
                   ("MajorSubsystemVersion", "10"), ("MinorSubsystemVersion", "0")):
    check(fields.get(name) == want, "header %s is %s (got %s)" % (name, want, fields.get(name)))
check("(Windows GUI)" in fields.get("Subsystem", ""), "header: a program of the window subsystem")
check("The .rsrc Resource Directory section" in header, "objdump shows a resource section")

sections = run(objdump, "-h", exe)
check(".debug_" not in sections, "no debug sections in the program")
check(".gnu_debuglink" in sections, "a link to the symbols file")
check(".debug_info" in run(objdump, "-h", symbols), "the symbols file holds the debug sections")


# --- the resources, read from the file ---------------------------------------
data = open(exe, "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
nsections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
opt = pe + 24
rsrc_rva, rsrc_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
table = []
for i in range(nsections):
    vsize, va, raw_size, raw_ptr = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
    table.append((va, max(vsize, raw_size), raw_ptr))


def at(rva):
    for va, size, ptr in table:
        if va <= rva < va + size:
            return ptr + rva - va
    raise ValueError("RVA %#x outside every section" % rva)


def read_dir(off, depth):
    """type -> id -> language -> bytes (ids of named entries are their names)."""
    base = at(rsrc_rva)
    named, ids = struct.unpack_from("<12xHH", data, base + off)
    out = {}
    for i in range(named + ids):
        key, target = struct.unpack_from("<II", data, base + off + 16 + 8 * i)
        if key & 0x80000000:
            n = struct.unpack_from("<H", data, base + (key & 0x7FFFFFFF))[0]
            key = data[base + (key & 0x7FFFFFFF) + 2:base + (key & 0x7FFFFFFF) + 2 + 2 * n].decode("utf-16-le")
        if target & 0x80000000:
            out[key] = read_dir(target & 0x7FFFFFFF, depth + 1)
        else:
            rva, size = struct.unpack_from("<II", data, base + target)
            out[key] = data[at(rva):at(rva) + size]
    return out


resources = read_dir(0, 0) if rsrc_rva else {}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def one(type_, id_):
    langs = resources.get(type_, {}).get(id_, {})
    return next(iter(langs.values()), None)


# The icon group: its images by size; the largest is the window's picture.
group = one(RT_GROUP_ICON, 1)
check(group is not None, "an icon group with id 1")
if group:
    _, _, count = struct.unpack_from("<HHH", group, 0)
    images = {}
    for i in range(count):
        w, h, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images[w or 256] = one(RT_ICON, icon_id)
    check(all(images.values()), "every image of the group is there")
    check({16, 24, 32, 48, 256} <= set(images), "sizes 16, 24, 32, 48 and 256 (got %s)" % sorted(images))
    largest = images[max(images)]
    check(largest == open(icon_png, "rb").read(), "the largest image is the window's icon picture, byte for byte")
    small = images.get(16) or b""
    check(small[:4] == struct.pack("<I", 40) and struct.unpack_from("<iiHH", small, 4) == (16, 32, 1, 32),
          "the 16 x 16 image is a 32-bit bitmap with alpha")


def version_strings(blob):
    """The StringFileInfo values of a VS_VERSIONINFO, and its fixed part."""
    strings, fixed = {}, None

    # The root's children are StringFileInfo and VarFileInfo; a string table's
    # values are two levels below StringFileInfo.
    def walk(off, path):
        length, value_len, type_ = struct.unpack_from("<HHH", blob, off)
        k = off + 6
        key_end = k
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[k:key_end].decode("utf-16-le")
        v = (key_end + 2 + 3) & ~3
        nonlocal fixed
        if not path and value_len:
            fixed = struct.unpack_from("<13I", blob, v)
        if len(path) == 3 and path[1] == "StringFileInfo":
            strings[key] = blob[v:v + 2 * value_len].decode("utf-16-le").rstrip("\0")
        child = (v + value_len * (2 if type_ == 1 else 1) + 3) & ~3
        while child < off + length:
            clen = struct.unpack_from("<H", blob, child)[0]
            if clen == 0:
                break
            walk(child, path + (key,))
            child = (child + clen + 3) & ~3

    walk(0, ())
    return strings, fixed


info = one(RT_VERSION, 1)
check(info is not None, "version information")
if info:
    strings, fixed = version_strings(info)
    for key, want in (("ProductName", "Vantrel"), ("FileDescription", "Vantrel"), ("ProductVersion", version),
                      ("FileVersion", version), ("OriginalFilename", "vantrel.exe")):
        check(strings.get(key) == want, "version %s is %r (got %r)" % (key, want, strings.get(key)))
    major, minor, patch = (int(x) for x in version.split("."))
    check(fixed is not None and fixed[0] == 0xFEEF04BD and fixed[2:4] == ((major << 16) | minor, patch << 16),
          "the fixed file version is %s.0" % version)

manifest = one(RT_MANIFEST, 1)
check(manifest is not None, "an application manifest with id 1")
if manifest:
    root = ET.fromstring(manifest)
    settings = {el.tag.split("}")[1]: (el.text or "").strip() for el in root.iter() if "WindowsSettings" in el.tag}
    check(settings.get("dpiAwareness") == "system", "DPI awareness: system")
    check(settings.get("dpiAware") == "true", "DPI aware on systems before dpiAwareness")
    check(settings.get("activeCodePage") == "UTF-8", "the active code page is UTF-8")
    check(settings.get("longPathAware") == "true", "long-path aware")
    oses = [el.get("Id") for el in root.iter() if el.tag.endswith("}supportedOS")]
    check(oses == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], "supported OS: Windows 10 and 11 (got %s)" % oses)
    levels = [el.get("level") for el in root.iter() if el.tag.endswith("}requestedExecutionLevel")]
    check(levels == ["asInvoker"], "runs as the invoking user")


# --- the licences beside the program -----------------------------------------
dist = os.path.dirname(os.path.abspath(exe))
licences = os.path.join(dist, "licenses")
# Every DLL in the folder, by its name, and each library linked into the
# program: the licence folder that covers it.
covers = [("avcodec", "ffmpeg"), ("avutil", "ffmpeg"), ("SDL2", "sdl2"), ("libwinpthread", "mingw-w64")]
for dll in sorted(f for f in os.listdir(dist) if f.lower().endswith(".dll")):
    names = [d for prefix, d in covers if dll.startswith(prefix)]
    check(bool(names), "%s is a DLL whose licence the test knows" % dll)
    for d in names:
        check(os.path.isdir(os.path.join(licences, d)), "%s has its licence in licenses/%s" % (dll, d))
for d in ("ffmpeg", "nv-codec-headers", "sdl2", "openssl", "opus", "libspng", "curl", "zlib", "imgui", "fmt",
          "nlohmann-json", "mingw-w64"):
    path = os.path.join(licences, d)
    texts = sorted(os.listdir(path)) if os.path.isdir(path) else []
    check(bool(texts) and all(f.endswith(".txt") and os.path.getsize(os.path.join(path, f)) > 200 for f in texts),
          "licenses/%s holds its texts (%s)" % (d, ", ".join(texts) or "none"))
lgpl = os.path.join(licences, "ffmpeg", "COPYING.LGPLv2.1.txt")
check(os.path.isfile(lgpl) and "GNU LESSER GENERAL PUBLIC LICENSE" in open(lgpl, errors="replace").read(),
      "FFmpeg's LGPL text")

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("PASS")
