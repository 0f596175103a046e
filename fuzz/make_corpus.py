#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/ from the recorded
provider replies (tests/support/fake_provider/recordings) and a few inputs of
the tests, and a dictionary per target (fuzz/dict/<target>.dict) of JSON's
tokens and the short string literals of the parser's sources. Run again after
the recordings or the parsers change; the files are kept in git.
"""

import base64
import bz2
import gzip
import io
import json
import lzma
import pathlib
import re
import shutil
import struct
import subprocess
import tarfile
import tempfile
import zipfile
import zlib

here = pathlib.Path(__file__).resolve().parent
recordings = here.parent / "tests/support/fake_provider/recordings"
corpus = here / "corpus"
dictionaries = here / "dict"
src = here.parent / "src"
# Small seeds keep the fuzzer fast; the largest recordings add nothing a
# smaller one of their kind does not hold.
max_seed_bytes = 8 * 1024


def stream_body(chunks_file, with_event_lines):
    body = []
    for line in chunks_file.read_text().splitlines():
        if not line.strip():
            continue
        if with_event_lines:
            body.append("event: " + json.loads(line).get("type", "message"))
        body.append("data: " + line)
        body.append("")
    return "\n".join(body) + "\n"


def write(target, name, text):
    data = text.encode() if isinstance(text, str) else text
    if len(data) > max_seed_bytes:
        return
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def provider_seeds():
    for protocol, stream_target, reply_target, events in (
        ("anthropic-messages", "anthropic_stream", "anthropic_reply", True),
        ("openai-responses", "openai_stream", "openai_reply", False),
        ("gemini", "gemini_stream", "gemini_reply", False),
    ):
        for chunks in sorted((recordings / protocol).glob("*.chunks.txt")):
            body = stream_body(chunks, events)
            name = chunks.name.removesuffix(".chunks.txt")
            write(stream_target, name + ".sse", body)
            write("sse_reader", name + ".sse", body.replace("\n", "\r\n") if events else body)
        for reply in sorted((recordings / protocol).glob("*.json")):
            write(reply_target, reply.name, reply.read_text())
            write("json_record", reply.name, reply.read_text())
    # OpenAI Responses also names each event on an "event:" line.
    for chunks in sorted((recordings / "openai-responses").glob("azure-text*.chunks.txt")):
        write("openai_stream", chunks.name.removesuffix(".chunks.txt") + ".events.sse", stream_body(chunks, True))
    # A call whose arguments arrive in pieces, by path.
    pieces = [
        {"functionCall": {"name": "edit", "willContinue": True, "partialArgs": [
            {"jsonPath": "$.text", "stringValue": "hel", "willContinue": True},
            {"jsonPath": "$.lines[0]", "numberValue": 7}]}},
        {"functionCall": {"partialArgs": [
            {"jsonPath": "$.text", "stringValue": "lo"}, {"jsonPath": "$.opts['dry run']", "boolValue": True},
            {"jsonPath": "$.m[0].k", "nullValue": "NULL_VALUE"}], "willContinue": True}},
        {"functionCall": {}, "thoughtSignature": "c2ln"},
    ]
    write("gemini_stream", "call-in-pieces.sse", "".join(
        "data: " + json.dumps({"candidates": [{"content": {"role": "model", "parts": [part]}}]}) + "\n\n"
        for part in pieces))
    write("sse_reader", "comments-and-multiline.sse",
          ": keep-alive\n\nevent: a\ndata: one\ndata:  two\nid: 7\nretry: 10\n\ndata:[DONE]\n\ndata: last")


def json_seeds():
    write("json_record", "outer.json",
          '{"id":"o1","cursor":{"createdAt":"2024-01-01T00:00:00Z","id":"c"},'
          '"items":[{"createdAt":"t","id":"i"}],"counts":{"a":1,"b":4294967295},"payload":{"x":[1,2.5,null,true]}}')
    write("json_record", "numbers.json",
          '{"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":-1.5e-300,"flag":true}')
    write("json_record", "mixed.json", '{"name":"n","note":null,"tags":["a","\\u00e9\\ud83d\\ude00"],"count":3,"tier":"read"}')
    write("json_record", "secret.json", '{"name":"k","secretValue":null}')
    write("json_record", "edit-batch.json",
          '{"commands":[{"kind":"moveNode","nodeId":"n","x":1.0,"y":-2},{"kind":"removeNode","nodeId":"m"},'
          '{"kind":"setTitle","title":"t\\n\\"q\\""}]}')
    write("json_record", "positional.json", '[["a","b"],[1,2,3],{"a":{"a":{"a":[]}}}]')
    write("json_record", "scalars.json", ' \t\r\n-0.0e+1 ')


def request_seeds():
    write("headless_request", "requests.jsonl",
          '{"id":1,"cmd":"get_settings","args":{}}\n'
          '{"id": 18446744073709551616, "cmd":"list_conversations","args":null}\r\n'
          '{"cmd":"send_message","id":-0,"args":{"conversationId":"c1","text":"hi \\u00e9"}}\n'
          '{"id":1.50,"cmd":"x","args":{"a":[1,{"b":[]}]}}\n'
          '{"id":2,"id":3,"cmd":"twice"}\n'
          '{"id":"text","cmd":"x"}\n'
          '[1,2]\n'
          '{"id":4,"cmd":"unterminated"')


def patch_seeds():
    write("workspace_patch", "operations.patch",
          "*** Begin Patch\r\n*** Add File:  new.txt \r\n+x\r\n+\r+y\n*** Add File: empty.txt\n"
          "*** Delete File: old.txt\n*** Update File: src/a.cpp\n*** Move to: src/b.cpp\n"
          "@@ int main()\n-  return 1;\n+  return 0;\n ctx\n*** End of File\n*** End Patch")
    write("workspace_patch", "hunks.patch",
          "*** Begin Patch\n*** Update File: /threads/current/notes.md\n@@\n a\n-b\n+c\n@@ second\n d\n+e\n"
          "*** Update File: dir\\f.txt\n*** Move to: g.txt\n*** End Patch\n")


def path_seeds():
    for name, text in (
        ("thread-current", "conv-1\nproc-1\n/threads/current/docs/a.txt"),
        ("thread-named", "\n\n/threads/conv-2/x/./y"),
        ("process", "c\np\n/processes/current/out/report.csv"),
        ("skill", "\n\n/skills/skill-1/SKILL.md"),
        ("relative", "c\n\n docs\\sub / file .txt "),
        ("dots", "c\np\n/threads/c/../etc/passwd"),
        ("local", "c\np\n/home/user/file"),
    ):
        write("logical_path", name, text)


def attachment_seeds():
    for name, text in (("reference", "morvane-file://conv-1/att-1"), ("spaced", "  morvane-file://c/a "),
                       ("workspace", "morvane-file://threads/c/a.txt"), ("three", "morvane-file://c/a/b"),
                       ("stored", "workspace/conv-1/att-1-photo.jpg"), ("dots", "workspace/../x")):
        write("attachment_reference", name, text)


def base64_seeds():
    for name, text in (("empty", ""), ("one", "QQ=="), ("two", "QUI="), ("three", "QUJD"),
                       ("binary", "AP8Q7+/+/w=="), ("loose", "QQ")):
        write("base64", name, text)


# Entries are the bytes to insert; JSON's escapes are meant as text here.
json_tokens = ["{", "}", "[", "]", ",", ":", '"', "true", "false", "null", "-0", "1e-7", "1.0",
               "18446744073709551616", "\\u0000", "\\ud83d\\ude00", '\\"', "\\n"]
stream_tokens = ["data: ", "event: ", "\r\n", "\n\n", "[DONE]"]
pdf_tokens = ["<<", ">>", " 0 R", " 0 obj", "endobj", "/Type", "/Pages", "/Page", "/Kids", "/Parent", "/Root",
              "/Count", "[", "]", "(", ")", "\\", "<>", "%", "#20", "xref", "trailer", "startxref", "stream"]
parser_sources = {
    "json_record": ["utils/json/text_reader.cpp", "utils/json/codec.hpp"],
    "headless_request": ["app/headless_request.cpp"],
    "sse_reader": ["model/transport/sse_reader.cpp"],
    "anthropic_stream": ["model/stream/anthropic_stream.cpp", "model/stream/stream_delta.cpp",
                         "model/codecs/anthropic_response.cpp"],
    "openai_stream": ["model/stream/openai_stream.cpp", "model/stream/stream_delta.cpp",
                      "model/codecs/openai_response_output.cpp"],
    "gemini_stream": ["model/stream/gemini_stream.cpp", "model/stream/gemini_streamed_call.cpp",
                      "model/codecs/gemini_response.cpp"],
    "anthropic_reply": ["model/codecs/anthropic_response.cpp"],
    "openai_reply": ["model/codecs/openai_response_output.cpp"],
    "gemini_reply": ["model/codecs/gemini_response.cpp"],
    "workspace_patch": ["file_access/workspace_patch.cpp"],
    "logical_path": ["workspace/workspace_logical_path.cpp", "workspace/workspace_relative_path.cpp"],
    "attachment_reference": ["workspace/attachment_reference.cpp", "workspace/workspace_relative_path.cpp"],
    "archive_zip": ["documents/detail/archives/zip_reader.cpp", "documents/archives/archive_entry_rules.cpp"],
    "archive_tar": ["documents/detail/archives/tar_format.cpp", "documents/archives/archive_entry_rules.cpp"],
    "skill_md": ["skills/skill_format.cpp"],
    "a2a_card": ["a2a/card_reader.cpp"],
    "update_descriptor": ["updates/pending_update.cpp", "utils/semantic_version.cpp"],
    "mcp_message": ["mcp/mcp_messages.cpp"],
    "a2a_stream": ["a2a/task_stream_events.cpp", "a2a/a2a_task_model.cpp"],
    "read_xlsx": ["documents/detail/office/xlsx_reader.cpp", "documents/detail/office/xlsx_sheet_stream.cpp"],
    "read_ods": ["documents/detail/office/ods_reader.cpp"],
    "xlsx_plain_sheet": ["documents/detail/office/xlsx_plain_sheet.cpp",
                         "documents/detail/office/xlsx_sheet_stream.cpp"],
    "google_docs": ["web/google/google_docs_markdown.cpp"],
    "html_text": ["web/html_to_text.cpp"],
    "docx_text": ["documents/office/document_reader.cpp"],
    "pdf_page_tree": ["platform/pdf_page_tree.cpp"],
    "delimited_text": ["documents/office/delimited_text.cpp", "documents/office/text_encoding.cpp"],
    "text_rows": ["file_access/local_files/text_row_stream.cpp"],
}
json_targets = {"json_record", "headless_request", "anthropic_stream", "openai_stream", "gemini_stream",
                "anthropic_reply", "openai_reply", "gemini_reply", "a2a_card", "update_descriptor", "mcp_message", "a2a_stream", "google_docs"}


def afl_entry(word):
    """A dictionary line: printable ASCII as it is, other bytes as \\xNN."""
    out = []
    for byte in word.encode():
        if byte in (0x22, 0x5C) or not 0x20 <= byte < 0x7F:
            out.append(f"\\x{byte:02x}")
        else:
            out.append(chr(byte))
    return '"' + "".join(out) + '"'


def dictionary_seeds():
    shutil.rmtree(dictionaries, ignore_errors=True)
    dictionaries.mkdir()
    literal = re.compile(r'"((?:[^"\\\n]|\\.){2,32})"')
    for target, sources in parser_sources.items():
        words = set()
        for source in sources:
            for found in literal.finditer((src / source).read_text()):
                text = found.group(1)
                if "{}" in text or text.endswith((".hpp", ".h")):
                    continue
                words.add(text.encode().decode("unicode_escape").encode("latin-1").decode("utf-8", "replace"))
        if target in json_targets:
            words.update(json_tokens)
        if target.endswith("_stream") or target == "sse_reader":
            words.update(stream_tokens)
        if target == "pdf_page_tree":
            words.update(pdf_tokens)
        lines = [afl_entry(word) for word in sorted(words)]
        (dictionaries / f"{target}.dict").write_text("\n".join(lines) + "\n")


def sample_text(size):
    lines, state = [], 12345
    while sum(len(line) for line in lines) < size:
        state = (state * 1103515245 + 12345) % 2**32
        lines.append(f"line {state % 997} " + ("lorem ipsum\n" if state % 7 == 0 else "dolor\n"))
    return "".join(lines)[:size].encode()


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = compression
            info.external_attr = (0o040755 if name.endswith("/") else 0o100644) << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def zip_entry_data(archive):
    """The first entry's data as stored, after its local header."""
    size = int.from_bytes(archive[18:22], "little")
    start = 30 + int.from_bytes(archive[26:28], "little") + int.from_bytes(archive[28:30], "little")
    return archive[start:start + size]


def tar_bytes(format, entries):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as archive:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1767225600
            info.type = kind
            if kind == tarfile.SYMTYPE:
                info.linkname = "target"
            elif kind == tarfile.REGTYPE:
                info.size = len(data)
            archive.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    # The record padding after the two end blocks adds nothing to a seed.
    data = buffer.getvalue().rstrip(b"\0")
    return data + bytes(-len(data) % 512 + 1024)


def archive_seeds():
    text = sample_text(3000)
    write("archive_zip", "deflate.zip", zip_bytes([("docs/", b""), ("docs/a.txt", text), ("b.txt", b"bee")]))
    write("archive_zip", "stored.zip", zip_bytes([("a.txt", b"alpha")], zipfile.ZIP_STORED))
    write("archive_zip", "bzip2.zip", zip_bytes([("a.txt", text)], zipfile.ZIP_BZIP2))
    write("archive_zip", "lzma.zip", zip_bytes([("a.txt", text)], zipfile.ZIP_LZMA))
    # Refused by the entry rules, each with its own text.
    write("archive_zip", "traversal.zip", zip_bytes([("../evil.txt", b"x")], zipfile.ZIP_STORED))
    # zipfile cuts a name at its NUL: the NUL goes in afterwards.
    write("archive_zip", "nul-name.zip",
          zip_bytes([("a_b.txt", b"x")], zipfile.ZIP_STORED).replace(b"a_b.txt", b"a\0b.txt"))
    write("archive_zip", "case.zip", zip_bytes([("Readme.md", b"a"), ("README.md", b"b")], zipfile.ZIP_STORED))

    regular = tarfile.REGTYPE
    write("archive_tar", "ustar.tar", tar_bytes(tarfile.USTAR_FORMAT, [("docs/a.txt", text[:600], regular)]))
    write("archive_tar", "pax.tar", tar_bytes(tarfile.PAX_FORMAT, [("p" * 120 + "/\u00e9t\u00e9.txt", b"pax", regular)]))
    write("archive_tar", "gnu.tar", tar_bytes(tarfile.GNU_FORMAT, [("g" * 150 + ".txt", b"gnu", regular),
                                                                  ("dir", b"", tarfile.DIRTYPE)]))
    write("archive_tar", "link.tar", tar_bytes(tarfile.GNU_FORMAT, [("link", b"", tarfile.SYMTYPE)]))
    # A name field with bytes after its NUL is read whole, and refused.
    nul = bytearray(tar_bytes(tarfile.USTAR_FORMAT, [("a", b"x", regular)]))
    nul[1:7] = b"\0b.txt"
    nul[148:156] = b" " * 8
    nul[148:155] = f"{sum(nul[:512]):06o}\0".encode()
    write("archive_tar", "nul-name.tar", bytes(nul))


def decoder_seeds():
    text = sample_text(20000)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = deflate.compress(text) + deflate.flush()
    write("inflate_raw", "text.deflate", raw)
    write("inflate_raw", "stored.deflate", b"\x01\x05\x00\xfa\xffhello")
    write("inflate_raw", "bad-block.deflate", b"\x07\xff\xff")
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "data.bin").write_bytes(text)
        subprocess.run(["7z", "a", "-bd", "-tzip", "-mm=Deflate64", "d.zip", "data.bin"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        write("inflate64_raw", "text.deflate64", zip_entry_data((pathlib.Path(folder) / "d.zip").read_bytes()))
        subprocess.run(["zstd", "-q", "-19", "data.bin", "-o", "data.zst"], cwd=folder, check=True)
        write("unzstd", "text.zst", (pathlib.Path(folder) / "data.zst").read_bytes())
    write("inflate64_raw", "bad-block.deflate64", b"\x07\xff\xff")
    write("gunzip", "two-members.gz", gzip.compress(text[:5000], mtime=0) + gzip.compress(b"second", mtime=0))
    write("gunzip", "not-gzip.gz", b"PK\x03\x04 not gzip")
    write("bunzip2", "text.bz2", bz2.compress(text))
    write("bunzip2", "truncated.bz2", bz2.compress(text)[:40])
    write("unlzma_zip", "text.lzma", zip_entry_data(zip_bytes([("a.txt", text)], zipfile.ZIP_LZMA)))
    # A dictionary of 4 GiB - 1, refused by the memory limit before decoding.
    write("unlzma_zip", "huge-dictionary.lzma", b"\x09\x14\x05\x00\x5d\xff\xff\xff\xff" + bytes(16))
    write("unxz", "text.xz", lzma.compress(text, format=lzma.FORMAT_XZ, preset=1))
    write("unxz", "corrupt.xz", lzma.compress(text, format=lzma.FORMAT_XZ)[:60] + b"\xff" * 8)
    write("unzstd", "bad-magic.zst", b"\x28\xb5\x2f\xfe\x00")


def skill_seeds():
    write("skill_md", "skill.md", "---\nname: Release notes\ndescription: >\n  Writes release notes\n"
                                  "  from a change log\n---\n# Steps\n\n1. Read the log.\n")
    write("skill_md", "quoted.md", '---\nname: "Tab\\tand \\"quote\\""\ndescription: \'single\'\n---\r\nbody\r\n')
    write("skill_md", "unclosed.md", "---\nname: x\ndescription: y\n")
    write("skill_md", "no-front-matter.md", "# Just Markdown\n")


def card_seeds():
    card = {"name": "Planner", "description": "Plans trips", "version": "1.0",
            "supportedInterfaces": [{"protocolBinding": "JSONRPC", "protocolVersion": "1.0",
                                     "url": "http://127.0.0.1:9/a2a"}],
            "capabilities": {"streaming": True, "pushNotifications": False, "extensions": []},
            "skills": [{"id": "plan", "name": "Plan a trip", "tags": ["travel"]}, "free-form"],
            "securitySchemes": {"key": {"type": "apiKey", "in": "header", "name": "X-Key"}},
            "security": [{"key": []}]}
    write("a2a_card", "card.json", json.dumps(card, indent=1))
    write("a2a_card", "repeated.json", '{"name":"a","name":"b","description":"d\\u00e9","skills":[{"id":"x"}]}')
    write("a2a_card", "array.json", "[1, 2]")
    write("a2a_card", "not-json.json", '{"name": "cut')


def mcp_seeds():
    tools = {"tools": [{"name": "read_file", "title": "Read", "inputSchema": {"type": "object"},
                        "annotations": {"readOnlyHint": True}},
                       {"name": "drop", "annotations": [None, True, None, None]}],
             "nextCursor": "page-2", "instructions": "  Use read_file first.  ", "protocolVersion": "2025-06-18"}
    lines = [{"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}},
             {"jsonrpc": "2.0", "id": 7, "result": {}},
             {"jsonrpc": "2.0", "id": 1, "result": tools}]
    write("mcp_message", "tools-list.jsonl", "\n".join(json.dumps(line) for line in lines) + "\n\n")
    write("mcp_message", "error.jsonl", '{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}\n')
    write("mcp_message", "nameless-tool.jsonl", '{"jsonrpc":"2.0","id":1,"result":{"tools":[{"title":"x"}]}}\n')
    write("mcp_message", "not-json.jsonl", "Server starting on stdio...\n")
    write("mcp_message", "not-utf8.jsonl", b'{"jsonrpc":"2.0","id":1,"result":"\xff"}\n')


def stream_event_seeds():
    task = {"id": "t1", "contextId": "c1", "status": {"state": "TASK_STATE_WORKING"}}
    done = {"taskId": "t1", "contextId": "c1", "status": {"state": "TASK_STATE_COMPLETED",
                                                          "message": {"role": "ROLE_AGENT", "parts": [{"text": "ok"}]}}}
    events = [{"jsonrpc": "2.0", "id": 1, "result": {"task": task}},
              {"jsonrpc": "2.0", "id": 1, "result": {"artifactUpdate": {"taskId": "t1", "artifact": {"parts": []}}}},
              {"jsonrpc": "2.0", "id": 1, "result": {"statusUpdate": done}}]
    body = "".join(f"event: message\r\ndata: {json.dumps(event)}\r\n\r\n" for event in events)
    write("a2a_stream", "task.sse", body + "data: [DONE]\n\n")
    write("a2a_stream", "split-data.sse", 'data: {"jsonrpc":"2.0",\ndata: "id":1,"result":{"message":{"parts":[]}}}\n\n')
    write("a2a_stream", "error.sse", 'data: {"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Task not found"}}\n\n')
    write("a2a_stream", "two-payloads.sse", 'data: {"jsonrpc":"2.0","result":{"task":{},"message":{}}}\n\n')
    write("a2a_stream", "not-json.sse", "data: {oops\n\n")


def package(parts):
    return zip_bytes(list(parts))


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def records(*items):
    return b"".join(varint(kind) + varint(len(data)) + data for kind, data in items)


def wide(text):
    return len(text).to_bytes(4, "little") + text.encode("utf-16-le")


def workbook_seeds():
    workbook = ('<workbook xmlns:r="r"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>', )[0]
    rels = '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>'
    sheet = ('<worksheet><sheetData><row r="3"><c r="C3"><v>3.0</v></c><c r="D3" t="e"><v>#N/A</v></c></row>'
             '<row r="4"><c r="C4" t="s"><v>0</v></c><c r="D4" t="inlineStr"><is><t>needle</t></is></c></row>'
             '<row r="5"><c r="A5" s="1"><v>45000.5</v></c><c r="B5" t="b"><v>1</v></c></row></sheetData></worksheet>')
    styles = '<styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="22"/></cellXfs></styleSheet>'
    write("read_xlsx", "grid.xlsx", package([("xl/workbook.xml", workbook), ("xl/_rels/workbook.xml.rels", rels),
                                              ("xl/worksheets/sheet1.xml", sheet),
                                              ("xl/sharedStrings.xml", "<sst><si><t>text</t></si></sst>"),
                                              ("xl/styles.xml", styles)]))
    write("read_xlsx", "no-workbook.xlsx", package([("xl/worksheets/sheet1.xml", sheet)]))
    write("read_xlsx", "not-a-zip.xlsx", b"PK\x03\x04 cut short")
    written = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="m"><dimension ref="A1:C3"/>'
               '<sheetData><row r="1" spans="1:3"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" s="1" t="s"><v>1</v></c>'
               '</row><row r="2" spans="1:3"><c r="A2" s="2"><v>1.5</v></c><c r="B2" s="2" t="b"><v>0</v></c>'
               '<c r="C2" s="2"/></row><row r="3"><c r="A3" s="1"><v>45351</v></c>'
               '<c r="B3" s="2" t="str"><f>A2*2</f><v></v></c><c r="C3" t="inlineStr"><is><t>in line</t></is></c>'
               '</row></sheetData><autoFilter ref="A1:C3"/></worksheet>')
    write("xlsx_plain_sheet", "written.xml", written)
    write("xlsx_plain_sheet", "declined.xml", written.replace("<sheetData>", "<!-- x --><sheetData>"))
    write("xlsx_plain_sheet", "unreferenced.xml", sheet)
    ods_table = ('<table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>'
                 '<table:table-row><table:table-cell table:number-columns-repeated="2"/>'
                 '<table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>'
                 '<table:table-cell office:value-type="string"><text:p>needle</text:p></table:table-cell>'
                 '</table:table-row>')
    content = ('<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>'
               '<office:spreadsheet><table:table table:name="Data">' + ods_table +
               '</table:table></office:spreadsheet></office:body></office:document-content>')
    write("read_ods", "grid.ods", package([("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
                                           ("content.xml", content)]))
    write("read_ods", "libreoffice.ods", (here.parent / "tests/fixtures/office/grid.ods").read_bytes())
    write("read_ods", "bad-xml.ods", package([("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
                                              ("content.xml", "<office:document-content><unclosed>")]))
    cell = lambda column: column.to_bytes(4, "little") + bytes(4)
    sheet_bin = records((0, (2).to_bytes(4, "little")), (5, cell(2) + struct.pack("<d", 3.0)),
                        (3, cell(3) + b"\x2a"), (0, (3).to_bytes(4, "little")),
                        (6, cell(2) + wide("text")), (6, cell(3) + wide("needle")))
    book_bin = records((156, bytes(4) + (1).to_bytes(4, "little") + wide("rId1") + wide("Data")))
    bin_rels = '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>'
    write("read_xlsb", "grid.xlsb", package([("xl/workbook.bin", book_bin), ("xl/_rels/workbook.bin.rels", bin_rels),
                                            ("xl/worksheets/sheet1.bin", sheet_bin)]))
    write("read_xlsb", "cut-record.xlsb", package([("xl/workbook.bin", book_bin[:-3]),
                                                   ("xl/_rels/workbook.bin.rels", bin_rels),
                                                   ("xl/worksheets/sheet1.bin", sheet_bin)]))
    write("read_xlsb", "no-workbook.xlsb", package([("xl/worksheets/sheet1.bin", sheet_bin)]))


def text_seeds():
    write("text_encoding", "utf8.csv", "name,city\nAnna,Zürich\n")
    write("text_encoding", "utf16le.csv", "\ufeffname;city\nAnna;Zürich\n".encode("utf-16-le"))
    write("text_encoding", "latin.csv", "name,city\nAnna,Z\u00fcrich\n".encode("cp1252"))
    write("text_encoding", "labelled-shift-jis.txt", b"@Shift_JIS\n" + "日本語のテキスト".encode("shift_jis"))
    write("text_encoding", "unknown-label.txt", b"@klingon\ntext")
    write("text_encoding", "labelled-utf8-invalid.txt", b"@utf-8\n\xff\xfe\xfd")
    write("text_rows", "lines.txt", "first\r\nZ\u00fcrich \u20ac \U0001d11e\rlone\n\nlast\r")
    write("text_rows", "cut-character.txt", b"ok\n\xe2\x82")
    write("text_rows", "invalid.txt", b"a\n\xff\n")


def delimited_seeds():
    write("delimited_text", "quoted.csv", 'name,note\r\n"Anna","said ""hi""\nthen left"\r\n\r\nBo,\n')
    write("delimited_text", "semicolons.csv", "a;b;c\n1;2;3\n4;5\n")
    write("delimited_text", "tabs.tsv", "x\ty\n\u00e9\t\u00fc\n".encode("utf-16-le"))
    write("delimited_text", "unclosed-quote.csv", 'a,"b\n1,2\n')
    # A delimiter given as the first byte of a two-byte character splits
    # the character: refused with the reader's text.
    write("delimited_text", "split-character.csv", "@\u00e9\ncaf\u00e9,x\n".encode())
    # The quote itself given as the delimiter: read, though quoting cannot
    # set its fields apart.
    write("delimited_text", "quote-delimiter.csv", '@"\na"b,"c""d"\n')


def document_seeds():
    body = ('<w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t xml:space="preserve">world</w:t></w:r></w:p>'
            '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t><w:tab/><w:t>next</w:t></w:r></w:p></w:tc></w:tr></w:tbl>')
    document = '<?xml version="1.0"?><w:document xmlns:w="w"><w:body>' + body + '</w:body></w:document>'
    write("docx_text", "hello.docx", package([("[Content_Types].xml", "<Types/>"), ("word/document.xml", document)]))
    write("docx_text", "no-document.docx", package([("[Content_Types].xml", "<Types/>")]))
    write("docx_text", "bad-xml.docx", package([("word/document.xml", "<w:document><w:body>")]))
    page = ('<!doctype html><html><head><title>T</title><style>p{}</style><script>var a = "<p>";</script></head>'
            '<body><h1>Title</h1><p>First &amp; <b>bold</b><br>line</p><ul><li><a href="../other?q=1#x" '
            'title="Other">other page</a></li><li><a href="mailto:a@example.test">mail</a></li></ul>'
            '<table><tr><td>a</td><td>b</td></tr></table><!-- <p>hidden</p> --></body></html>')
    write("html_text", "page.html", "https://example.test/dir/page.html\n" + page)
    write("html_text", "unclosed.html", "not a url\n<div><a href='x'>open <p title=\"a>b\">&#x1F600;&nbsp;<scr")


def google_docs_seeds():
    document = {"title": "Notes", "body": {"content": [
        {"paragraph": {"paragraphStyle": {"namedStyleType": "HEADING_1"},
                       "elements": [{"textRun": {"content": "Plan\n"}}]}},
        {"paragraph": {"bullet": {"listId": "l1", "nestingLevel": 1},
                       "elements": [{"textRun": {"content": "bold ", "textStyle": {"bold": True}}},
                                    {"textRun": {"content": "link\n",
                                                 "textStyle": {"link": {"url": "https://example.test"}}}}]}},
        {"table": {"tableRows": [{"tableCells": [{"content": [{"paragraph": {"elements": [
            {"textRun": {"content": "a|b\n"}}]}}]}]}]}}]},
        "lists": {"l1": {"listProperties": {"nestingLevels": [{"glyphType": "DECIMAL"}, {}]}}}}
    write("google_docs", "document.json", json.dumps(document))
    write("google_docs", "no-body.json", '{"title": "x"}')
    write("google_docs", "wrong-types.json", '{"body": {"content": [{"paragraph": {"elements": [{"textRun": 5}]}}]}}')
    write("google_docs", "not-json.json", '{"body": ')


def update_seeds():
    with tempfile.TemporaryDirectory() as folder:
        here_ = pathlib.Path(folder)
        (here_ / "setup.exe").write_bytes(b"MZ installer " * 40)
        subprocess.run(["minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", "key.sec", "-m", "setup.exe", "-t", "morvane-desktop 0.3.0"],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        key = base64.b64encode((here_ / "key.pub").read_bytes())
        signature = base64.b64encode((here_ / "setup.exe.minisig").read_bytes())
        installer = (here_ / "setup.exe").read_bytes()
    write("minisign", "signed", key + b"\n" + signature + b"\n" + installer)
    write("minisign", "changed", key + b"\n" + signature + b"\n" + installer[:-1] + b"!")
    write("minisign", "bad-key", b"bm90IGEga2V5\n" + signature + b"\n" + installer)
    pending = {"version": "0.3.0", "signature": signature.decode(), "channel": "stable"}
    write("update_descriptor", "pending.json", json.dumps(pending))
    write("update_descriptor", "older.json", json.dumps(dict(pending, version="0.1.9")))
    write("update_descriptor", "beta.json", json.dumps(dict(pending, channel="beta", version="1.0.0-rc.1")))
    write("update_descriptor", "missing-field.json", '{"version": "0.3.0"}')


def pdf_file(objects, table_shift=0):
    """A PDF of the objects (number: body, written at generation 0) with a
    cross-reference table, its offsets moved by table_shift."""
    out = b"%PDF-1.7\n"
    offsets = {}
    for number, body in sorted(objects.items()):
        offsets[number] = len(out)
        out += f"{number} 0 obj\n".encode() + (body.encode() if isinstance(body, str) else body) + b"\nendobj\n"
    size = max(objects) + 1
    table = len(out)
    out += f"xref\n0 {size}\n".encode()
    for number in range(size):
        if number in offsets:
            out += f"{offsets[number] + table_shift:010d} 00000 n \n".encode()
        else:
            out += f"0000000000 {65535 if number == 0 else 0:05d} f \n".encode()
    out += f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{table}\n%%EOF\n".encode()
    return out


def pdf_page(parent, extra=""):
    return f"<< /Type /Page /Parent {parent} 0 R /MediaBox [0 0 300 200]{extra} /Resources << >> >>"


def pdf_page_tree_seeds():
    target = "pdf_page_tree"
    catalog = "<< /Type /Catalog /Pages 2 0 R >>"
    write(target, "plain.pdf", pdf_file({
        1: catalog, 2: "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", 3: pdf_page(2), 4: pdf_page(2)}))
    nested = {
        1: catalog,
        2: "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 3 /Rotate 90 >>",
        3: "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 2 /Rotate 180 >>",
        4: pdf_page(3, " /Annots [] /UserUnit 1.5 /Group << /S /Transparency /CS /DeviceRGB >>"),
        5: pdf_page(2, " /Contents 7 0 R"),
        6: pdf_page(3, " /Info (a (nested) \\) string) /Hex <48 65>"),
        7: "<< /Length 0 >>\nstream\n\nendstream",
    }
    write(target, "nested.pdf", pdf_file(nested))
    write(target, "stale-table.pdf", pdf_file(nested, table_shift=3))
    write(target, "loop.pdf", pdf_file({
        1: catalog, 2: "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"}))
    write(target, "shared-page.pdf", pdf_file({
        1: catalog, 2: "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 >>", 3: pdf_page(2)}))
    write(target, "comment.pdf", pdf_file({
        1: catalog, 2: "<< /Type /Pages % the root\n/Kids [3 0 R] /Count 1 >>", 3: pdf_page(2)}))
    write(target, "no-type.pdf", pdf_file({
        1: catalog, 2: "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", 3: "<< /Parent 2 0 R /MediaBox [0 0 3 2] >>"}))
    # The second page inside an uncompressed object stream, placed by a
    # cross-reference stream: 1 byte of type, 2 of offset or stream, 1 of index.
    head = b"%PDF-1.7\n"
    bodies = {
        1: catalog.encode(),
        2: b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        3: pdf_page(2).encode(),
    }
    compressed = pdf_page(2).encode()
    objects = b"4 0 "
    bodies[5] = (f"<< /Type /ObjStm /N 1 /First {len(objects)} /Length {len(objects) + len(compressed)} >>\n"
                 "stream\n").encode() + objects + compressed + b"\nendstream"
    out = head
    offsets = {}
    for number, body in bodies.items():
        offsets[number] = len(out)
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    offsets[6] = len(out)
    rows = [bytes([0, 0, 0, 255])]
    for number in range(1, 7):
        if number == 4:
            rows.append(bytes([2, 0, 5, 0]))
        else:
            rows.append(bytes([1, offsets[number] >> 8, offsets[number] & 0xFF, 0]))
    table = b"".join(rows)
    out += (f"6 0 obj\n<< /Type /XRef /Size 7 /W [1 2 1] /Root 1 0 R /Length {len(table)} >>\nstream\n"
            ).encode() + table + f"\nendstream\nendobj\nstartxref\n{offsets[6]}\n%%EOF\n".encode()
    write(target, "object-stream.pdf", out)


if __name__ == "__main__":
    shutil.rmtree(corpus, ignore_errors=True)
    dictionary_seeds()
    provider_seeds()
    json_seeds()
    request_seeds()
    patch_seeds()
    path_seeds()
    attachment_seeds()
    base64_seeds()
    archive_seeds()
    decoder_seeds()
    skill_seeds()
    card_seeds()
    update_seeds()
    mcp_seeds()
    stream_event_seeds()
    workbook_seeds()
    text_seeds()
    google_docs_seeds()
    delimited_seeds()
    document_seeds()
    pdf_page_tree_seeds()
