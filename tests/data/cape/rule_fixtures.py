"""The dynamic rule fixture: one process per behaviour, written with make_reports.py.

rules_dynamic.json holds a process for each dynamic rule (and for the near misses the
rules must not take for it); tests/cli/cape_rules.sh names, per process id, the rules
that must and must not match there. The calls carry their arguments as CAPE writes them:
numbers as hexadecimal or decimal strings, paths in full, symbolic names in pretty_value.
"""

import glob
import importlib
import os
from types import SimpleNamespace


def helpers(m):
    """The call builders every fixture module writes with, bound to one output format."""
    call, arg, process = m.call, m.arg, m.process
    SELF = "0xffffffff"

    def cp(cmd, flags="0x00000000", pretty=None):
        return call("CreateProcessInternalW", arg("ApplicationName", ""), arg("CommandLine", cmd),
                    arg("CreationFlags", flags, pretty), arg("ProcessId", "3999"), arg("ThreadId", "4000"),
                    category="process")

    def create_file(name, access="0x40100080"):
        return call("NtCreateFile", arg("FileHandle", "0x00000100"), arg("DesiredAccess", access),
                    arg("FileName", name), arg("CreateDisposition", "5", "FILE_OVERWRITE_IF"),
                    arg("ShareAccess", "0"), category="filesystem")

    def read_file(name="C:\\Users\\analyst\\Documents\\report.docx"):
        return call("NtReadFile", arg("FileHandle", "0x00000100"), arg("HandleName", name),
                    arg("Buffer", "PK\\x03\\x04"), arg("Length", "4096"), category="filesystem")

    def write_file(name="C:\\Users\\analyst\\Documents\\report.docx"):
        return call("NtWriteFile", arg("FileHandle", "0x00000104"), arg("HandleName", name),
                    arg("Buffer", "\\x8f\\x1a"), arg("Length", "4096"), category="filesystem")

    encrypt = call("CryptEncrypt", arg("CryptKey", "0x00a1b2c0"), arg("Final", "1"),
                   arg("Buffer", "PK\\x03\\x04"), category="crypto")

    def set_value(full, data, api="NtSetValueKey"):
        return call(api, arg("KeyHandle", "0x00000120"), arg("Type", "1", "REG_SZ"), arg("Buffer", data),
                    arg("FullName", full), category="registry")

    def query_value(full, name):
        return call("NtQueryValueKey", arg("KeyHandle", "0x00000124"), arg("ValueName", name),
                    arg("FullName", full), arg("Data", "x"), category="registry")

    def service(start, stype, error="1"):
        return call("CreateServiceW", arg("ServiceControlHandle", "0x00cc1000"), arg("ServiceName", "fixsvc"),
                    arg("DisplayName", "Fixture service"), arg("DesiredAccess", "0x000f01ff"),
                    arg("ServiceType", stype), arg("StartType", start), arg("ErrorControl", error),
                    arg("BinaryPathName", "C:\\Windows\\fixsvc.exe"), category="services")

    scm = call("OpenSCManagerW", arg("MachineName", ""), arg("DatabaseName", ""),
               arg("DesiredAccess", "0x000f003f"), category="services")
    open_token = call("NtOpenProcessToken", arg("ProcessHandle", "0x00000200"), arg("DesiredAccess", "0x0000000a"),
                      arg("TokenHandle", "0x00000204"), category="process")
    dup_token = call("DuplicateTokenEx", arg("ExistingTokenHandle", "0x00000204"),
                     arg("ImpersonationLevel", "2"), arg("TokenType", "1"), category="process")

    def processes():
        """A list and the function that adds one process to it: proc(pid, name, *threads),
        each thread a list of calls (thread ids pid+4, pid+8, ...)."""
        P = []

        def proc(pid, name, *threads):
            P.append(process(pid, name, {pid + 4 * (i + 1): t for i, t in enumerate(threads)}, ppid=2999))
        return P, proc

    return SimpleNamespace(call=call, arg=arg, SELF=SELF, cp=cp, create_file=create_file, read_file=read_file,
                           write_file=write_file, encrypt=encrypt, set_value=set_value, query_value=query_value,
                           service=service, scm=scm, open_token=open_token, dup_token=dup_token,
                           processes=processes)


def write_base(m, h):
    call, arg, SELF = h.call, h.arg, h.SELF
    cp, create_file, read_file, write_file = h.cp, h.create_file, h.read_file, h.write_file
    encrypt, set_value, query_value, service = h.encrypt, h.set_value, h.query_value, h.service
    scm, open_token, dup_token = h.scm, h.open_token, h.dup_token
    P, proc = h.processes()

    # ---- call scope
    proc(3010, "hidden.exe", [cp("C:\\Windows\\system32\\cmd.exe /c echo", "0x08000000", "CREATE_NO_WINDOW")])
    proc(3011, "visible.exe", [cp("C:\\Windows\\system32\\notepad.exe", "0x00000010", "CREATE_NEW_CONSOLE")])
    proc(3020, "rwxremote.exe", [call("NtAllocateVirtualMemory", arg("ProcessHandle", "0x00000300"),
                                      arg("BaseAddress", "0x00000000"), arg("RegionSize", "0x00001000"),
                                      arg("Protection", "0x00000040", "PAGE_EXECUTE_READWRITE"), category="process")])
    proc(3021, "rwxself.exe", [call("NtAllocateVirtualMemory", arg("ProcessHandle", SELF),
                                    arg("BaseAddress", "0x00000000"), arg("RegionSize", "0x00001000"),
                                    arg("Protection", "0x00000040", "PAGE_EXECUTE_READWRITE"), category="process")])
    proc(3030, "openall.exe", [call("NtOpenProcess", arg("ProcessHandle", "0x00000310"),
                                    arg("DesiredAccess", "0x001fffff", "PROCESS_ALL_ACCESS"),
                                    arg("ProcessIdentifier", "672"), category="process")])
    proc(3040, "rawdisk.exe", [create_file("\\??\\PhysicalDrive0", "0xc0100080")])
    proc(3050, "machineguid.exe", [query_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid",
                                               "MachineGuid")])
    proc(3060, "tempdll.exe", [call("LdrLoadDll", arg("Flags", "0x00000000"),
                                    arg("FileName", "C:\\Users\\analyst\\AppData\\Local\\Temp\\x\\helper.dll"),
                                    arg("BaseAddress", "0x6a000000"), category="system")])
    startup = "C:\\Users\\analyst\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\"
    proc(3070, "startupfile.exe", [create_file(startup + "update.lnk")])
    proc(3071, "startupcopy.exe", [call("CopyFileExW", arg("ExistingFileName", "C:\\Users\\analyst\\startupcopy.exe"),
                                        arg("NewFileName", startup + "startupcopy.exe"), category="filesystem")])
    proc(3080, "myip.exe", [call("GetAddrInfoW", arg("NodeName", "api.ipify.org"), arg("ServiceName", "443"),
                                 category="network")])
    proc(3090, "autosvc.exe", [scm, service("2", "0x00000010")])
    proc(3091, "demandsvc.exe", [service("3", "0x00000010")])  # near miss of both service rules
    proc(3092, "driversvc.exe", [service("3", "1"), call("NtLoadDriver", arg("DriverServiceName",
                                 "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fixdrv"), category="system")])
    proc(3100, "nodefender.exe", [set_value(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\DisableAntiSpyware", "1")])
    proc(3110, "clearlog.exe", [cp("wevtutil.exe cl Security")])
    proc(3120, "schtask.exe", [cp("schtasks.exe /create /tn updater /tr C:\\Users\\analyst\\u.exe /sc onlogon")])
    proc(3130, "bios.exe", [query_value("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\SystemBiosVersion",
                                        "SystemBiosVersion")])
    proc(3140, "recon.exe", [cp("whoami /all"), cp("ipconfig /all"), cp("cmd.exe /c net user")])
    proc(3141, "onerecon.exe", [cp("cmd.exe /c tasklist /v")])  # one command only
    proc(3150, "adduser.exe", [cp("net user backdoor P4ssw0rd! /add")])
    proc(3160, "hidewin.exe", [call("ShowWindow", arg("hWnd", "0x000301a2"), arg("nCmdShow", "0", "SW_HIDE"),
                                    category="ui")])
    run = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\"
    proc(3170, "runtemp.exe", [set_value(run + "updater", "C:\\Users\\analyst\\AppData\\Local\\Temp\\u.exe",
                                         "RegSetValueExW")])
    proc(3171, "runprogfiles.exe", [set_value(run + "vendor", "C:\\Program Files\\Vendor\\agent.exe",
                                              "RegSetValueExW")])  # near miss: not user-writable
    proc(3180, "writepe.exe", [call("NtWriteVirtualMemory", arg("ProcessHandle", "0x00000330"),
                                    arg("BaseAddress", "0x00400000"), arg("Buffer", "MZ\\x90\\x00\\x03\\x00"),
                                    arg("BufferLength", "4096"), category="process")])
    proc(3190, "ntdelete.exe", [call("NtSetInformationFile", arg("FileHandle", "0x00000140"),
                                     arg("HandleName", "C:\\Users\\analyst\\old.log"),
                                     arg("FileInformationClass", "13", "FileDispositionInformation"),
                                     category="filesystem")])
    proc(3191, "ntrename.exe", [call("NtSetInformationFile", arg("FileHandle", "0x00000140"),
                                     arg("HandleName", "C:\\Users\\analyst\\a.txt"),
                                     arg("FileInformationClass", "10", "FileRenameInformation"),
                                     category="filesystem")])

    # ---- thread scope
    proc(3200, "encrypt.exe", [read_file(), encrypt, write_file(),
                               call("MoveFileWithProgressW", arg("ExistingFileName", "C:\\d\\a.docx"),
                                    arg("NewFileName", "C:\\d\\a.docx.locked"), category="filesystem")])
    proc(3201, "splitcrypt.exe", [read_file(), encrypt], [write_file()])  # near miss: two threads
    proc(3210, "download.exe", [call("InternetReadFile", arg("InternetHandle", "0x00cc0004"),
                                     arg("Buffer", "MZ\\x90"), category="network"), write_file("C:\\Users\\analyst\\p.bin")])
    proc(3220, "tokensteal.exe", [open_token, dup_token,
                                  call("ImpersonateLoggedOnUser", arg("TokenHandle", "0x00000208"), category="process")])
    proc(3221, "tokensplit.exe", [open_token, dup_token],
         [call("ImpersonateLoggedOnUser", arg("TokenHandle", "0x00000208"), category="process")])  # near miss
    proc(3230, "tokenproc.exe", [dup_token, call("CreateProcessWithTokenW", arg("TokenHandle", "0x00000208"),
                                                 arg("CommandLine", "cmd.exe"), category="process")])
    proc(3240, "service.exe", [scm, service("3", "0x00000010"),
                               call("StartServiceW", arg("ServiceHandle", "0x00cc1004"), arg("Arguments", []),
                                    category="services")])
    proc(3250, "dropper.exe", [create_file("C:\\Users\\analyst\\AppData\\Local\\Temp\\stage2.exe"),
                               write_file("C:\\Users\\analyst\\AppData\\Local\\Temp\\stage2.exe")],
         [cp("C:\\Users\\analyst\\AppData\\Local\\Temp\\stage2.exe --run")])
    proc(3260, "hosts.exe", [create_file("C:\\Windows\\System32\\drivers\\etc\\hosts"),
                             write_file("C:\\Windows\\System32\\drivers\\etc\\hosts")])
    proc(3261, "readhosts.exe", [create_file("C:\\Windows\\System32\\drivers\\etc\\hosts", "0x80100080"),
                                 read_file("C:\\Windows\\System32\\drivers\\etc\\hosts")])  # near miss
    proc(3270, "wipe.exe", [call("FindFirstFileExW", arg("FileName", "C:\\Users\\analyst\\Documents\\*"),
                                 category="filesystem"),
                            call("FindNextFileW", arg("FindFile", "0x00000170"), category="filesystem"),
                            call("DeleteFileW", arg("FileName", "C:\\Users\\analyst\\Documents\\a.docx"),
                                 category="filesystem")])
    proc(3280, "batch.exe", [create_file("C:\\Users\\analyst\\AppData\\Local\\Temp\\run.bat"),
                             write_file("C:\\Users\\analyst\\AppData\\Local\\Temp\\run.bat"),
                             cp("cmd.exe /c C:\\Users\\analyst\\AppData\\Local\\Temp\\run.bat")])
    proc(3290, "pipe.exe", [call("CreatePipe", arg("ReadPipe", "0x00000150"), arg("WritePipe", "0x00000154"),
                                 category="process"), cp("cmd.exe /c dir"), read_file("pipe")])
    proc(3300, "antidebug.exe", [call("IsDebuggerPresent", category="system", ret="0x00000001"),
                                 call("NtTerminateProcess", arg("ProcessHandle", SELF), arg("ExitCode", "0x00000000"),
                                      category="process")])
    proc(3310, "killer.exe", [call("CreateToolhelp32Snapshot", arg("Flags", "0x00000002"), arg("ProcessId", "0"),
                                   category="process"),
                              call("Process32NextW", arg("SnapshotHandle", "0x00000160"),
                                   arg("ProcessName", "MsMpEng.exe"), arg("ProcessId", "2412"), category="process"),
                              call("NtOpenProcess", arg("ProcessHandle", "0x00000164"),
                                   arg("DesiredAccess", "0x00000001"), arg("ProcessIdentifier", "2412"),
                                   category="process"),
                              call("NtTerminateProcess", arg("ProcessHandle", "0x00000164"),
                                   arg("ExitCode", "0x00000000"), category="process")])

    # ---- process scope: the pieces in different threads
    proc(3400, "ransom.exe", [read_file(), encrypt, write_file()],
         [cp("vssadmin.exe delete shadows /all /quiet")])
    proc(3410, "hollow.exe", [cp("C:\\Windows\\system32\\svchost.exe", "0x00000004", "CREATE_SUSPENDED")],
         [call("NtWriteVirtualMemory", arg("ProcessHandle", "0x00000340"), arg("BaseAddress", "0x00400000"),
               arg("Buffer", "\\x90\\x90"), arg("BufferLength", "2"), category="process")],
         [call("NtResumeThread", arg("ThreadHandle", "0x00000344"), arg("SuspendCount", "1"), category="process")])
    proc(3420, "dlpersist.exe", [call("WinHttpReceiveResponse", arg("RequestHandle", "0x00cc0008"), category="network"),
                                 call("WinHttpReadData", arg("RequestHandle", "0x00cc0008"), arg("Buffer", "MZ"),
                                      category="network"), write_file("C:\\Users\\analyst\\AppData\\Roaming\\u.exe")],
         [set_value(run + "u", "C:\\Users\\analyst\\AppData\\Roaming\\u.exe", "RegSetValueExW")])
    proc(3430, "tokenrun.exe", [open_token, dup_token,
                                call("ImpersonateLoggedOnUser", arg("TokenHandle", "0x00000208"), category="process")],
         [cp("cmd.exe /c echo elevated")])

    m.write("rules_dynamic.json", m.report(P, name="rules_dynamic.exe"))


def write_all(m):
    """rules_dynamic.json, then one fixture per module rule_fixtures_AREA.py beside this file:
    each module's write(m, h) writes rules_AREA.json (and its DRAKVUF and VMRay forms) with
    the builders of helpers(m), and tests/cli names its expectations."""
    h = helpers(m)
    write_base(m, h)
    for path in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "rule_fixtures_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        importlib.import_module(name).write(m, helpers(m))
