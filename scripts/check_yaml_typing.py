#!/usr/bin/python3
"""Checks the table of YAML scalar typing (tests/data/yaml/scalars.tsv) against the
Python YAML loader, which is the reference for how rule files are read: every scalar is
loaded as the value of "v: " with safe loading and its type and value compared with the
table. The C++ reader is tested against the same table by tests/test_yaml.cpp.

Prints each mismatch and exits with status 1 when there is one, 0 otherwise.
Run with the system Python and its YAML module: /usr/bin/python3 scripts/check_yaml_typing.py
"""
import datetime
import math
import os
import sys

import yaml

INT_MIN = -(2**63)
INT_MAX = 2**64 - 1

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "yaml",
                     "scalars.tsv")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"t": "\t", "n": "\n", "\\": "\\"}.get(text[i + 1], text[i:i + 2]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def typed(value):
    """The table's (type, value) for a loaded Python value."""
    if value is None:
        return "null", ""
    if isinstance(value, bool):
        return "bool", "true" if value else "false"
    if isinstance(value, int):
        return ("int" if INT_MIN <= value <= INT_MAX else "bigint"), str(value)
    if isinstance(value, float):
        return "float", repr(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return "timestamp", value.isoformat()
    if isinstance(value, str):
        return "str", value
    return type(value).__name__, repr(value)


def load(scalar):
    try:
        document = yaml.load("v: " + scalar + "\n", Loader=yaml.SafeLoader)
    except Exception:  # the loader's own errors and the ValueErrors of its constructors
        return "error", ""
    return typed(document["v"])


def same(expected, actual):
    if expected[0] != actual[0]:
        return False
    if expected[0] == "error":
        return True
    if expected[0] == "float":
        a, b = float(expected[1]), float(actual[1])
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return expected[1] == actual[1]


def main():
    mismatches = rows = 0
    with open(TABLE, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                print(f"{TABLE}:{number}: expected 3 tab-separated fields, found {len(fields)}")
                mismatches += 1
                continue
            rows += 1
            scalar, expected = fields[0], (fields[1], unescape(fields[2]))
            actual = load(scalar)
            if not same(expected, actual):
                mismatches += 1
                print(f"line {number}: {scalar!r}: table says {expected[0]} {expected[1]!r}, "
                      f"the loader gives {actual[0]} {actual[1]!r}")
    print(f"yaml {yaml.__version__}: {rows} scalars, {mismatches} mismatches")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
