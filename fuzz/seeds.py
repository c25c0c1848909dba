#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into a directory, taken from the test cases:
the string literals of the unit and integration tests and the files under tests/data."""
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)


def unescape(s):
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", '"': b'"', "\\": b"\\", "'": b"'"}
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 == len(s):
            out += c.encode()
            i += 1
            continue
        e = s[i + 1]
        if e in simple:
            out += simple[e]
            i += 2
        elif e == "x":
            m = re.match(r"[0-9a-fA-F]+", s[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(s[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        else:
            out += e.encode()
            i += 2
    return bytes(out)


def literals(*names):
    found = []
    for name in names:
        text = (TESTS / name).read_text(encoding="utf-8")
        for raw, plain in LITERAL.findall(text):
            value = raw.encode() if raw else unescape(plain)
            if 0 < len(value) <= 4096:
                found.append(value)
    return found


def files(*patterns):
    return [p.read_bytes() for pat in patterns for p in sorted(TESTS.glob(pat)) if p.is_file()]


def main():
    out = pathlib.Path(sys.argv[1])
    flag_tests = ["unit/flags_structured_test.cpp", "unit/flags_output_test.cpp",
                  "unit/flags_track_test.cpp", "unit/flags_chapters_test.cpp"]
    json_like = lambda values: [v for v in values if v.lstrip()[:1] in (b"{", b"[")]
    seeds = {
        "structured": [p + v for v in literals(*flag_tests) for p in (b"", b"\x01")],
        "records": [bytes([sel]) + v for v in literals(*flag_tests[1:]) for sel in range(10)],
        "chapters": files("data/chapters/*", "data/merge/*.txt"),
        "envelope": json_like(literals("integration/client_test.cpp",
                                       "integration/transfer_test.cpp")),
        "config": json_like(literals("unit/config_test.cpp", "e2e/foundation_test.cpp")),
        "merge": files("data/merge/*.json") + json_like(literals("unit/merge_test.cpp")),
        "relative_time": [b"\0\0\0\0" + v for v in literals("unit/output_test.cpp")
                          if re.match(rb"^\d{4}-\d\d-\d\d", v)],
        "json_writer": files("data/vectors/*.json", "data/merge/*.json")
        + json_like(literals("unit/json_writer_test.cpp")),
    }
    for target, values in seeds.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for v in values:
            (d / hashlib.sha1(v).hexdigest()).write_bytes(v)
        print(f"{target}: {len(set(values))} seeds")


if __name__ == "__main__":
    main()
