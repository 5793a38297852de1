#!/usr/bin/env python3
"""Writes small PE32 images that use loader tricks Windows accepts but analysis tools often
refuse. Each runs on Windows: it calls a counting loop and returns 0.

  sections65535.exe  65,535 sections (the 16-bit field's maximum), 2.6 MB of section table
  huge_image.exe     a 1.5 GiB image (SizeOfImage and a section's virtual size) from a 1 KB file
  table_past_end.exe a section table that lies past the end of the file: the loader reads
                     zeros there; low section alignment maps the file as one RWX view
  odd_rich.exe       a Rich header with odd contents in the DOS stub: an XOR key that does not
                     decode "DanS", an odd number of words, a second "Rich" marker

usage: make_tricks.py OUTDIR [NAME...]
"""
import os
import struct
import sys

IMAGE_BASE = 0x400000
# entry: push ebp; mov ebp, esp; call f; pop ebp; ret
# f:     mov ecx, 10; l: dec ecx; jnz l; xor eax, eax; ret
CODE = bytes([0x55, 0x89, 0xE5, 0xE8, 0x02, 0x00, 0x00, 0x00, 0x5D, 0xC3,
              0xB9, 0x0A, 0x00, 0x00, 0x00, 0x49, 0x75, 0xFD, 0x31, 0xC0, 0xC3])

SCN_CODE = 0x00000020
SCN_UDATA = 0x00000080
SCN_EXEC = 0x20000000
SCN_READ = 0x40000000
SCN_WRITE = 0x80000000


def align(v, a):
    return (v + a - 1) // a * a


def dos_header(e_lfanew, stub=b""):
    h = bytearray(0x40)
    h[0:2] = b"MZ"
    struct.pack_into("<I", h, 0x3C, e_lfanew)
    h += stub
    h += bytes(max(0, e_lfanew - len(h)))
    return h


def nt_headers(nsections, size_of_optional_header, entry, size_of_image, size_of_headers,
               section_alignment=0x1000, file_alignment=0x200):
    fh = struct.pack("<HHIIIHH", 0x14C, nsections, 0, 0, 0, size_of_optional_header, 0x0102)
    oh = bytearray(0xE0)
    struct.pack_into("<HBBIIIIIII", oh, 0, 0x10B, 14, 0, 0x200, 0, 0, entry, 0x1000, 0, IMAGE_BASE)
    struct.pack_into("<II", oh, 32, section_alignment, file_alignment)
    struct.pack_into("<HHHHHH", oh, 40, 6, 0, 0, 0, 6, 0)
    struct.pack_into("<III", oh, 56, size_of_image, size_of_headers, 0)
    struct.pack_into("<HH", oh, 68, 3, 0)  # console, no DLL characteristics
    struct.pack_into("<IIII", oh, 72, 0x100000, 0x1000, 0x100000, 0x1000)
    struct.pack_into("<II", oh, 88, 0, 16)
    return b"PE\0\0" + fh + bytes(oh)


def section(name, vsize, va, raw_size, raw_ptr, chars):
    return struct.pack("<8sIIIIIIHHI", name, vsize, va, raw_size, raw_ptr, 0, 0, 0, 0, chars)


def simple_image(stub=b"", text_vsize=0x1000, extra_sections=(), size_of_image=None):
    """Headers, a .text section at 0x1000 holding CODE, then extra (va, vsize, chars) sections
    without file data."""
    e_lfanew = align(0x40 + len(stub), 8)
    nsec = 1 + len(extra_sections)
    table = e_lfanew + 4 + 20 + 0xE0
    size_of_headers = align(table + 40 * nsec, 0x200)
    text_va = align(size_of_headers, 0x1000)
    text_raw = size_of_headers
    end = text_va + align(text_vsize, 0x1000)
    secs = [section(b".text", text_vsize, text_va, 0x200, text_raw, SCN_CODE | SCN_EXEC | SCN_READ)]
    for name, va_off, vsize, chars in extra_sections:
        va = end + va_off
        secs.append(section(name, vsize, va, 0, 0, chars))
        end = va + align(vsize, 0x1000)
    image = size_of_image or end
    out = dos_header(e_lfanew, stub)
    out += nt_headers(nsec, 0xE0, text_va, image, size_of_headers)
    for s in secs:
        out += s
    out += bytes(size_of_headers - len(out))
    out += CODE + bytes(0x200 - len(CODE))
    return bytes(out)


def sections65535():
    n = 65535
    e_lfanew = 0x40
    table = e_lfanew + 4 + 20 + 0xE0
    size_of_headers = align(table + 40 * n, 0x200)
    text_va = align(size_of_headers, 0x1000)
    secs = bytearray(section(b".text", 0x1000, text_va, 0x200, size_of_headers, SCN_CODE | SCN_EXEC | SCN_READ))
    va = text_va + 0x1000
    for i in range(1, n):
        secs += section(b".d%05d" % i, 0x10, va, 0, 0, SCN_UDATA | SCN_READ | SCN_WRITE)
        va += 0x1000
    out = dos_header(e_lfanew)
    out += nt_headers(n, 0xE0, text_va, va, size_of_headers)
    out += secs
    out += bytes(size_of_headers - len(out))
    out += CODE + bytes(0x200 - len(CODE))
    return bytes(out)


def huge_image():
    # .text claims 1 GiB of virtual size and a .bss after it another 512 MiB: 1.5 GiB of
    # image, of which the file backs 512 bytes.
    return simple_image(text_vsize=0x40000000,
                        extra_sections=[(b".bss", 0, 0x20000000, SCN_UDATA | SCN_READ | SCN_WRITE)])


def table_past_end():
    # SectionAlignment = FileAlignment = 0x200: the image is the file, mapped flat and
    # executable. SizeOfOptionalHeader claims 0xF000 bytes, which puts the section table at
    # 0xF058, far past the end of the 512-byte file: its one header reads as zeros (a
    # section that maps nothing). The code follows the optional header's real fields.
    e_lfanew = 0x40
    code_at = 0x140
    out = bytearray(dos_header(e_lfanew))
    out += nt_headers(1, 0xF000, code_at, 0x200, 0x200, section_alignment=0x200, file_alignment=0x200)
    out += bytes(code_at - len(out))
    out += CODE
    out += bytes(0x200 - len(out))
    return bytes(out)


def odd_rich():
    key = 0x12345679
    words = [0x536E6144 ^ 0xDEADBEEF, key, key, key]  # "DanS" under the wrong key
    words += [(0x00FF0101 ^ key), (7 ^ key), (0x0102ABCD ^ key)]  # an odd, unpaired entry
    stub = b"".join(struct.pack("<I", w) for w in words)
    stub += b"Rich" + struct.pack("<I", key)
    stub += b"Rich" + struct.pack("<I", 0)  # a second marker, key zero
    stub += b"\x00\x00Rich"  # a third, unaligned, with no key after it
    return simple_image(stub=stub)


FIXTURES = {
    "sections65535.exe": sections65535,
    "huge_image.exe": huge_image,
    "table_past_end.exe": table_past_end,
    "odd_rich.exe": odd_rich,
}


def main():
    outdir = sys.argv[1]
    names = sys.argv[2:] or list(FIXTURES)
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(FIXTURES[name]())


if __name__ == "__main__":
    main()
