#!/usr/bin/env python3
"""Generates the COM class and interface tables from the Windows SDK GUIDs that mingw-w64
publishes: its headers (Debian package mingw-w64-common) and the GUID objects of its x86-64
libraries such as libuuid.a (mingw-w64-x86-64-dev), which define GUIDs that the headers
only declare.

    src/velk/features/com/generated/gen_com_tables.py [--include DIR] [--libs DIR | --libs ''] [--out-dir DIR] [--stats]

Writes classes.cpp and interfaces.cpp beside itself: each holds one table, a
name -> GUID texts map stored as relocation-free blobs (see com_data.h). The output depends
only on the contents of those sources, so running it twice gives the same bytes.

Where the names come from:
  * classes: CLSID_<name> symbols and `class DECLSPEC_UUID("...") <name>` declarations;
  * interfaces: IID_<name> and DIID_<name> symbols, `MIDL_INTERFACE("...") <name>`,
    `interface DECLSPEC_UUID("...") <name>` and DECLARE_INTERFACE_IID[_](<name>, ..., "...")
    declarations;
  * `__CRT_UUID_DECL(<name>, ...)` adds a GUID to a name that one of the forms above
    already files as a class or an interface (the macro itself does not say which);
  * `#define IID_A IID_B` (and the CLSID_/DIID_ variants) registers B's GUIDs under A.
Symbols are defined through DEFINE_GUID and the wrappers around it (DEFINE_OLEGUID,
EXTERN_GUID, OUR_GUID_ENTRY, MIDL_DEFINE_GUID, GUID_BUILDER, DEFINE_DAOGUID,
DEFINE_AVIGUID), through brace initialisers (`const IID IID_X = {...}`), the driver kit's
STATIC_IID_X / DEFINE_GUIDSTRUCT pairs, and the libraries' CLSID_/IID_/DIID_ objects.
The driver kit's headers (ddk/) only add names: where the SDK headers define a name too,
theirs stand.

A name keeps every distinct GUID its sources give it (different SDK versions, #if
branches), in the order they first appear: headers in sorted path order, then libraries in
sorted file order. Names are sorted bytewise.

Text case: a GUID text is entirely upper or entirely lower case. widl, which generates most
of these headers, prints every GUID in lower case, so a lower-case spelling says nothing
about how the GUID was registered; an upper-case spelling (hand-written headers, headers
from Microsoft's MIDL) does. A row is upper case when any of its spellings is upper case
(a spelling with mixed case counts by the majority of its letters), else lower case; a
GUID known only from a library object has no spelling and is lower case. A few
rows whose registered case is known but that no header spells in upper case are corrected
by CASE_CORRECTIONS below; REFERENCE_ROWS must then hold exactly, or generation fails.
"""

from __future__ import annotations

import argparse
import os
import re
import struct
import sys
from collections import defaultdict
from dataclasses import dataclass

DEFAULT_INCLUDE = "/usr/share/mingw-w64/include"
DEFAULT_LIBS = "/usr/x86_64-w64-mingw32/lib"  # mingw-w64-x86-64-dev
SOURCE_SUFFIXES = (".h", ".hxx", ".c", ".inl", ".h16")

CLASS, INTERFACE = "class", "interface"

# Rows whose registered text is upper case although every mingw-w64 spelling is widl's
# lower case.
CASE_CORRECTIONS = {
    (CLASS, "StdPicture"): "upper",
    (CLASS, "ShellLink"): "upper",
    (CLASS, "InternetExplorer"): "upper",
    (CLASS, "BackgroundCopyManager"): "upper",
    (INTERFACE, "IDispatch"): "upper",
    (INTERFACE, "IShellLinkW"): "upper",
}

# Rows the tables must contain exactly (name, GUID text with its case), checked after
# generation.
REFERENCE_ROWS = [
    (CLASS, "StdPicture", "0BE35204-8F91-11CE-9DE3-00AA004BB851"),
    (CLASS, "ShellLink", "00021401-0000-0000-C000-000000000046"),
    (CLASS, "InternetExplorer", "0002DF01-0000-0000-C000-000000000046"),
    (CLASS, "BackgroundCopyManager", "4991D34B-80A1-4291-83B6-3328366B9097"),
    (CLASS, "WbemLocator", "4590f811-1d3a-11d0-891f-00aa004b2e24"),
    (INTERFACE, "IUnknown", "00000000-0000-0000-C000-000000000046"),
    (INTERFACE, "IDispatch", "00020400-0000-0000-C000-000000000046"),
    (INTERFACE, "IShellLinkW", "000214F9-0000-0000-C000-000000000046"),
    (INTERFACE, "IWbemLocator", "dc12a687-737f-11cf-884d-00aa004b2e24"),
    (INTERFACE, "ITaskService", "2faba4c7-4da9-4013-9697-20cc3fd40f85"),
]

SYMBOL_PREFIXES = {"CLSID_": CLASS, "IID_": INTERFACE, "DIID_": INTERFACE}
NAME_RE = re.compile(r"[A-Za-z0-9_]+")

# Wrappers of DEFINE_GUID: macro -> (index of the symbol argument, number of GUID
# arguments the call gives, fixed trailing GUID parts spelled as in the macro's
# definition, prefix pasted before each argument).
GUID_MACROS = {
    "DEFINE_GUID": (0, 11, (), ""),
    "EXTERN_GUID": (0, 11, (), ""),
    "OUR_GUID_ENTRY": (0, 11, (), ""),
    "MIDL_DEFINE_GUID": (1, 11, (), ""),
    "GUID_BUILDER": (0, 11, (), "0x"),
    "DEFINE_OLEGUID": (0, 3, ("0xc0", "0", "0", "0", "0", "0", "0", "0x46"), ""),
    "DEFINE_AVIGUID": (0, 3, ("0xC0", "0", "0", "0", "0", "0", "0", "0x46"), ""),
    "DEFINE_DAOGUID": (0, 1, ("0", "0x10", "0x80", "0", "0", "0xAA", "0", "0x6D", "0x2E", "0xA4"), ""),
    "__CRT_UUID_DECL": (0, 11, (), ""),
}
GUID_FIELD_BITS = (32, 16, 16) + (8,) * 8

GUID_TEXT = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
# A declared name; a template specialisation (IAsyncOperation<boolean>) names no interface
# of its own.
DECLARED_NAME = r'([A-Za-z_]\w*)\b(?!\s*<)'
STRING_FORMS = [
    re.compile(r'\bMIDL_INTERFACE\s*\(\s*"(' + GUID_TEXT + r')"\s*\)\s*' + DECLARED_NAME),
    re.compile(r'\bclass\s+DECLSPEC_UUID\s*\(\s*"(' + GUID_TEXT + r')"\s*\)\s*' + DECLARED_NAME),
    re.compile(r'\binterface\s+DECLSPEC_UUID\s*\(\s*"(' + GUID_TEXT + r')"\s*\)\s*'
               r'(?:DECLSPEC_NOVTABLE\s+)?' + DECLARED_NAME),
]
DECLARE_IID_RE = re.compile(r'\bDECLARE_INTERFACE_IID_?\s*\(\s*([A-Za-z_]\w*)\s*,'
                            r'(?:\s*[A-Za-z_]\w*\s*,)?\s*"(' + GUID_TEXT + r')"\s*\)')
INITIALISER_RE = re.compile(
    r'\b(?:const\s+)?(?:IID|CLSID|GUID)\s+((?:CLSID|IID|DIID)_\w+)\s*=\s*(\{[^;]*?\}\s*\})')
DEFINE_INITIALISER_RE = re.compile(
    r'^[ \t]*#[ \t]*define[ \t]+((?:CLSID|IID|DIID)_\w+)[ \t]+(\{[^\n]*\})[ \t]*$', re.M)
# The driver kit's convention: #define STATIC_IID_X 0x..., ... (the 11 fields), and
# DEFINE_GUIDSTRUCT("text", IID_X) (some texts carry a stray "0x" before the first group).
STATIC_DEFINE_RE = re.compile(
    r'^[ \t]*#[ \t]*define[ \t]+STATIC_((?:CLSID|IID|DIID)_\w+)[ \t]+([0-9A-Fa-fxXuUlL, \t]+)$', re.M)
GUIDSTRUCT_RE = re.compile(
    r'\bDEFINE_GUIDSTRUCT\s*\(\s*"(?:0[xX])?(' + GUID_TEXT + r')"\s*,\s*((?:CLSID|IID|DIID)_\w+)\s*\)')
ALIAS_RE = re.compile(
    r'^[ \t]*#[ \t]*define[ \t]+((?:CLSID|IID|DIID)_\w+)[ \t]+((?:CLSID|IID|DIID)_\w+)[ \t]*$', re.M)
MACRO_CALL_RE = re.compile(r'\b(' + "|".join(GUID_MACROS) + r')\s*\(')

# (substrings one of which every match contains, pattern, event made from a match)
FORMS = [
    (("GUID", "UUID"), MACRO_CALL_RE, lambda m: ("macro", m)),
    (("MIDL_INTERFACE",), STRING_FORMS[0], lambda m: ("declared", INTERFACE, m.group(2), m.group(1))),
    (("DECLSPEC_UUID",), STRING_FORMS[1], lambda m: ("declared", CLASS, m.group(2), m.group(1))),
    (("DECLSPEC_UUID",), STRING_FORMS[2], lambda m: ("declared", INTERFACE, m.group(2), m.group(1))),
    (("DECLARE_INTERFACE_IID",), DECLARE_IID_RE, lambda m: ("declared", INTERFACE, m.group(1), m.group(2))),
    (("IID_", "CLSID_"), INITIALISER_RE, lambda m: ("initialiser", m.group(1), m.group(2))),
    (("IID_", "CLSID_"), DEFINE_INITIALISER_RE, lambda m: ("initialiser", m.group(1), m.group(2))),
    (("STATIC_",), STATIC_DEFINE_RE, lambda m: ("fields", m.group(1), m.group(2))),
    (("DEFINE_GUIDSTRUCT",), GUIDSTRUCT_RE, lambda m: ("symbol text", m.group(2), m.group(1))),
    (("IID_", "CLSID_"), ALIAS_RE, lambda m: ("alias", m.group(1), m.group(2))),
]


@dataclass(frozen=True)
class Spelling:
    value: tuple  # the 11 GUID fields as integers
    case: str | None  # "upper", "lower" or None when the spelling has no letters
    driver_kit: bool = False  # read from the driver kit's headers (ddk/)


def spelling_case(letters: str) -> str | None:
    upper = sum(1 for c in letters if c.isupper())
    lower = sum(1 for c in letters if c.islower())
    if upper == lower == 0:
        return None
    return "upper" if upper > lower else "lower"


def guid_text(value: tuple, case: str) -> str:
    h = "%08x-%04x-%04x-%02x%02x-" % value[:5] + "".join("%02x" % b for b in value[5:])
    return h.upper() if case == "upper" else h


def parse_guid_text(text: str) -> Spelling:
    digits = text.replace("-", "")
    value = (int(digits[0:8], 16), int(digits[8:12], 16), int(digits[12:16], 16)) + tuple(
        int(digits[i:i + 2], 16) for i in range(16, 32, 2))
    return Spelling(value, spelling_case(re.sub(r"[^A-Fa-f]", "", text)))


NUMBER_RE = re.compile(r"^(0[xX][0-9A-Fa-f]+|[0-9]+)[uUlL]*$")


def parse_number(token: str) -> tuple[int, str] | None:
    """A GUID field as written: a decimal or hex literal, maybe in __MSABI_LONG(...) or
    parentheses. Answers (value, hex letters as spelled) or None for anything else."""
    t = token.strip()
    while True:
        m = re.fullmatch(r"(?:__MSABI_LONG)?\s*\((.*)\)", t, re.S)
        if not m:
            break
        t = m.group(1).strip()
    m = NUMBER_RE.match(t)
    if not m:
        return None
    lit = m.group(1)
    if lit[:2] in ("0x", "0X"):
        return int(lit, 16), re.sub(r"[^A-Fa-f]", "", lit[2:])
    if len(lit) > 1 and lit.startswith("0"):
        return None  # octal: never used for GUIDs, refuse rather than guess
    return int(lit, 10), ""


def guid_from_fields(tokens: list[str]) -> Spelling | None:
    if len(tokens) != 11:
        return None
    fields, letters = [], ""
    for token, bits in zip(tokens, GUID_FIELD_BITS):
        parsed = parse_number(token)
        if parsed is None or parsed[0] >= (1 << bits):
            return None
        fields.append(parsed[0])
        letters += parsed[1]
    return Spelling(tuple(fields), spelling_case(letters))


def split_arguments(text: str, open_index: int) -> tuple[list[str], int] | None:
    """Splits the parenthesised argument list starting at text[open_index] == '('."""
    depth, args, start = 0, [], open_index + 1
    for i in range(open_index, len(text)):
        c = text[i]
        if c in "({":
            depth += 1
        elif c in ")}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i])
                return [a.strip() for a in args], i + 1
        elif c == "," and depth == 1:
            args.append(text[start:i])
            start = i + 1
        elif c in ";#" and depth >= 1:
            return None  # ran past the end of a statement: not a call
    return None


COMMENT_OR_LITERAL_RE = re.compile(r'/\*.*?(?:\*/|\Z)|//[^\n]*|"(?:\\.|[^"\\\n])*"?|\'(?:\\.|[^\'\\\n])*\'?', re.S)


def preprocess(text: str) -> str:
    """Removes comments, joins continued lines and drops `#if 0` blocks, keeping string
    literals intact."""

    def blank_comment(m: re.Match) -> str:
        t = m.group(0)
        if t.startswith("/*"):
            return " " + "\n" * t.count("\n")
        return "" if t.startswith("//") else t

    text = COMMENT_OR_LITERAL_RE.sub(blank_comment, text)
    text = text.replace("\\\r\n", " ").replace("\\\n", " ")
    lines, kept, skip_depth = text.split("\n"), [], 0
    for line in lines:
        directive = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        if directive:
            word, rest = directive.group(1), directive.group(2).strip()
            if skip_depth:
                if word in ("if", "ifdef", "ifndef"):
                    skip_depth += 1
                elif word == "endif" or (skip_depth == 1 and word in ("else", "elif")):
                    skip_depth -= 1
                kept.append("")
                continue
            if word == "if" and rest == "0":
                skip_depth = 1
                kept.append("")
                continue
        kept.append("" if skip_depth else line)
    return "\n".join(kept)


class Collector:
    def __init__(self) -> None:
        # symbol (CLSID_X, IID_X, ...) -> ordered spellings
        self.symbols: dict[str, list[Spelling]] = defaultdict(list)
        # (kind, name) -> ordered spellings, from declarations
        self.declared: dict[tuple[str, str], list[Spelling]] = defaultdict(list)
        # name -> ordered spellings from __CRT_UUID_DECL
        self.uuid_decls: dict[str, list[Spelling]] = defaultdict(list)
        self.aliases: list[tuple[str, str]] = []
        # the order in which rows first appear: (kind, name, value) -> sequence number
        self.first_seen: dict[tuple, int] = {}
        self.sequence = 0
        self.driver_kit = False  # whether the file being read is one of the driver kit's

    def _seen(self, key: tuple) -> None:
        if key not in self.first_seen:
            self.first_seen[key] = self.sequence
        self.sequence += 1

    def _tag(self, spelling: Spelling) -> Spelling:
        return Spelling(spelling.value, spelling.case, self.driver_kit)

    def add_symbol(self, symbol: str, spelling: Spelling) -> None:
        spelling = self._tag(spelling)
        self.symbols[symbol].append(spelling)
        kind_name = symbol_kind_name(symbol)
        if kind_name:
            self._seen(kind_name + (spelling.value,))

    def add_declared(self, kind: str, name: str, spelling: Spelling) -> None:
        spelling = self._tag(spelling)
        self.declared[(kind, name)].append(spelling)
        self._seen((kind, name, spelling.value))

    def add_uuid_decl(self, name: str, spelling: Spelling) -> None:
        spelling = self._tag(spelling)
        self.uuid_decls[name].append(spelling)
        for kind in (CLASS, INTERFACE):
            self._seen((kind, name, spelling.value))

    def scan(self, text: str, driver_kit: bool) -> None:
        self.driver_kit = driver_kit
        events = []  # (position, event): every form is taken in file order
        for needles, regex, make in FORMS:
            if any(n in text for n in needles):  # far cheaper than running the regex
                events.extend((m.start(), make(m)) for m in regex.finditer(text))
        for _, event in sorted(events, key=lambda e: e[0]):
            if event[0] == "macro":
                self._macro(text, event[1])
            elif event[0] == "declared":
                _, kind, name, guid = event
                self.add_declared(kind, name, parse_guid_text(guid))
            elif event[0] in ("initialiser", "fields"):
                fields = re.sub(r"[{}]", " ", event[2]).split(",")
                spelling = guid_from_fields([f.strip() for f in fields])
                if spelling:
                    self.add_symbol(event[1], spelling)
            elif event[0] == "symbol text":
                self.add_symbol(event[1], parse_guid_text(event[2]))
            else:
                self.aliases.append((event[1], event[2]))

    def _macro(self, text: str, m: re.Match) -> None:
        macro = m.group(1)
        parsed = split_arguments(text, m.end() - 1)
        if parsed is None:
            return
        args = parsed[0]
        symbol_index, count, tail, paste = GUID_MACROS[macro]
        if len(args) != symbol_index + 1 + count:
            return
        symbol = args[symbol_index]
        if not re.fullmatch(r"[A-Za-z_]\w*", symbol):
            return
        fields = [paste + a for a in args[symbol_index + 1:]] + list(tail)
        spelling = guid_from_fields(fields)
        if spelling is None:
            return
        if macro == "__CRT_UUID_DECL":
            self.add_uuid_decl(symbol, spelling)
        else:
            self.add_symbol(symbol, spelling)


def symbol_kind_name(symbol: str) -> tuple[str, str] | None:
    for prefix, kind in SYMBOL_PREFIXES.items():
        if symbol.startswith(prefix) and len(symbol) > len(prefix):
            return kind, symbol[len(prefix):]
    return None


def read_headers(include: str) -> Collector:
    paths = []
    for root, _, files in os.walk(include):
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                paths.append(os.path.relpath(os.path.join(root, f), include))
    collector = Collector()
    for rel in sorted(paths, key=lambda p: p.encode()):
        with open(os.path.join(include, rel), "rb") as fh:
            text = fh.read().decode("latin-1")
        collector.scan(preprocess(text), rel.split(os.sep)[0] == "ddk")
    return collector


COFF_MACHINE_AMD64 = 0x8664
COFF_EXTERNAL = 2
SYMBOL_RE = re.compile(r"(?:CLSID|IID|DIID)_[A-Za-z0-9_]+")


def coff_guid_symbols(obj: bytes):
    """The CLSID_/IID_/DIID_ objects one COFF object defines: (symbol, 16 bytes)."""
    if len(obj) < 20:
        return
    machine, nsections, _, symtab, nsymbols, optsize, _ = struct.unpack_from("<HHIIIHH", obj, 0)
    if machine != COFF_MACHINE_AMD64 or symtab + 18 * nsymbols > len(obj):
        return
    sections = []
    for i in range(nsections):
        at = 20 + optsize + 40 * i
        if at + 40 > len(obj):
            return
        _, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", obj, at)
        sections.append((raw_at, raw_size))
    strings_at = symtab + 18 * nsymbols
    i = 0
    while i < nsymbols:
        at = symtab + 18 * i
        raw_name, value, section, _, storage, naux = struct.unpack_from("<8sIhHBB", obj, at)
        i += 1 + naux
        if storage != COFF_EXTERNAL or not 0 < section <= len(sections):
            continue
        if raw_name[:4] == b"\0\0\0\0":
            offset = strings_at + struct.unpack_from("<I", raw_name, 4)[0]
            end = obj.find(b"\0", offset)
            name = obj[offset:end if end >= 0 else len(obj)]
        else:
            name = raw_name.rstrip(b"\0")
        name = name.decode("latin-1")
        raw_at, raw_size = sections[section - 1]
        if SYMBOL_RE.fullmatch(name) and raw_at and value + 16 <= raw_size:
            yield name, obj[raw_at + value:raw_at + value + 16]


def archive_members(data: bytes):
    if not data.startswith(b"!<arch>\n"):
        return
    at = 8
    while at + 60 <= len(data):
        name = data[at:at + 16].rstrip()
        size = int(data[at + 48:at + 58].strip() or b"0")
        body = data[at + 60:at + 60 + size]
        if name not in (b"/", b"//", b"/SYM64/"):
            yield body
        at += 60 + size + (size & 1)


def read_libraries(lib_dir: str, collector: Collector) -> None:
    """Adds the GUID objects that mingw-w64's GUID libraries (libuuid.a and the like)
    define. A compiled object has no text spelling, so these give no case."""
    for f in sorted(os.listdir(lib_dir)):
        if not (f.startswith("lib") and f.endswith(".a")):
            continue
        with open(os.path.join(lib_dir, f), "rb") as fh:
            data = fh.read()
        collector.driver_kit = False
        for member in archive_members(data):
            for symbol, raw in coff_guid_symbols(member):
                d1, d2, d3 = struct.unpack_from("<IHH", raw, 0)
                collector.add_symbol(symbol, Spelling((d1, d2, d3) + tuple(raw[8:16]), None))


def build_tables(c: Collector) -> dict[str, dict[str, list[str]]]:
    rows: dict[tuple[str, str], dict[tuple, list[Spelling]]] = defaultdict(lambda: defaultdict(list))

    def add(kind: str, name: str, spellings: list[Spelling]) -> None:
        for s in spellings:
            rows[(kind, name)][s.value].append(s)

    for symbol, spellings in c.symbols.items():
        kn = symbol_kind_name(symbol)
        if kn:
            add(kn[0], kn[1], spellings)
    for (kind, name), spellings in c.declared.items():
        add(kind, name, spellings)
    # An alias takes the GUIDs of its target symbol (resolved through further aliases).
    alias_map = dict(c.aliases)
    for alias, target in c.aliases:
        kn = symbol_kind_name(alias)
        seen = {alias}
        while target in alias_map and target not in c.symbols and target not in seen:
            seen.add(target)
            target = alias_map[target]
        if kn and c.symbols.get(target):
            for s in c.symbols[target]:
                key = kn + (s.value,)
                c.first_seen.setdefault(key, c.sequence)
                c.sequence += 1
            add(kn[0], kn[1], c.symbols[target])
    known = {key for key in rows}
    for name, spellings in c.uuid_decls.items():
        for kind in (CLASS, INTERFACE):
            if (kind, name) in known:
                add(kind, name, spellings)

    tables: dict[str, dict[str, list[str]]] = {CLASS: {}, INTERFACE: {}}
    for (kind, name), by_value in rows.items():
        if not NAME_RE.fullmatch(name):
            continue
        # The driver kit's headers add names; where the SDK headers define a name too,
        # theirs stand (ddk/punknown.h misspells IUnknown's GUID).
        if any(not s.driver_kit for spellings in by_value.values() for s in spellings):
            by_value = {v: ss for v, ss in by_value.items() if any(not s.driver_kit for s in ss)}
        # The null GUID is a placeholder (vswriter.h gives it to plain C++ classes), not a
        # registration, and as bytes it would match any run of zeros.
        values = sorted((v for v in by_value if any(v)), key=lambda v: c.first_seen[(kind, name, v)])
        if not values:
            continue
        texts = []
        for v in values:
            upper = any(s.case == "upper" for s in by_value[v])
            case = CASE_CORRECTIONS.get((kind, name), "upper" if upper else "lower")
            texts.append(guid_text(v, case))
        tables[kind][name] = texts
    for kind in tables:
        tables[kind] = dict(sorted(tables[kind].items(), key=lambda kv: kv[0].encode()))
    return tables


def check_reference_rows(tables) -> list[str]:
    problems = []
    for kind, name, text in REFERENCE_ROWS:
        got = tables[kind].get(name)
        if got is None or text not in got:
            problems.append(f"{kind} {name}: expected {text}, got {got}")
    return problems


def cxx_string_lines(data: str, width: int = 96) -> str:
    if not data:
        return '    ""'
    return "\n".join('    "%s"' % data[i:i + width] for i in range(0, len(data), width))


def render(kind: str, table: dict[str, list[str]], sources: str) -> str:
    names, guids, rows = [], [], []
    name_offset = 0
    for name, texts in table.items():
        assert len(name) < 1 << 16 and len(texts) < 1 << 16
        rows.append((name_offset, len(guids), len(name), len(texts)))
        names.append(name)
        name_offset += len(name)
        guids.extend(texts)
    symbol = "COM_CLASS_DATA" if kind == CLASS else "COM_INTERFACE_DATA"
    lines = [
        "// Generated by src/velk/features/com/generated/gen_com_tables.py; do not edit.",
        f"// Source: {sources}.",
        f"// The COM {kind} table: {len(table)} names, {len(guids)} GUID texts.",
        '#include "velk/features/com/com_data.h"',
        "",
        "namespace velk::com::detail {",
        "namespace {",
        "",
        "// The names back to back, sorted bytewise.",
        "constexpr char NAMES[] =",
        cxx_string_lines("".join(names)) + ";",
        "",
        "// The GUID texts, 36 characters each, grouped by name in table order.",
        "constexpr char GUIDS[] =",
        "\n".join('    "%s"' % g for g in guids) + ";",
        "",
        "// {name offset, first GUID, name length, GUID count}",
        "constexpr ComRow ROWS[] = {",
    ]
    lines += ["    {%d, %d, %d, %d}," % r for r in rows]
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        f"extern constinit const ComTableData {symbol} = {{NAMES, sizeof(NAMES) - 1, GUIDS, {len(guids)}, ROWS, {len(rows)}}};",
        "",
        "}  // namespace velk::com::detail",
        "",
    ]
    return "\n".join(lines)


def stats(kind: str, table: dict[str, list[str]]) -> str:
    texts = [t for ts in table.values() for t in ts]
    per = defaultdict(int)
    for ts in table.values():
        per[min(len(ts), 4)] += 1
    upper = sum(1 for t in texts if t.upper() == t and t.lower() != t)
    lower = sum(1 for t in texts if t.lower() == t and t.upper() != t)
    caseless = len(texts) - upper - lower
    return (f"{kind}: {len(table)} names, {len(texts)} GUID texts; with 1/2/3/more GUIDs: "
            f"{per[1]}/{per[2]}/{per[3]}/{per[4]}; upper {upper}, lower {lower}, no letters {caseless}")


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--include", default=DEFAULT_INCLUDE)
    parser.add_argument("--out-dir", default=here)
    parser.add_argument("--libs", default=DEFAULT_LIBS,
                        help="directory of mingw-w64's x86-64 libraries ('' to read headers only)")
    parser.add_argument("--stats", action="store_true", help="print table sizes")
    args = parser.parse_args()
    if not os.path.isdir(args.include):
        print(f"no headers at {args.include} (install mingw-w64-common)", file=sys.stderr)
        return 1
    collector = read_headers(args.include)
    if args.libs:
        if not os.path.isdir(args.libs):
            print(f"no libraries at {args.libs} (install mingw-w64-x86-64-dev)", file=sys.stderr)
            return 1
        read_libraries(args.libs, collector)
    tables = build_tables(collector)
    problems = check_reference_rows(tables)
    if problems:
        print("reference rows do not hold:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    sources = "the mingw-w64 headers (mingw-w64-common)"
    if args.libs:
        sources += " and GUID libraries (mingw-w64-x86-64-dev)"
    for kind, filename in ((CLASS, "classes.cpp"), (INTERFACE, "interfaces.cpp")):
        with open(os.path.join(args.out_dir, filename), "w", newline="\n") as fh:
            fh.write(render(kind, tables[kind], sources))
    if args.stats:
        for kind in (CLASS, INTERFACE):
            print(stats(kind, tables[kind]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
