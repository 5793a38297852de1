#!/usr/bin/env python3
"""Grows a DRAKVUF log of about the given size from the rule fixture
(tests/data/drakvuf/rules_dynamic.log), for the benchmark (bench/bench_drakvuf_run.cpp):

    scripts/make_large_drakvuf_log.py OUT.log [SIZE_MB] [--processes N] [--threads N] [--noise N]

The log has N processes (default 24) of N threads (default 8); their calls cycle through
every apimon and syscall record of the fixture, thread after thread, and, as in real
traces, each fixture call is followed by NOISE (default 16) calls that match no rule (time
queries, handle closes, waits). After every call comes one line of another plugin
(procmon, filetracer, regmon, memdump, tlsmon, as DRAKVUF writes them), so half the lines
belong to plugins the reader passes over. Written as it is made; keep the output out of the
repository.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "data", "drakvuf", "rules_dynamic.log")

OTHERS = [
    {"Plugin": "procmon", "TimeStamp": "", "PID": 0, "PPID": 0, "TID": 0, "UserName": "SessionUser", "UserId": 1,
     "ProcessName": "\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe", "Method": "NtCreateUserProcess",
     "EventUID": "0x1", "NewPid": 0, "NewProcessName": "\\??\\C:\\Windows\\System32\\conhost.exe",
     "CommandLine": "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1", "Status": "0x0"},
    {"Plugin": "filetracer", "TimeStamp": "", "PID": 0, "PPID": 0, "TID": 0, "UserName": "SessionUser", "UserId": 1,
     "ProcessName": "\\Device\\HarddiskVolume2\\Windows\\explorer.exe", "Method": "NtQueryAttributesFile",
     "EventUID": "0x2", "FileName": "\\??\\C:\\Users\\analyst\\AppData\\Local\\Microsoft\\Windows\\Caches\\x.db",
     "FileAttributes": "0x20", "Status": "0x0"},
    {"Plugin": "regmon", "TimeStamp": "", "PID": 0, "PPID": 0, "TID": 0, "UserName": "SessionUser", "UserId": 1,
     "ProcessName": "\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe", "Method": "NtQueryValueKey",
     "EventUID": "0x3", "Key": "\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters",
     "ValueName": "Domain", "Value": ""},
    {"Plugin": "memdump", "TimeStamp": "", "PID": 0, "PPID": 0, "TID": 0, "ProcessName": "\\Device\\a.exe",
     "Method": "NtFreeVirtualMemory", "EventUID": "0x4", "DumpReason": "Possible binary detected",
     "DumpPID": 0, "DumpAddr": "0x1f0000", "DumpSize": "0x1000", "DumpFilename": "memdumps/1f0000_5fd7dc6d.bin",
     "DumpsCount": 1},
    {"Plugin": "tlsmon", "TimeStamp": "", "PID": 0, "PPID": 0, "TID": 0, "ProcessName": "\\Device\\lsass.exe",
     "Method": "SslGenerateMasterKey", "EventUID": "0x5", "client_random": "5fd7dc6d" * 8,
     "master_key": "a1b2c3d4" * 12},
]


NOISE = [
    {"Plugin": "syscall", "Method": "NtClose", "Module": "nt", "vCPU": 1, "CR3": "0x1aa000", "Syscall": 15,
     "NArgs": 1, "Handle": "0x2f4"},
    {"Plugin": "syscall", "Method": "NtQueryPerformanceCounter", "Module": "nt", "vCPU": 0, "CR3": "0x1aa000",
     "Syscall": 49, "NArgs": 2, "PerformanceCounter": "0x14fd60", "PerformanceFrequency": "0x0"},
    {"Plugin": "apimon", "Event": "api_called", "Method": "GetTickCount64", "CLSID": None,
     "CalledFrom": "0x7ff705d33a0e", "ReturnValue": "0x5a3c1f", "FromModule": "a.exe", "Arguments": []},
    {"Plugin": "syscall", "Method": "NtWaitForSingleObject", "Module": "nt", "vCPU": 1, "CR3": "0x1aa000",
     "Syscall": 4, "NArgs": 3, "Handle": "0x1d8", "Alertable": "0x0", "Timeout": "0x14fb10"},
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("size_mb", nargs="?", type=float, default=1100.0)
    ap.add_argument("--processes", type=int, default=24)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--noise", type=int, default=16)
    args = ap.parse_args()
    target = int(args.size_mb * 1e6)
    calls = []
    with open(FIXTURE) as f:
        for line in f:
            r = json.loads(line)
            if r.get("Plugin") == "syscall" or r.get("Event") == "api_called":
                calls.append(r)
    written = 0
    clock = [1767268800.0]
    slot = 0  # which thread of which process writes next

    def emit(chunk, record, pid, tid, name):
        clock[0] += 0.0000125
        ts = "%.6f" % clock[0]
        c = dict(record)
        c.update({"TimeStamp": ts, "PID": pid, "PPID": 1000, "TID": tid, "UserId": 1, "EventUID": hex(len(chunk)),
                  "ProcessName": "\\Device\\HarddiskVolume2\\Users\\analyst\\" + name})
        chunk.append(json.dumps(c))
        others_written[0] += 1
        o = dict(OTHERS[others_written[0] % len(OTHERS)])
        o.update({"TimeStamp": ts, "PID": pid, "TID": tid})
        chunk.append(json.dumps(o))

    others_written = [0]  # lines of other plugins so far
    with open(args.out, "w") as out:
        while written < target:
            chunk = []
            for r in calls:
                p, t = divmod(slot % (args.processes * args.threads), args.threads)
                slot += 1
                pid = 4000 + 4 * p
                tid = pid + 4 * (t + 1)
                name = "proc%02d.exe" % p
                emit(chunk, r, pid, tid, name)
                for n in range(args.noise):
                    emit(chunk, NOISE[n % len(NOISE)], pid, tid, name)
            text = "\n".join(chunk) + "\n"
            out.write(text)
            written += len(text)
    print(f"{args.out}: {written / 1e6:.0f} MB")


if __name__ == "__main__":
    main()
