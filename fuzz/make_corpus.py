#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/ from the recorded
provider replies (tests/support/fake_provider/recordings) and a few inputs of
the tests, and a dictionary per target (fuzz/dict/<target>.dict) of JSON's
tokens and the short string literals of the parser's sources. Run again after
the recordings or the parsers change; the files are kept in git.
"""

import json
import pathlib
import re
import shutil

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
}
json_targets = {"json_record", "headless_request", "anthropic_stream", "openai_stream", "gemini_stream",
                "anthropic_reply", "openai_reply", "gemini_reply"}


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
        lines = [afl_entry(word) for word in sorted(words)]
        (dictionaries / f"{target}.dict").write_text("\n".join(lines) + "\n")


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
