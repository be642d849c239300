"""Writes a copy of a workbook with one fault in it, for the tests of the
workbook check.

    tamper_workbook.py MODE IN OUT

MODE is one of the keys of FAULTS below; "copy" rewrites the workbook with
Python's own zip writer and changes nothing.
"""

import re
import sys
import zipfile

SHEET = "xl/worksheets/sheet1.xml"


def rewrite(source, target, change):
    """Copies every part through change(name, data) into a new zip file."""
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(info.filename, change(info.filename, old.read(info.filename)))


def in_part(part, edit):
    def change(name, data):
        if name != part:
            return data
        edited = edit(data)
        if edited == data:
            sys.stderr.write("the fault did not apply to " + part + "\n")
            sys.exit(5)
        return edited
    return change


def cut_file(source, target):
    data = open(source, "rb").read()
    open(target, "wb").write(data[: len(data) // 2])


def flip_byte(source, target):
    """Flips one byte in the middle of the worksheet's compressed data."""
    with zipfile.ZipFile(source) as archive:
        info = archive.getinfo(SHEET)
    data = bytearray(open(source, "rb").read())
    header = info.header_offset
    name_length = int.from_bytes(data[header + 26:header + 28], "little")
    extra_length = int.from_bytes(data[header + 28:header + 30], "little")
    start = header + 30 + name_length + extra_length
    data[start + info.compress_size // 2] ^= 0x5A
    open(target, "wb").write(bytes(data))


def patch_both_headers(source, target, offset_in_local, offset_in_directory, change):
    """Changes one field of the worksheet's entry in its local header and in
    the zip directory alike, so that the two still agree and only the content
    tells the fault."""
    data = bytearray(open(source, "rb").read())
    with zipfile.ZipFile(source) as archive:
        info = archive.getinfo(SHEET)
    entry = data.rfind(SHEET.encode()) - 46  # the directory entry comes last
    assert data[entry:entry + 4] == b"PK\x01\x02"
    for at in (info.header_offset + offset_in_local, entry + offset_in_directory):
        value = int.from_bytes(data[at:at + 4], "little")
        data[at:at + 4] = change(value).to_bytes(4, "little")
    open(target, "wb").write(bytes(data))


def wrong_crc(source, target):
    """Records a CRC-32 for the worksheet that its content does not have."""
    patch_both_headers(source, target, 14, 16, lambda crc: crc ^ 0x01)


def wrong_size(source, target):
    """Records the worksheet one byte longer than it inflates to."""
    patch_both_headers(source, target, 22, 24, lambda size: size + 1)


FAULTS = {
    "copy": lambda s, t: rewrite(s, t, lambda name, data: data),
    "cut-file": cut_file,
    "flip-byte": flip_byte,
    "wrong-crc": wrong_crc,
    "wrong-size": wrong_size,
    "sheet-ends-early": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: d[: d.index(b"</sheetData>")])),
    "unclosed-row": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: d.replace(b"</row>", b"", 1))),
    "drop-row": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: re.sub(rb'<row r="3".*?</row>', b"", d, count=1))),
    "drop-cell": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: re.sub(rb'<c r="C2".*?</c>', b"", d, count=1))),
    "change-value": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: re.sub(rb'(<c r="B3"[^>]*><v>)[^<]*', rb"\g<1>99.5", d))),
    "change-header": lambda s, t: rewrite(
        s, t, in_part(SHEET, lambda d: d.replace(b"Channel2_Raw", b"Channel2_Rav", 1))),
    "rename-sheet": lambda s, t: rewrite(
        s, t, in_part("xl/workbook.xml", lambda d: d.replace(b'name="Data"', b'name="Daten"'))),
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in FAULTS:
        sys.stderr.write(__doc__)
        sys.exit(2)
    FAULTS[sys.argv[1]](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
