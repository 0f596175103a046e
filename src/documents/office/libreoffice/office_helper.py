# One Word or Excel call on headless LibreOffice. Runs inside the call's
# sandbox: reads one JSON request on standard input, starts soffice with a
# private profile, drives Writer or Calc over UNO through the same member
# names the tools describe (Documents, Workbooks, Range, Value2, ...), and
# writes one JSON answer line: {"ok": true, "value": ...} or
# {"ok": false, "error": "..."}.

import decimal
import json
import math
import os
import subprocess
import sys
import time

import uno
from com.sun.star.beans import PropertyValue

DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_EXCEPTION = 0x80020009
DISP_E_BADPARAMCOUNT = 0x8002000E
DISP_E_TYPEMISMATCH = 0x80020005
STANDARD_CODES = {
    DISP_E_MEMBERNOTFOUND: "DISP_E_MEMBERNOTFOUND",
    DISP_E_TYPEMISMATCH: "DISP_E_TYPEMISMATCH",
    DISP_E_EXCEPTION: "DISP_E_EXCEPTION",
    DISP_E_BADPARAMCOUNT: "DISP_E_BADPARAMCOUNT",
}
SYSTEM_TEXTS = {
    DISP_E_UNKNOWNNAME: "Unknown name.",
    DISP_E_MEMBERNOTFOUND: "Member not found.",
    DISP_E_EXCEPTION: "Exception occurred.",
    DISP_E_BADPARAMCOUNT: "Invalid number of parameters.",
    DISP_E_TYPEMISMATCH: "Type mismatch.",
}


class CallFailed(Exception):
    pass


def dispatch_error(member, kind, hresult, nargs, description=""):
    text = "office_dispatch_failed: member={} kind={} hresult=0x{:08X} code={} args={}".format(
        member, kind, hresult, STANDARD_CODES.get(hresult, "OFFICE_COM_ERROR"), nargs)
    if description:
        text += " source=LibreOffice description={}".format(description)
    message = SYSTEM_TEXTS.get(hresult)
    code = "0x{:08X}".format(hresult)
    text += "; " + ("{} ({})".format(message, code) if message else code)
    return CallFailed(text)


def props(**values):
    out = []
    for name, value in values.items():
        p = PropertyValue()
        p.Name = name
        p.Value = value
        out.append(p)
    return tuple(out)


def file_url(path):
    return uno.systemPathToFileUrl(os.path.abspath(path))


class Obj:
    """An automation object: a member table of name -> (kind -> function)."""

    def members(self):
        return {}


def call(obj, member, kind, *args):
    table = obj.members()
    entry = table.get(member)
    if entry is None:
        raise dispatch_error(member, "name_lookup", DISP_E_UNKNOWNNAME, 0)
    fn = entry.get(kind)
    if fn is None:
        raise dispatch_error(member, kind, DISP_E_MEMBERNOTFOUND, len(args))
    try:
        return fn(*args)
    except CallFailed:
        raise
    except TypeError as e:
        raise dispatch_error(member, kind, DISP_E_BADPARAMCOUNT, len(args), str(e))
    except Exception as e:
        message = (getattr(e, "Message", "") or str(e)).strip()
        # LibreOffice's messages may be only a source location.
        description = type(e).__name__ if not message or message.startswith("at ") else message
        raise dispatch_error(member, kind, DISP_E_EXCEPTION, len(args), description)


def get(obj, member, *args):
    return call(obj, member, "property_get", *args)


def put(obj, member, value):
    return call(obj, member, "property_put", value)


def method(obj, member, *args):
    return call(obj, member, "method_value", *args)


def require_object(value):
    if value is None:
        raise CallFailed("Office returned a null object.")
    if not isinstance(value, Obj):
        raise CallFailed("Office returned a non-object value.")
    return value


# ---- values -------------------------------------------------------------

def variant_to_text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        if value == int(value) and abs(value) < 1e17:
            return str(int(value))
        text = repr(value)
        if "e" in text or "E" in text:
            text = format(decimal.Decimal(text), "f")
        return text
    if isinstance(value, str):
        return value
    return ""


def variant_to_json(value):
    text = variant_to_text(value)
    if text == "":
        return ""
    body = text[1:] if text[:1] in "+-" else text
    if body.isdigit() and body.isascii():
        number = int(text)
        if -(2 ** 63) <= number < 2 ** 63:
            return number
    try:
        if any(c.isdigit() for c in text) or text.strip("+-").lower() in ("inf", "infinity", "nan"):
            if text.strip() == text:
                number = float(text)
                return number if math.isfinite(number) else None
    except ValueError:
        pass
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    return text


def json_to_value(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return value if -(2 ** 31) <= value < 2 ** 31 else float(value)
    if isinstance(value, float):
        return value
    if isinstance(value, str):
        return value
    return ""


def count_of(obj):
    text = variant_to_text(get(obj, "Count"))
    body = text[1:] if text.startswith("+") else text
    return int(body) if body.isdigit() and body.isascii() else None


# ---- Writer ---------------------------------------------------------------

class Collection(Obj):
    def __init__(self, count):
        self.count = count

    def members(self):
        return {"Count": {"property_get": lambda: self.count}}


class WordFind(Obj):
    def __init__(self, doc):
        self.doc = doc

    def execute(self, find_text, match_case, whole_word, wildcards, sounds_like, word_forms, forward, wrap,
                fmt, replace_with, replace):
        descriptor = self.doc.createReplaceDescriptor()
        descriptor.SearchString = find_text
        descriptor.ReplaceString = replace_with
        descriptor.SearchCaseSensitive = bool(match_case)
        descriptor.SearchWords = bool(whole_word)
        descriptor.SearchRegularExpression = False
        return self.doc.replaceAll(descriptor)

    def members(self):
        return {"Execute": {"method_value": self.execute}}


class WordContent(Obj):
    def __init__(self, doc):
        self.doc = doc

    def insert_after(self, text):
        body = self.doc.getText()
        parts = str(text).split("\n")
        for i, part in enumerate(parts):
            if i > 0:
                body.insertControlCharacter(body.getEnd(), 0, False)  # paragraph break
            if part:
                body.insertString(body.getEnd(), part, False)

    def members(self):
        return {
            "Text": {"property_get": lambda: self.doc.getText().getString()},
            "InsertAfter": {"method_void": self.insert_after, "method_value": self.insert_after},
            "Find": {"property_get": lambda: WordFind(self.doc)},
        }


class WordDocument(Obj):
    def __init__(self, doc):
        self.doc = doc

    def paragraphs(self):
        # The document's own statistic: walking the paragraphs costs one
        # cross-process call each.
        return Collection(self.doc.getPropertyValue("ParagraphCount"))

    def comments(self):
        count = 0
        walker = self.doc.getTextFields().createEnumeration()
        while walker.hasMoreElements():
            if walker.nextElement().supportsService("com.sun.star.text.TextField.Annotation"):
                count += 1
        return Collection(count)

    def save_as(self, file_name, file_format):
        if file_format != 16:
            raise ValueError("unsupported file format {}".format(file_format))
        self.doc.storeToURL(file_url(file_name), props(FilterName="MS Word 2007 XML"))

    def export(self, file_name, export_format):
        if export_format != 17:
            raise ValueError("unsupported export format {}".format(export_format))
        self.doc.storeToURL(file_url(file_name), props(FilterName="writer_pdf_Export"))

    def members(self):
        return {
            "Content": {"property_get": lambda: WordContent(self.doc)},
            "Paragraphs": {"property_get": self.paragraphs},
            "Tables": {"property_get": lambda: Collection(self.doc.getTextTables().getCount())},
            "Sections": {"property_get": lambda: Collection(1 + self.doc.getTextSections().getCount())},
            "Comments": {"property_get": self.comments},
            "SaveAs2": {"method_void": self.save_as},
            "ExportAsFixedFormat": {"method_void": self.export},
            "Close": {"method_void": lambda save_changes=False: self.doc.close(True)},
        }


def native_output_path(arguments, extension):
    base = arguments.get("_nativeOutput")
    root, _ = os.path.splitext(base)
    return root + "." + extension


def run_word_operations(document, tool_id, arguments, output):
    if tool_id.endswith(".create"):
        content = arguments.get("content")
        method(require_object(get(document, "Content")), "InsertAfter", content if isinstance(content, str) else "")
        target = native_output_path(arguments, "docx")
        call(document, "SaveAs2", "method_void", target, 16)
        output.append(target)
    if tool_id.endswith("apply_operations"):
        content = require_object(get(document, "Content"))
        operations = arguments.get("operations")
        for entry in operations if isinstance(operations, list) else []:
            kind = entry.get("type") if isinstance(entry, dict) else None
            if not isinstance(kind, str):
                raise CallFailed("Word operation requires a type.")
            if kind == "replace_text":
                expected = entry.get("expectedText")
                if not isinstance(expected, str):
                    raise CallFailed("replace_text requires expectedText.")
                text = entry.get("text")
                finder = require_object(get(content, "Find"))
                method(finder, "Execute", expected, False, False, False, False, False, True, 1, False,
                       text if isinstance(text, str) else "", 2)
            elif kind == "append_text":
                text = entry.get("text")
                method(content, "InsertAfter", text if isinstance(text, str) else "")
            else:
                raise CallFailed("unsupported_word_operation: {}".format(kind))
        target = native_output_path(arguments, "docx")
        call(document, "SaveAs2", "method_void", target, 16)
        output.append(target)
    text = variant_to_text(get(require_object(get(document, "Content")), "Text"))
    if tool_id.endswith("search"):
        query = arguments.get("query")
        query = query.lower() if isinstance(query, str) else ""
        limit = max_results(arguments)
        return {"results": search_offsets(text.lower(), query, limit)}
    if tool_id.endswith("render"):
        target = native_output_path(arguments, "pdf")
        call(document, "ExportAsFixedFormat", "method_void", target, 17)
        output.append(target)
    counts = {}
    for name in ("Paragraphs", "Tables", "Sections", "Comments"):
        counts[name] = count_of(require_object(get(document, name))) or 0
    return {
        "characterCount": len(text),
        "paragraphCount": counts["Paragraphs"],
        "tableCount": counts["Tables"],
        "sectionCount": counts["Sections"],
        "commentCount": counts["Comments"],
        "text": text[:100000],
    }


def max_results(arguments):
    value = arguments.get("maxResults")
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    return 50


def search_offsets(text, query, limit):
    results = []
    encoded = text.encode("utf-8")
    needle = query.encode("utf-8")
    position = 0
    while len(results) < limit and position <= len(encoded):
        found = encoded.find(needle, position)
        if found < 0:
            break
        results.append({"offset": found})
        if needle:
            position = found + len(needle)
        else:
            # next character boundary
            position = found + 1
            while position < len(encoded) and (encoded[position] & 0xC0) == 0x80:
                position += 1
    return results


# ---- Calc -----------------------------------------------------------------

def hundredths_of_mm_from_points(points):
    return int(round(float(points) * 2540.0 / 72.0))


def hundredths_of_mm_from_characters(characters):
    # A character of the default font is 7 pixels plus 5 of padding, at 96 dpi.
    return int(round((float(characters) * 7.0 + 5.0) * 2540.0 / 96.0))


class CalcRange(Obj):
    def __init__(self, book, cells):
        self.book = book
        self.cells = cells

    def each_cell(self):
        address = self.cells.getRangeAddress()
        for row in range(address.EndRow - address.StartRow + 1):
            for column in range(address.EndColumn - address.StartColumn + 1):
                yield self.cells.getCellByPosition(column, row)

    def value2(self):
        cell = self.cells.getCellByPosition(0, 0)
        return cell_value(cell)

    def set_value2(self, value):
        for cell in self.each_cell():
            if isinstance(value, bool):
                cell.setValue(1 if value else 0)
            elif isinstance(value, (int, float)):
                cell.setValue(value)
            elif isinstance(value, str) and value.startswith("="):
                set_excel_formula(self.book, cell, value)
            else:
                cell.setString(value if isinstance(value, str) else "")

    def set_formula(self, formula):
        for cell in self.each_cell():
            if formula == "":
                cell.setString("")
            else:
                set_excel_formula(self.book, cell, formula)

    def formula(self):
        cell = self.cells.getCellByPosition(0, 0)
        if cell.getType() != FORMULA_TYPE:
            return cell.getString()
        return "=" + excel_formula_parser(self.book).printFormula(cell.getTokens(), cell.getCellAddress())

    def number_format(self, fmt):
        formats = self.book.getNumberFormats()
        locale = uno.createUnoStruct("com.sun.star.lang.Locale")
        key = formats.queryKey(fmt, locale, False)
        if key == -1:
            key = formats.addNew(fmt, locale)
        self.cells.NumberFormat = key

    def set_row_height(self, height):
        self.cells.getRows().Height = hundredths_of_mm_from_points(height)

    def set_column_width(self, width):
        self.cells.getColumns().Width = hundredths_of_mm_from_characters(width)

    def members(self):
        return {
            "Rows": {"property_get": lambda: Collection(self.cells.getRows().getCount())},
            "Columns": {"property_get": lambda: Collection(self.cells.getColumns().getCount())},
            "Cells": {"property_get": lambda: CalcCells(self.book, self.cells)},
            "Value2": {"property_get": self.value2, "property_put": self.set_value2},
            "Formula": {"property_get": self.formula, "property_put": self.set_formula},
            "Clear": {"method_void": lambda: self.cells.clearContents(1023)},
            "RowHeight": {"property_put": self.set_row_height},
            "ColumnWidth": {"property_put": self.set_column_width},
            "NumberFormat": {"property_put": self.number_format},
        }


FORMULA_TYPE = uno.Enum("com.sun.star.table.CellContentType", "FORMULA")
PARSERS = {}


def excel_formula_parser(book):
    # Formulas are read and written in Excel's own syntax (comma separators,
    # A1 references), not in LibreOffice's.
    parser = PARSERS.get(id(book))
    if parser is None:
        from com.sun.star.sheet.FormulaLanguage import OOXML
        parser = book.createInstance("com.sun.star.sheet.FormulaParser")
        parser.FormulaConvention = 3  # AddressConvention.XL_OOX
        mapper = book.createInstance("com.sun.star.sheet.FormulaOpCodeMapper")
        parser.OpCodeMap = mapper.getAvailableMappings(OOXML, 0x7FFFFFFF)
        PARSERS[id(book)] = parser
    return parser


def set_excel_formula(book, cell, formula):
    cell.setTokens(excel_formula_parser(book).parseFormula(formula, cell.getCellAddress()))


def cell_value(cell):
    from com.sun.star.table.CellContentType import EMPTY, VALUE, TEXT, FORMULA
    kind = cell.getType()
    if kind == EMPTY:
        return None
    if kind == VALUE:
        return cell.getValue()
    if kind == TEXT:
        return cell.getString()
    if cell.getError() != 0:
        return None
    # A formula: its result, a number unless it produced text.
    result_type = cell.FormulaResultType2 if hasattr(cell, "FormulaResultType2") else None
    if result_type == 2:  # FormulaResult.STRING
        return cell.getString()
    return cell.getValue()


class CalcCells(Obj):
    def __init__(self, book, cells):
        self.book = book
        self.cells = cells

    def item(self, row, column):
        return CalcRange(self.book, self.cells.getCellRangeByPosition(column - 1, row - 1, column - 1, row - 1))

    def members(self):
        return {"Item": {"property_get": self.item}}


class CalcSheet(Obj):
    def __init__(self, book, sheet):
        self.book = book
        self.sheet = sheet

    def used_range(self):
        cursor = self.sheet.createCursor()
        cursor.gotoStartOfUsedArea(False)
        cursor.gotoEndOfUsedArea(True)
        address = cursor.getRangeAddress()
        return CalcRange(self.book, self.sheet.getCellRangeByPosition(
            address.StartColumn, address.StartRow, address.EndColumn, address.EndRow))

    def members(self):
        return {
            "Name": {"property_get": lambda: self.sheet.getName()},
            "UsedRange": {"property_get": self.used_range},
            "Range": {"property_get": lambda text: CalcRange(self.book, self.sheet.getCellRangeByName(text))},
        }


class CalcSheets(Obj):
    def __init__(self, book):
        self.book = book

    def item(self, key):
        sheets = self.book.getSheets()
        if isinstance(key, int) and not isinstance(key, bool):
            return CalcSheet(self.book, sheets.getByIndex(key - 1))
        return CalcSheet(self.book, sheets.getByName(key))

    def members(self):
        return {
            "Count": {"property_get": lambda: self.book.getSheets().getCount()},
            "Item": {"property_get": self.item},
        }


class CalcWorkbook(Obj):
    def __init__(self, book):
        self.book = book

    def save_as(self, file_name, file_format):
        if file_format != 51:
            raise ValueError("unsupported file format {}".format(file_format))
        self.book.storeToURL(file_url(file_name), props(FilterName="Calc MS Excel 2007 XML"))

    def export(self, kind, file_name):
        if kind != 0:
            raise ValueError("unsupported export type {}".format(kind))
        self.book.storeToURL(file_url(file_name), props(FilterName="calc_pdf_Export"))

    def members(self):
        return {
            "Worksheets": {"property_get": lambda: CalcSheets(self.book)},
            "SaveAs": {"method_void": self.save_as},
            "ExportAsFixedFormat": {"method_void": self.export},
            "Close": {"method_void": lambda save_changes=False: self.book.close(True)},
        }


class CalcApplication(Obj):
    def __init__(self, book):
        self.book = book

    def members(self):
        return {"CalculateFullRebuild": {"method_void": lambda: self.book.calculateAll()}}


MAX_READ_CELLS = 50000
MAX_VISITED_CELLS = 1000000
MAX_FORMULAS = 50000


def run_excel_operations(workbook, tool_id, arguments, output, application):
    sheets = require_object(get(workbook, "Worksheets"))
    sheet_count = count_of(sheets) or 0
    if tool_id.endswith(".create") or tool_id.endswith("apply_operations"):
        operations = arguments.get("operations")
        for entry in operations if isinstance(operations, list) else []:
            apply_excel_entry(sheets, entry if isinstance(entry, dict) else {})
        target = native_output_path(arguments, "xlsx")
        call(workbook, "SaveAs", "method_void", target, 51)
        output.append(target)
    if tool_id.endswith("read_range"):
        return read_range(sheets, arguments)
    if tool_id.endswith("search") or tool_id.endswith("trace") or tool_id.endswith("inspect"):
        return scan_sheets(sheets, sheet_count, tool_id, arguments)
    if tool_id.endswith("render"):
        target = native_output_path(arguments, "pdf")
        call(workbook, "ExportAsFixedFormat", "method_void", 0, target)
        output.append(target)
    if tool_id.endswith("validate"):
        call(application, "CalculateFullRebuild", "method_void")
    return {"sheetCount": sheet_count}


def apply_excel_entry(sheets, entry):
    name = entry.get("sheet")
    sheet = require_object(get(sheets, "Item", name if isinstance(name, str) else 1))
    if "range" in entry:
        text = entry["range"]
    else:
        text = entry.get("cell")
    if not isinstance(text, str):
        raise CallFailed("Excel operation requires cell or range.")
    cells = require_object(get(sheet, "Range", text))
    kind = entry.get("type")
    if not isinstance(kind, str):
        raise CallFailed("Excel operation requires a type.")
    if kind == "clear":
        call(cells, "Clear", "method_void")
    elif kind == "set_value":
        put(cells, "Value2", json_to_value(entry.get("value")))
    elif kind == "set_formula":
        formula = entry.get("formula")
        put(cells, "Formula", formula if isinstance(formula, str) else "")
    elif kind == "set_row_height":
        put(cells, "RowHeight", json_to_value(entry.get("height")))
    elif kind == "set_column_width":
        put(cells, "ColumnWidth", json_to_value(entry.get("width")))
    elif kind == "set_number_format":
        fmt = entry.get("format")
        put(cells, "NumberFormat", fmt if isinstance(fmt, str) else "General")
    else:
        raise CallFailed("unsupported_excel_operation: {}".format(kind))


def read_range(sheets, arguments):
    name = arguments.get("sheet")
    name = name if isinstance(name, str) else "Sheet1"
    text = arguments.get("range")
    sheet = require_object(get(sheets, "Item", name))
    cells = require_object(get(sheet, "Range", text if isinstance(text, str) else "A1"))
    rows = count_of(require_object(get(cells, "Rows")))
    columns = count_of(require_object(get(cells, "Columns")))
    rows = 1 if rows is None else rows
    columns = 1 if columns is None else columns
    if rows * columns > MAX_READ_CELLS:
        raise CallFailed("cell_limit_exceeded: range exceeds 50,000 cells")
    grid = require_object(get(cells, "Cells"))
    out = []
    for row in range(1, rows + 1):
        values = []
        for column in range(1, columns + 1):
            cell = require_object(get(grid, "Item", row, column))
            values.append(variant_to_json(get(cell, "Value2")))
        out.append(values)
    return {"sheet": name, "range": arguments.get("range"), "rows": out}


def scan_sheets(sheets, sheet_count, tool_id, arguments):
    query = arguments.get("query")
    query = query.lower() if isinstance(query, str) else ""
    limit = max_results(arguments)
    searching = tool_id.endswith("search")
    tracing = tool_id.endswith("trace")
    listed, results, formulas = [], [], []
    visited = 0
    for number in range(1, sheet_count + 1):
        sheet = require_object(get(sheets, "Item", number))
        name = variant_to_text(get(sheet, "Name"))
        used = require_object(get(sheet, "UsedRange"))
        rows = count_of(require_object(get(used, "Rows"))) or 0
        columns = count_of(require_object(get(used, "Columns"))) or 0
        listed.append({"name": name, "rows": rows, "columns": columns})
        if not (searching or tracing):
            continue
        grid = require_object(get(used, "Cells"))
        for row in range(1, rows + 1):
            for column in range(1, columns + 1):
                visited += 1
                if visited > MAX_VISITED_CELLS:
                    break
                cell = require_object(get(grid, "Item", row, column))
                raw = variant_to_text(get(cell, "Value2"))
                if searching and query in raw.lower() and len(results) < limit:
                    results.append({"sheet": name, "row": row, "column": column, "raw": raw})
                if tracing:
                    formula = variant_to_text(get(cell, "Formula"))
                    if formula.startswith("=") and len(formulas) < MAX_FORMULAS:
                        formulas.append({"sheet": name, "row": row, "column": column, "formula": formula})
    if searching:
        return {"results": results, "visitedCells": visited}
    if tracing:
        return {"formulas": formulas, "visitedCells": visited, "externalLinkRefresh": False}
    return {"sheetCount": sheet_count, "sheets": listed}


# ---- the session ------------------------------------------------------------

class Office:
    """soffice with a private profile, reached over a named pipe."""

    def __init__(self, program, scratch):
        self.pipe = "morvane_office_{}".format(os.getpid())
        profile = os.path.join(scratch, "profile")
        self.process = subprocess.Popen(
            [program, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
             "-env:UserInstallation=" + file_url(profile),
             "--accept=pipe,name={};urp;".format(self.pipe)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        while True:
            try:
                self.context = resolver.resolve("uno:pipe,name={};urp;StarOffice.ComponentContext".format(self.pipe))
                break
            except Exception:
                if self.process.poll() is not None:
                    raise CallFailed("LibreOffice ended before it answered (status {}).".format(self.process.returncode))
                time.sleep(0.05)
        self.desktop = self.context.ServiceManager.createInstanceWithContext(
            "com.sun.star.frame.Desktop", self.context)

    def load(self, url, read_only):
        # Hidden, macros never run, links never updated.
        document = self.desktop.loadComponentFromURL(
            url, "_blank", 0,
            props(Hidden=True, ReadOnly=read_only, MacroExecutionMode=0, UpdateDocMode=0))
        try:
            settings = document.createInstance("com.sun.star.document.Settings")
            settings.setPropertyValue("LinkUpdateMode", 0)  # never
        except Exception:
            pass
        return document

    def quit(self):
        try:
            self.desktop.terminate()
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()


class Collection2(Obj):
    def __init__(self, office, application):
        self.office = office
        self.application = application

    def add(self):
        factory = "private:factory/swriter" if self.application == "word" else "private:factory/scalc"
        return self.wrap(self.office.load(factory, False))

    def open(self, path, _update_or_confirm, read_only):
        if not os.path.isfile(path):
            raise IOError("file not found: {}".format(path))
        # The source is never written (every output is a new file) and its
        # folder is read-only in the sandbox, where a read-write load of some
        # formats fails; LibreOffice still lets a read-only document be edited
        # and stored elsewhere.
        document = self.office.load(file_url(path), True)
        if document is None:
            raise IOError("the file could not be opened: {}".format(path))
        return self.wrap(document)

    def wrap(self, document):
        return WordDocument(document) if self.application == "word" else CalcWorkbook(document)

    def members(self):
        return {"Add": {"method_value": self.add}, "Open": {"method_value": self.open}}


MAX_LISTED_LINKS = 100


def unresolved_links(document):
    """What the document links from outside itself. The sandbox holds only
    the source file, so none of it was loaded."""
    found = []

    def add(kind, target):
        if len(found) < MAX_LISTED_LINKS:
            found.append({"kind": kind, "target": target if isinstance(target, str) else ""})

    native = getattr(document, "doc", None)
    if native is None:
        native = getattr(document, "book", None)
    try:
        if hasattr(native, "getGraphicObjects"):
            graphics = native.getGraphicObjects()
            for name in graphics.getElementNames():
                graphic = graphics.getByName(name).getPropertyValue("Graphic")
                if graphic is not None and graphic.getPropertyValue("Linked"):
                    add("graphic", graphic.getPropertyValue("OriginURL"))
        if hasattr(native, "getTextSections"):
            sections = native.getTextSections()
            for name in sections.getElementNames():
                link = sections.getByName(name).getPropertyValue("FileLink")
                if link is not None and link.FileURL:
                    add("section", link.FileURL)
        if hasattr(native, "getSheets"):
            for prop, kind in (("ExternalDocLinks", "external_workbook"), ("SheetLinks", "sheet"),
                               ("AreaLinks", "area"), ("DDELinks", "dde")):
                links = native.getPropertyValue(prop)
                if prop == "AreaLinks":
                    for i in range(links.getCount()):
                        add(kind, links.getByIndex(i).getPropertyValue("Url"))
                else:
                    for name in links.getElementNames():
                        add(kind, name)
    except Exception:
        pass
    return found


def run_office_session(request, started):
    application = request["application"]
    tool_id = request["toolId"]
    arguments = request["arguments"]
    office = Office(request["program"], request["scratch"])
    started.append(office)
    document = None
    try:
        collection = Collection2(office, application)
        if tool_id.endswith(".create"):
            document = require_object(method(collection, "Add"))
        else:
            path = arguments.get("path") if isinstance(arguments, dict) else None
            if not isinstance(path, str):
                raise CallFailed("Word source path is required." if application == "word"
                                 else "Excel source path is required.")
            read_only = not tool_id.endswith("apply_operations")
            document = require_object(method(collection, "Open", path, False if application == "word" else 0,
                                             read_only))
        output = []
        if application == "word":
            value = run_word_operations(document, tool_id, arguments, output)
        else:
            value = run_excel_operations(document, tool_id, arguments, output, CalcApplication(document.book))
        unresolved = unresolved_links(document)
        if unresolved:
            value["unresolvedLinks"] = unresolved
        qa_pdf = None
        if output and (tool_id.endswith(".create") or tool_id.endswith("apply_operations")):
            qa_pdf = os.path.splitext(output[-1])[0] + ".qa.pdf"
            if application == "word":
                call(document, "ExportAsFixedFormat", "method_void", qa_pdf, 17)
            else:
                call(document, "ExportAsFixedFormat", "method_void", 0, qa_pdf)
        if output:
            value["outputPath"] = output[-1]
        if qa_pdf:
            value["qaPdfPath"] = qa_pdf
        return value
    finally:
        if document is not None:
            try:
                call(document, "Close", "method_void", False)
            except Exception:
                pass


def main():
    request = json.loads(sys.stdin.readline())
    started = []
    try:
        answer = {"ok": True, "value": run_office_session(request, started)}
    except CallFailed as e:
        answer = {"ok": False, "error": str(e)}
    except Exception as e:
        answer = {"ok": False, "error": "office_failed: {}".format(getattr(e, "Message", "") or e)}
    # The answer goes first: every file is written by now, and the caller
    # ends the whole sandbox once it has the answer.
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    for office in started:
        office.quit()


if __name__ == "__main__":
    main()
