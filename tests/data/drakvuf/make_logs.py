#!/usr/bin/env python3
"""Writes the DRAKVUF log fixtures of this directory: JSON lines of the shape DRAKVUF's
plugins write (apimon api_called, dll_loaded and dll_discovered events, syscall records,
and lines of other plugins that the reader passes over).

    python3 tests/data/drakvuf/make_logs.py      # rewrites *.log and *.log.gz here

rules_dynamic.log records the behaviours of ../cape/rule_fixtures.py, as DRAKVUF sees them:
native calls (Nt...) as syscall records with named arguments, Win32 calls as apimon records
with positional arguments (Arg0=...) in their ANSI spelling (RegSetValueExA where the CAPE
fixture has RegSetValueExW), numbers in hexadecimal, strings as apimon prints them (the
address, a colon and the text between double quotes, backslashes doubled).
tests/cli/drakvuf.sh checks that the dynamic rules match there as on the CAPE fixture.
scripts/make_large_drakvuf_log.py grows a log from these for the benchmark.
"""
import gzip
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cape"))

_clock = [1767268800.0]


def tick():
    _clock[0] += 0.000125
    return "%.6f" % _clock[0]


def number(value):
    """CAPE's decimal or hexadecimal text as DRAKVUF's hexadecimal."""
    if isinstance(value, list):
        return "0x0"
    s = str(value)
    try:
        n = int(s, 16) if s.lower().startswith("0x") else int(s)
    except ValueError:
        return None
    return hex(n & 0xFFFFFFFFFFFFFFFF)


def ansi(api):
    if api.endswith("W") and not api.startswith("Nt"):
        return api[:-1] + "A"
    return api


class Drakvuf:
    """The adapter rule_fixtures.write_all writes through."""

    def arg(self, name, value, pretty=None):
        return (name, value)

    def call(self, api, *args, ret="0x00000000", **_):
        return {"api": api, "args": list(args), "ret": ret}

    def process(self, pid, name, threads, ppid=1000):
        return {"pid": pid, "ppid": ppid, "name": name, "threads": threads}

    def report(self, processes, name="sample.exe"):
        return processes

    def write(self, filename, processes):
        write_log(filename.replace(".json", ".log"), processes)


def records(p):
    image = "\\Device\\HarddiskVolume2\\Users\\analyst\\" + p["name"]
    out = []
    for tid, calls in p["threads"].items():
        for c in calls:
            common = {"TimeStamp": tick(), "PID": p["pid"], "PPID": p["ppid"], "TID": tid, "UserId": 1,
                      "ProcessName": image, "EventUID": hex(len(out) + 1)}
            api = c["api"]
            if api.startswith("Nt"):
                r = {"Plugin": "syscall", **common, "Method": api, "Module": "nt", "vCPU": 0, "CR3": "0x1aa000",
                     "Syscall": 85, "NArgs": len(c["args"])}
                for name, value in c["args"]:
                    n = number(value)
                    r[name] = n if n is not None else str(value)
                out.append(r)
            else:
                args = []
                for i, (name, value) in enumerate(c["args"]):
                    n = number(value)
                    if n is None:
                        n = '0x%x:"%s"' % (0x7FF600000000 + 0x100 * i, str(value).replace("\\", "\\\\"))
                    args.append("Arg%d=%s" % (i, n))
                out.append({"Plugin": "apimon", **common, "Method": ansi(api), "Event": "api_called",
                            "CLSID": None, "CalledFrom": "0x7ff705d33a0e", "ReturnValue": number(c["ret"]),
                            "FromModule": p["name"], "Arguments": args})
    return out


def other_plugins(pid):
    """Lines of plugins the reader passes over."""
    return [
        {"Plugin": "procmon", "TimeStamp": tick(), "PID": pid, "PPID": 4, "TID": 8, "Method": "NtCreateUserProcess",
         "Event": "process_created"},
        {"Plugin": "filetracer", "TimeStamp": tick(), "PID": pid, "Method": "NtCreateFile",
         "FileName": "C:\\Windows\\System32\\kernel32.dll"},
        {"Plugin": "apimon", "Event": "dll_discovered", "DllName": "\\Windows\\System32\\kernel32.dll",
         "DllBase": "0x7ff95b970000", "PID": pid},
    ]


def write_log(filename, processes, gz=False):
    lines = []
    for p in processes:
        lines.extend(other_plugins(p["pid"]))
        lines.extend(records(p))
    text = "".join(json.dumps(r) + "\n" for r in lines)
    with open(os.path.join(HERE, filename), "w") as out:
        out.write(text)
    return text


def basic():
    """The log of the command-line tests: a sample and its child, DLL loads, a system call
    with a non-UTF-8 byte in its Method (skipped), an empty line and a cut last line."""
    main = {"pid": 2000, "ppid": 1000, "name": "sample.exe"}
    child = {"pid": 2100, "ppid": 2000, "name": "cmd.exe"}
    image = "\\Device\\HarddiskVolume2\\Users\\analyst\\"
    lines = [
        {"Plugin": "apimon", "Event": "dll_loaded", "DllBase": "0x7ff95ca50000",
         "DllName": "\\Windows\\System32\\KERNEL32.DLL", "PID": 2000,
         "Rva": {"CreateFileA": 92688, "WriteFile": 92272, "CreateProcessA": 533696}},
        {"Plugin": "apimon", "Event": "dll_discovered", "DllName": "\\Windows\\System32\\ntdll.dll",
         "DllBase": "0x7ff95ca50000", "PID": 2000},
        {"Plugin": "procmon", "TimeStamp": "1767268800.000100", "PID": 2000, "Method": "NtCreateUserProcess"},
        {"Plugin": "apimon", "Event": "api_called", "TimeStamp": "1767268800.000300", "PID": 2000, "PPID": 1000,
         "TID": 2004, "UserId": 1, "ProcessName": image + "sample.exe", "Method": "RegSetValueExA",
         "EventUID": "0x10", "CLSID": None, "CalledFrom": "0x401000", "ReturnValue": "0x0", "FromModule": "sample.exe",
         "Arguments": ["Arg0=0x44",
                       'Arg1=0x7ff600000100:"Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\\\\Updater"',
                       "Arg2=0x0", "Arg3=0x1",
                       'Arg4=0x7ff600000200:"C:\\\\Users\\\\analyst\\\\AppData\\\\Local\\\\Temp\\\\updater.exe"',
                       "Arg5=0x40"]},
        # Before the API call in the log, after it in time: the thread sorts it second.
        {"Plugin": "syscall", "TimeStamp": "1767268800.000400", "PID": 2000, "PPID": 1000, "TID": 2004,
         "UserId": 1, "ProcessName": image + "sample.exe", "Method": "NtCreateFile", "EventUID": "0x11",
         "Module": "nt", "vCPU": 0, "CR3": "0x1aa000", "Syscall": 85, "NArgs": 3, "FileHandle": "0x100",
         "DesiredAccess": "0x40100080", "ObjectAttributes": "\\??\\C:\\Users\\analyst\\out.txt"},
        {"Plugin": "syscall", "TimeStamp": "1767268800.000200", "PID": 2000, "PPID": 1000, "TID": 2004,
         "UserId": 1, "ProcessName": image + "sample.exe", "Method": "NtOpenKey", "EventUID": "0x12",
         "Module": "nt", "vCPU": 0, "CR3": "0x1aa000", "Syscall": 18, "NArgs": 2, "KeyHandle": "0x40",
         "ObjectAttributes": "\\REGISTRY\\MACHINE\\SOFTWARE\\Fixture"},
        {"Plugin": "apimon", "Event": "api_called", "TimeStamp": "1767268800.000500", "PID": 2000, "PPID": 1000,
         "TID": 2008, "UserId": 1, "ProcessName": image + "sample.exe", "Method": "CreateProcessA",
         "EventUID": "0x13", "CLSID": None, "CalledFrom": "0x401000", "ReturnValue": "0x1",
         "FromModule": "sample.exe",
         "Arguments": ["Arg0=0x0", 'Arg1=0x7ff600000300:"cmd.exe /c whoami"', "Arg2=0x0", "Arg3=0x0", "Arg4=0x0",
                       "Arg5=0x8000000", "Arg6=0x0", "Arg7=0x0", "Arg8=0x14f8a0", "Arg9=0x14f890"]},
        {"Plugin": "apimon", "Event": "api_called", "TimeStamp": "1767268800.000600", "PID": 2100, "PPID": 2000,
         "TID": 2104, "UserId": 1, "ProcessName": image + "cmd.exe", "Method": "GetUserNameW", "EventUID": "0x14",
         "CLSID": None, "CalledFrom": "0x401000", "ReturnValue": "0x1", "FromModule": "cmd.exe",
         "Arguments": ['Arg0=0x7ff600000400:"analyst"', "Arg1=0x14f8a0"]},
        # A call outside any process.
        {"Plugin": "syscall", "TimeStamp": "1767268800.000700", "PID": 0, "PPID": 0, "TID": 4, "UserId": 0,
         "ProcessName": "System", "Method": "NtClose", "EventUID": "0x15", "Module": "nt", "vCPU": 0,
         "CR3": "0x1aa000", "Syscall": 15, "NArgs": 1, "Handle": "0x4"},
    ]
    text = "".join(json.dumps(r) + "\n" for r in lines)
    # A system call whose Method holds a byte that is not UTF-8: the line is skipped.
    bad = json.dumps({"Plugin": "syscall", "TimeStamp": "1767268800.000800", "PID": 2000, "PPID": 1000, "TID": 2004,
                      "UserId": 1, "ProcessName": image + "sample.exe", "Method": "NtDeleteFileXX",
                      "EventUID": "0x16", "Module": "nt", "vCPU": 0, "CR3": "0x1aa000", "Syscall": 9, "NArgs": 0})
    raw = text.encode() + b"\n" + bad.encode().replace(b"XX", b"\xff\xfe") + b"\n"
    raw += b'{"Plugin": "syscall", "TimeStamp": "1767268800.000900", "PID": 2000'  # cut short
    with open(os.path.join(HERE, "basic.log"), "wb") as out:
        out.write(raw)
    with gzip.GzipFile(os.path.join(HERE, "basic.log.gz"), "wb", mtime=0) as out:
        out.write(raw)


if __name__ == "__main__":
    basic()
    import rule_fixtures  # noqa: E402  (../cape)
    rule_fixtures.write_all(Drakvuf())
