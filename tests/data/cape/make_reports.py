#!/usr/bin/env python3
"""Writes the CAPE report fixtures of this directory: small reports of the shape CAPE 2.4
writes ("lite" reports: PE data under target.file.pe and no top-level "static", thread ids
as strings, argument values that are lists, "repeated" counts, "pretty_value" beside some
values, a "file_activities" record per process, no "malscore" or "procmemory").

    python3 tests/data/cape/make_reports.py      # rewrites the *.json fixtures here

Each rule fixture (rules_*.json) holds one process per behaviour; tests/cli/cape_rules.sh
lists the rules each must match. scripts/make_large_cape_report.py grows a report from
these to any size for the benchmark.
"""
import copy
import gzip
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

TYPE_PE64 = "PE32+ executable (console) x86-64, for MS Windows"
TYPE_PE32 = "PE32 executable (GUI) Intel 80386, for MS Windows"
TYPE_SCRIPT = "ASCII text, with CRLF line terminators"

ENVIRON = {
    "UserName": "analyst",
    "ComputerName": "FIXTURE-PC",
    "WindowsPath": "C:\\WINDOWS",
    "TempPath": "C:\\Users\\analyst\\AppData\\Local\\Temp\\",
    "CommandLine": "",
    "RegisteredOwner": "",
}


def arg(name, value, pretty=None):
    a = {"name": name, "value": value}
    if pretty is not None:
        a["pretty_value"] = pretty
    return a


def call(api, *args, ret="0x00000000", pretty_return=None, category="misc", status=True, repeated=0):
    c = {
        "timestamp": "2026-01-01 12:00:00,000",
        "thread_id": None,  # set by process()
        "caller": "0x00401000",
        "parentcaller": "0x00400800",
        "category": category,
        "api": api,
        "status": status,
        "return": ret,
        "arguments": list(args),
        "repeated": repeated,
        "id": None,
    }
    if pretty_return is not None:
        c["pretty_return"] = pretty_return
    return c


def process(pid, name, threads, ppid=1000, environ=None):
    """threads: {tid: [call, ...]}; the calls of all threads are interleaved one by one,
    as CAPE lists them."""
    calls = []
    queues = [(tid, list(cs)) for tid, cs in threads.items()]
    while any(q for _, q in queues):
        for tid, q in queues:
            if q:
                c = copy.deepcopy(q.pop(0))
                c["thread_id"] = str(tid)
                calls.append(c)
    for i, c in enumerate(calls):
        c["id"] = i
    env = dict(ENVIRON if environ is None else environ)
    env.setdefault("CommandLine", f'"C:\\Users\\analyst\\{name}"')
    return {
        "process_id": pid,
        "process_name": name,
        "parent_id": ppid,
        "module_path": f"C:\\Users\\analyst\\{name}",
        "first_seen": "2026-01-01 12:00:00,000",
        "calls": calls,
        "threads": [str(t) for t in threads],
        "environ": env,
        "file_activities": {"read_files": [], "write_files": [], "delete_files": []},
    }


def tree(processes):
    by_parent = {}
    for p in processes:
        by_parent.setdefault(p["parent_id"], []).append(p)
    pids = {p["process_id"] for p in processes}

    def node(p):
        return {
            "name": p["process_name"],
            "pid": p["process_id"],
            "parent_id": p["parent_id"],
            "module_path": p["module_path"],
            "children": [node(c) for c in by_parent.get(p["process_id"], [])],
            "threads": p["threads"],
            "environ": p["environ"],
        }

    return [node(p) for p in processes if p["parent_id"] not in pids]


def pe(imports=None, exports=(), sections=(".text", ".rdata", ".data")):
    imports = imports or {"KERNEL32": ["CreateFileW", "WriteFile", "ExitProcess"]}
    out_imports = {}
    address = 0x140017000
    for dll, names in imports.items():
        syms = []
        for n in names:
            syms.append({"address": hex(address), "name": n})
            address += 8
        out_imports[dll] = {"dll": dll + ".dll", "imports": syms}
    return {
        "guest_signers": {"aux_sha1": None, "aux_timestamp": None, "aux_valid": False, "aux_error": True,
                          "aux_error_desc": "No signature found.", "aux_signers": []},
        "digital_signers": [],
        "imagebase": "0x140000000",
        "entrypoint": "0x00001820",
        "ep_bytes": "4883ec28e8f70400004883c428e972fe",
        "peid_signatures": None,
        "reported_checksum": "0x00000000",
        "actual_checksum": "0x000246b9",
        "osversion": "6.0",
        "pdbpath": None,
        "imports": out_imports,
        "exported_dll_name": None,
        "exports": [{"address": hex(0x140001000 + 16 * i), "name": n, "ordinal": i + 1} for i, n in enumerate(exports)],
        "dirents": [{"name": "IMAGE_DIRECTORY_ENTRY_IMPORT", "virtual_address": "0x00020e5c", "size": "0x0000003c"}],
        "sections": [{"name": s, "raw_address": hex(0x400 + 0x1000 * i), "virtual_address": "0x%08x" % (0x1000 * (i + 1)),
                      "virtual_size": "0x00001000", "size_of_data": "0x00001000",
                      "characteristics": "IMAGE_SCN_MEM_READ", "characteristics_raw": "0x40000040",
                      "entropy": "5.10"} for i, s in enumerate(sections)],
        "overlay": None,
        "resources": [],
        "versioninfo": [],
        "imphash": "0512f919e62b5f61bd1d90bb27e64d01",
        "timestamp": "2026-01-01 10:00:00",
        "icon": None, "icon_hash": None, "icon_fuzzy": None, "icon_dhash": None,
        "imported_dll_count": len(imports),
    }


def summary(**lists):
    keys = ["files", "read_files", "write_files", "delete_files", "keys", "read_keys", "write_keys", "delete_keys",
            "executed_commands", "resolved_apis", "mutexes", "created_services", "started_services"]
    return {k: list(lists.get(k, [])) for k in keys}


def report(processes, name="sample.exe", type_=TYPE_PE64, with_pe=True, pe_data=None, summary_data=None,
           version="2.4-CAPE"):
    f = {
        "name": name,
        "path": "/opt/sandbox/storage/binaries/" + "ab" * 32,
        "guest_paths": "",
        "size": 4096,
        "crc32": "CF478C04",
        "md5": "0123456789ABCDEF0123456789ABCDEF",
        "sha1": "0123456789abcdef0123456789abcdef01234567",
        "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
        "sha512": "00" * 64,
        "rh_hash": None,
        "ssdeep": "3:abc:def",
        "type": type_,
        "yara": [], "cape_yara": [], "clamav": [],
        "tlsh": "T1000",
        "sha3_384": "00" * 48,
        "data": None,
        "cape_type_code": 0,
        "cape_type": "",
    }
    if with_pe:
        f["pe"] = pe_data or pe()
    return {
        "curtain": None,
        "info": {"version": version, "started": "2026-01-01 12:00:00", "id": 1, "machine": {"name": "win10"}},
        "target": {"category": "file", "file": f},
        "CAPE": {"payloads": [], "configs": []},
        "network": {"hosts": [], "domains": [], "http": [], "dns": []},
        "signatures": [],
        "behavior": {
            "processtree": tree(processes),
            "summary": summary_data or summary(),
            "processes": processes,
        },
    }


def write(name, data):
    with open(os.path.join(HERE, name), "w") as out:
        json.dump(data, out, indent=1)
        out.write("\n")


# ---------------------------------------------------------------------------------------
# The report of the command-line tests: two processes, a child started by the first, a
# Run-key write, a list argument and pretty values.

def basic():
    main = process(2000, "sample.exe", {
        2004: [
            call("NtOpenKey", arg("KeyHandle", "0x00000040"), arg("DesiredAccess", "0x00020019", "KEY_READ"),
                 arg("ObjectAttributes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture"), category="registry"),
            call("RegSetValueExW", arg("Handle", "0x00000044"),
                 arg("FullName", "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"),
                 arg("Type", "1", "REG_SZ"), arg("Buffer", "C:\\Users\\analyst\\updater.exe"),
                 category="registry"),
            call("CreateProcessInternalW", arg("ApplicationName", ""),
                 arg("CommandLine", "cmd.exe /c whoami"), arg("CreationFlags", "0x08000000", "CREATE_NO_WINDOW"),
                 arg("ProcessId", 2100), category="process", repeated=1),
        ],
        2008: [
            call("StartServiceW", arg("ServiceHandle", "0x0000004c"), arg("Arguments", []), category="services"),
            call("NtDelayExecution", arg("Milliseconds", "-7"), arg("Status", "0x10"), pretty_return="STATUS_SUCCESS",
                 category="system"),
        ],
    })
    child = process(2100, "cmd.exe", {2104: [call("GetUserNameW", arg("UserName", "analyst"), category="misc")]},
                    ppid=2000)
    data = report([main, child],
                  summary_data=summary(keys=["HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"],
                                       files=["C:\\Users\\analyst\\updater.exe"], mutexes=["Global\\FixtureMutex"],
                                       executed_commands=["cmd.exe /c whoami"]))
    write("basic.json", data)
    with gzip.open(os.path.join(HERE, "basic.json.gz"), "wt") as out:
        json.dump(data, out)

    # The same trace of a batch script: no PE analysis, no format or architecture.
    script = report([copy.deepcopy(main)], name="run.bat", type_=TYPE_SCRIPT, with_pe=False)
    write("script_target.json", script)


if __name__ == "__main__":
    basic()
    import rule_fixtures  # noqa: E402  (beside this script)
    rule_fixtures.write_all(sys.modules[__name__])
