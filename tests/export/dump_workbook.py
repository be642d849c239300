"""Reads an .xlsx workbook back the way a user's tools would and prints it as
lines of tab-separated fields for the C++ tests to compare.

    dump_workbook.py full FILE     every sheet, every row (openpyxl)
    dump_workbook.py summary FILE  per sheet: the first two rows (openpyxl),
                                   then from the sheet's XML the row count,
                                   the last row's number, the sum of column A
                                   and the last row; cheap for a million rows
    dump_workbook.py formats FILE  per sheet: the number format of each cell
                                   of the second row (openpyxl)

Lines: "sheet NAME", "row CELL...", and in summary mode "rows N",
"last_row_number N", "sum_a X", "last CELL...", in formats mode "formats
FORMAT...". A CELL is "n:" and the number's repr, "s:" and the text, or empty
for an empty cell.
"""

import re
import sys
import zipfile
import xml.etree.ElementTree as ElementTree

try:
    import openpyxl
except ImportError:
    sys.stderr.write("openpyxl is not installed for " + sys.executable + "\n")
    sys.exit(3)


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "b:" + str(value)
    if isinstance(value, (int, float)):
        return "n:" + repr(float(value))
    return "s:" + str(value).replace("\t", "\\t").replace("\n", "\\n")


def print_row(tag, values):
    print("\t".join([tag] + [cell_text(v) for v in values]))


def dump_full(path):
    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    for sheet in book.worksheets:
        print("sheet\t" + sheet.title)
        for values in sheet.iter_rows(values_only=True):
            print_row("row", values)
    book.close()


NS_MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
NS_REL = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
NS_PKG_REL = "{http://schemas.openxmlformats.org/package/2006/relationships}"

ROW_OPEN = re.compile(rb'<row r="(\d+)"')
CELL_A = re.compile(rb'<c r="A\d+"(?: [^>]*)?><v>([^<]*)</v>')
CELL = re.compile(rb'<c r="([A-Z]+)\d+"([^>]*?)(?:/>|>(.*?)</c>)')
VALUE = re.compile(rb"<v>([^<]*)</v>")
INLINE = re.compile(rb"<t[^>]*>([^<]*)</t>")


def sheet_parts(archive):
    """Sheet names in workbook order with the zip member holding each."""
    rels = ElementTree.fromstring(archive.read("xl/_rels/workbook.xml.rels"))
    targets = {r.get("Id"): r.get("Target") for r in rels.iter(NS_PKG_REL + "Relationship")}
    book = ElementTree.fromstring(archive.read("xl/workbook.xml"))
    parts = []
    for sheet in book.iter(NS_MAIN + "sheet"):
        target = targets[sheet.get(NS_REL + "id")].lstrip("/")
        parts.append((sheet.get("name"), target if target.startswith("xl/") else "xl/" + target))
    return parts


def column_index(letters):
    index = 0
    for ch in letters.decode():
        index = index * 26 + (ord(ch) - ord("A") + 1)
    return index - 1


def parse_row(xml):
    values = []
    for letters, attributes, body in CELL.findall(xml):
        index = column_index(letters)
        while len(values) < index:
            values.append(None)
        body = body or b""
        if b'inlineStr' in attributes:
            values.append(b"".join(INLINE.findall(body)).decode())
        else:
            found = VALUE.search(body)
            values.append(float(found.group(1)) if found else None)
    return values


def scan_sheet(archive, member):
    """Row count, last row number, sum of column A and the last row's XML,
    streaming through the sheet so that memory stays small."""
    rows = 0
    last_number = 0
    sum_a = 0.0
    tail = b""
    last_row_xml = b""
    with archive.open(member) as stream:
        while True:
            chunk = stream.read(1 << 20)
            data = tail + chunk
            if chunk:
                # Keep any unfinished row for the next round.
                cut = data.rfind(b"</row>")
                cut = 0 if cut < 0 else cut + len(b"</row>")
                complete, tail = data[:cut], data[cut:]
            else:
                complete, tail = data, b""
            if complete:
                numbers = ROW_OPEN.findall(complete)
                if numbers:
                    rows += len(numbers)
                    last_number = int(numbers[-1])
                    start = complete.rfind(b"<row ")
                    last_row_xml = complete[start:]
                sum_a += sum(float(v) for v in CELL_A.findall(complete))
            if not chunk:
                break
    return rows, last_number, sum_a, parse_row(last_row_xml)


def dump_summary(path):
    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    with zipfile.ZipFile(path) as archive:
        parts = sheet_parts(archive)
        if [name for name, _ in parts] != book.sheetnames:
            sys.stderr.write("sheet list differs between openpyxl and workbook.xml\n")
            sys.exit(4)
        for sheet, (name, member) in zip(book.worksheets, parts):
            print("sheet\t" + name)
            for values in sheet.iter_rows(max_row=2, values_only=True):
                print_row("row", values)
            rows, last_number, sum_a, last = scan_sheet(archive, member)
            print("rows\t%d" % rows)
            print("last_row_number\t%d" % last_number)
            print("sum_a\t" + repr(sum_a))
            print_row("last", last)
    book.close()


def dump_formats(path):
    book = openpyxl.load_workbook(path, read_only=True)
    for sheet in book.worksheets:
        print("sheet\t" + sheet.title)
        for cells in sheet.iter_rows(min_row=2, max_row=2):
            print("\t".join(["formats"] + [cell.number_format or "" for cell in cells]))
    book.close()


def main():
    modes = {"full": dump_full, "summary": dump_summary, "formats": dump_formats}
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
        sys.stderr.write(__doc__)
        sys.exit(2)
    modes[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
