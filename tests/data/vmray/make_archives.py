#!/usr/bin/env python3
"""Writes the VMRay archive fixtures of this directory: zip archives of the shape VMRay's
dynamic analysis archives have, with the analysis summary (logs/summary_v2.json: records
with "_type" keys, references as {"_type": "reference", "path": [...]}), the function log
(logs/flog.xml: monitor_process, monitor_thread and fncall elements with in and out
parameters, pointers whose deref is a string, a number or a structure of members) and the
sample file under internal/static_analyses/<sha256>/objects/files/<sha256>.

    python3 tests/data/vmray/make_archives.py    # rewrites the *.zip fixtures here

The encrypted archives are written with the zip program (`zip -P`, traditional PKWARE
encryption), with the password velk uses by default ("infected"); wrong_password.zip with
another one. rules_dynamic.zip records the behaviours of ../cape/rule_fixtures.py as VMRay's
monitor sees them: native calls in their Zw spelling (ZwCreateFile where the CAPE fixture
has NtCreateFile), strings as dereferenced pointers with doubled backslashes, numbers as
hexadecimal. tests/cli/vmray.sh checks the dynamic rules there as on the CAPE fixture.
scripts/make_large_vmray_archive.py grows an archive from these for the benchmark.
"""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cape"))

PASSWORD = "infected"
SAMPLE = (b"MZ" + b"\x00" * 62 + b"velk VMRay fixture sample\x00\x00\x00" + "wide fixture string".encode("utf-16le")
          + b"\x00\x00http://fixture.invalid/payload\x00")
SHA256 = hashlib.sha256(SAMPLE).hexdigest()


def ref(*path):
    return {"_type": "reference", "path": list(path), "source": "logs/summary_v2.json"}


def summary(processes, sample_type="Windows Exe (x86-64)", imports=None, elf=False):
    static = {"_type": "static_data"}
    if elf:
        static["elf"] = {"_type": "elf", "sections": [
            {"_type": "elf.section", "header": {"_type": "elf.section_header", "sh_name": n, "sh_addr": a}}
            for n, a in ((".text", 0x401000), (".comment", 0), (".symtab", 0))]}
    else:
        imports = imports or {"KERNEL32.dll": ["CreateFileW", "WriteFile"], "ADVAPI32.dll": ["RegSetValueExW"]}
        address = 0x140017000
        out = []
        for dll, names in imports.items():
            apis = []
            for n in names:
                apis.append({"_type": "pe.api_import", "address": address, "api": {"_type": "pe.api", "name": n},
                             "hint": 1, "thunk_rva": address - 0x140000000})
                address += 8
            out.append({"_type": "pe.import", "dll": dll, "apis": apis})
        static["pe"] = {"_type": "pe", "basic_info": {"_type": "pe.basic_info", "image_base": 0x140000000,
                                                      "machine_type": "amd64"},
                        "exports": [{"_type": "pe.export", "address": 0x140001000,
                                     "api": {"_type": "pe.api", "name": "Start", "ordinal": 1}}],
                        "imports": out,
                        "sections": [{"_type": "pe.section", "name": n, "virtual_address": 0x1000 * (i + 1),
                                      "entropy": 5.1} for i, n in enumerate((".text", ".rdata", ".data"))]}
    procs = {}
    for i, p in enumerate(processes):
        r = {"_type": "process", "monitor_id": p["monitor_id"], "os_pid": p["pid"], "image_name": p["name"],
             "filename": "c:\\users\\analyst\\" + p["name"], "monitor_reason": "analysis_target",
             "cmd_line": '"C:\\Users\\analyst\\%s"' % p["name"], "bitness": 64}
        parent = [k for k, q in enumerate(processes) if q["pid"] == p["ppid"]]
        if parent:
            r["ref_parent_process"] = ref("processes", "process_%d" % parent[0])
        procs["process_%d" % i] = r
    return {
        "_type": "summary", "version": "2.1",
        "analysis_metadata": {"_type": "analysis_metadata", "sample_type": sample_type,
                              "submission_filename": "sample.exe", "analysis_duration": 120.0},
        "files": {
            "file_0": {"_type": "file", "is_sample": False, "categories": ["dropped"],
                       "hash_values": {"_type": "hash_values", "md5": "0" * 32, "sha1": "0" * 40, "sha256": "0" * 64}},
            "file_1": {"_type": "file", "is_sample": True, "categories": ["sample"],
                       "hash_values": {"_type": "hash_values", "md5": hashlib.md5(SAMPLE).hexdigest().upper(),
                                       "sha1": hashlib.sha1(SAMPLE).hexdigest(), "sha256": SHA256.upper()},
                       "ref_static_data": ref("static_data", "static_data_0")},
        },
        "static_data": {"static_data_0": static},
        "processes": procs,
        "filenames": {"filename_0": {"_type": "filename", "filename": "C:\\Users\\analyst\\AppData\\Local\\Temp\\x.tmp"}},
        "mutexes": {"mutex_0": {"_type": "mutex", "name": "Global\\FixtureMutex", "operations": ["create"]}},
        "domains": {"domain_0": {"_type": "domain", "domain": "fixture.invalid"}},
        "ip_addresses": {"ip_address_0": {"_type": "ip_address", "ip_address": "192.0.2.7"}},
        "registry_records": {"registry_record_0": {"_type": "registry_record",
                                                   "reg_key_name": "HKEY_CURRENT_USER\\Software\\Fixture"}},
        "vti": {"_type": "vti", "matches": {}},
    }


def attrs(**kw):
    return " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in kw.items())


def param(name, value):
    """A parameter as the monitor writes it: numbers as unsigned_32bit values, strings as
    pointers whose deref is the text (backslashes doubled), lists as an empty pointer."""
    if isinstance(value, list):
        return "<param %s/>" % attrs(name=name, type="ptr", value="0x0")
    s = str(value)
    try:
        n = int(s, 16) if s.lower().startswith("0x") else int(s)
        return "<param %s/>" % attrs(name=name, type="unsigned_32bit", value=hex(n & 0xFFFFFFFF))
    except ValueError:
        return '<param %s><deref %s/></param>' % (attrs(name=name, type="ptr", value="0x2a1f00"),
                                                  attrs(type="str", value=s.replace("\\", "\\\\")))


def flog(processes, version="2"):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           "<analysis %s>" % attrs(log_version=version, analyzer_version="2024.1.0")]
    fid = 0
    for p in processes:
        out.append("<monitor_process %s/>" % attrs(ts=0, process_id=p["monitor_id"], image_name=p["name"],
                                                  filename="c:\\users\\analyst\\" + p["name"], os_pid=hex(p["pid"]),
                                                  monitor_reason="analysis_target", parent_id=0,
                                                  os_parent_pid=hex(p["ppid"]), bitness=64))
        for tid, (mtid, _) in p["threads"].items():
            out.append("<monitor_thread %s/>" % attrs(ts=0, thread_id=mtid, process_id=p["monitor_id"], os_tid=hex(tid)))
    for p in processes:
        for tid, (mtid, calls) in p["threads"].items():
            for c in calls:
                # Ids of one thread need not be consecutive: other threads' calls lie between.
                fid += 3
                out.append("<fncall %s>" % attrs(fncall_id=fid, process_id=p["monitor_id"], thread_id=mtid,
                                                 name=c["api"], addr="0x7ff600001000", **{"from": "0x140001234"}))
                if c["args"]:
                    out.append("<in>" + "".join(param(n, v) for n, v in c["args"]) + "</in>")
                out.append('<out><param name="ret_val" type="unsigned_32bit" value="%s"/></out>' % c["ret"])
                out.append("</fncall>")
                out.append("<fnret %s/>" % attrs(fncall_id=fid, addr="0x7ff600001000", **{"from": "0x140001234"}))
    out.append("</analysis>")
    return "\n".join(out) + "\n"


def members(summary_data, flog_text, with_sample=True):
    m = {"logs/summary_v2.json": json.dumps(summary_data, indent=1).encode(), "logs/flog.xml": flog_text.encode()}
    if with_sample:
        m["internal/static_analyses/%s/objects/files/%s" % (SHA256, SHA256)] = SAMPLE
    return m


def write_zip(name, files, password=None):
    path = os.path.join(HERE, name)
    if os.path.exists(path):
        os.remove(path)
    if password is None:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for member, data in files.items():
                info = zipfile.ZipInfo(member, date_time=(2026, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for member, data in files.items():
            p = os.path.join(tmp, member)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            os.utime(p, (1767225600, 1767225600))
        subprocess.run(["zip", "-q", "-X", "-D", "-P", password, path] + list(files), cwd=tmp, check=True)


class VMRay:
    """The adapter rule_fixtures.write_all writes through."""

    def arg(self, name, value, pretty=None):
        return (name, value)

    def call(self, api, *args, ret="0x00000000", **_):
        if api.startswith("Nt"):
            api = "Zw" + api[2:]
        return {"api": api, "args": list(args), "ret": hex(int(ret, 16))}

    def process(self, pid, name, threads, ppid=1000):
        self.monitor = getattr(self, "monitor", 0) + 1
        mon = self.monitor
        return {"pid": pid, "ppid": ppid, "name": name, "monitor_id": mon,
                "threads": {tid: (mon * 100 + i + 1, calls) for i, (tid, calls) in enumerate(threads.items())}}

    def report(self, processes, name="sample.exe"):
        return processes

    def write(self, filename, processes):
        write_zip(filename.replace(".json", ".zip"), members(summary(processes), flog(processes)))


def basic_processes():
    return [
        {"pid": 2000, "ppid": 1000, "name": "sample.exe", "monitor_id": 1, "threads": {
            2004: (1, [
                {"api": "RegSetValueExW", "args": [("hKey", "0x44"), ("lpValueName", "Updater"), ("dwType", "1"),
                                                   ("lpData", "C:\\Users\\analyst\\AppData\\Local\\Temp\\updater.exe")],
                 "ret": "0x0"},
                {"api": "CreateProcessW", "args": [("lpApplicationName", "0"),
                                                   ("lpCommandLine", "cmd.exe /c whoami"),
                                                   ("dwCreationFlags", "0x08000000")], "ret": "0x1"},
            ]),
            2008: (2, [{"api": "Sleep", "args": [("dwMilliseconds", "0x10")], "ret": "0x0"}]),
        }},
        {"pid": 2100, "ppid": 2000, "name": "cmd.exe", "monitor_id": 2, "threads": {
            2104: (3, [{"api": "GetUserNameW", "args": [("lpBuffer", "analyst")], "ret": "0x1"}])}},
    ]


def basic():
    procs = basic_processes()
    text = flog(procs)
    # A structure behind a pointer (its members are not features), a call without in
    # parameters, and a process only the function log knows.
    text = text.replace("</analysis>", """<monitor_process ts="0" process_id="3" image_name="conhost.exe" filename="c:\\windows\\system32\\conhost.exe" os_pid="0x900" monitor_reason="child" parent_id="1" os_parent_pid="0x7d0"/>
<monitor_thread ts="0" thread_id="4" process_id="3" os_tid="0x904"/>
<fncall fncall_id="0x40" process_id="3" thread_id="4" name="NtQuerySystemInformation">
<in><param name="SystemInformationClass" type="unsigned_32bit" value="0x5"/><param name="SystemInformation" type="ptr" value="0x2a0000"><deref type="container"><member name="NextEntryOffset" type="unsigned_32bit" value="0x100"/><member name="ImageName" type="ptr" value="0x2a0100"><deref type="str" value="System"/></member></deref></param></in>
<out><param name="ret_val" type="signed_32bit" value="0"/></out>
</fncall>
<fncall fncall_id="0x41" process_id="3" thread_id="4" name="GetTickCount"><out><param name="ret_val" type="unsigned_32bit" value="0x1234"/></out></fncall>
</analysis>""")
    s = summary(procs)
    write_zip("basic.zip", members(s, text), PASSWORD)
    write_zip("basic_plain.zip", members(s, text))
    write_zip("wrong_password.zip", members(s, text), "notright")


if __name__ == "__main__":
    basic()
    import rule_fixtures  # noqa: E402  (../cape)
    rule_fixtures.write_all(VMRay())
