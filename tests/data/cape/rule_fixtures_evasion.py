"""Sandbox fixture of the evasion, loading and persistence rules (process ids 5000-5999).

rules_evasion.json (and its DRAKVUF and VMRay forms) holds one process per behaviour, as
the monitor records it: the native calls beneath the documented ones where a sandbox hooks
those (LdrGetProcedureAddress for GetProcAddress, NtDelayExecution for Sleep), arguments by
name. tests/cli/rules_evasion.sh names the rules each process must and must not match.
"""


def write(m, h):
    call, arg, SELF = h.call, h.arg, h.SELF
    cp, create_file, set_value = h.cp, h.create_file, h.set_value
    P, proc = h.processes()

    def lookup(name, module="0x7ffb1a2b0000"):
        return call("LdrGetProcedureAddress", arg("ModuleHandle", module), arg("FunctionName", name),
                    arg("Ordinal", "0"), arg("FunctionAddress", "0x7ffb1a2c1000"), category="system")

    def protect(address="0x7ffb1a2c1000", protection="0x00000040", pretty="PAGE_EXECUTE_READWRITE"):
        return call("NtProtectVirtualMemory", arg("ProcessHandle", SELF), arg("BaseAddress", address),
                    arg("NumberOfBytesProtected", "0x00001000"), arg("NewAccessProtection", protection, pretty),
                    category="process")

    rwx = call("NtAllocateVirtualMemory", arg("ProcessHandle", SELF), arg("BaseAddress", "0x00000000"),
               arg("RegionSize", "0x00001000"), arg("Protection", "0x00000040", "PAGE_EXECUTE_READWRITE"),
               category="process")

    def query_attributes(path):
        return call("NtQueryAttributesFile", arg("FileName", path), category="filesystem")

    def create_thread(flags, pretty=None):
        return call("NtCreateThreadEx", arg("ThreadHandle", "0x00000400"), arg("ProcessHandle", SELF),
                    arg("StartRoutine", "0x00401200"), arg("CreateFlags", flags, pretty), category="threading")

    def query_system(cls, pretty):
        return call("NtQuerySystemInformation", arg("SystemInformationClass", cls, pretty),
                    arg("SystemInformationLength", "2"), category="system")

    HKLM = "HKEY_LOCAL_MACHINE\\"

    # ---- debuggers
    proc(5000, "remotedbg.exe", [call("CheckRemoteDebuggerPresent", arg("ProcessHandle", SELF), category="system")])
    proc(5001, "debugport.exe", [call("NtQueryInformationProcess", arg("ProcessHandle", SELF),
                                      arg("ProcessInformationClass", "7", "ProcessDebugPort"),
                                      arg("ProcessInformationLength", "8"), category="process")])
    proc(5002, "kerneldbg.exe", [query_system("0x23", "SystemKernelDebuggerInformation")])
    proc(5003, "procinfo.exe", [query_system("0x5", "SystemProcessInformation")])  # near miss
    proc(5004, "hidethread.exe", [call("NtSetInformationThread", arg("ThreadHandle", "0xfffffffe"),
                                       arg("ThreadInformationClass", "0x11", "ThreadHideFromDebugger"),
                                       category="threading")])
    proc(5005, "hidenew.exe", [create_thread("0x00000004", "THREAD_CREATE_FLAGS_HIDE_FROM_DEBUGGER")])
    proc(5006, "plainthread.exe", [create_thread("0x00000000")])  # near miss
    proc(5007, "odsdebug.exe", [call("OutputDebugStringA", arg("OutputString", "x"), category="system"),
                                call("GetLastError", category="system", ret="0x00000000")])
    proc(5008, "dbgwindow.exe", [call("FindWindowW", arg("ClassName", "OLLYDBG"), arg("WindowName", ""),
                                      category="ui")])
    proc(5009, "breakin.exe", [lookup("DbgUiRemoteBreakin"), protect()])
    proc(5011, "critical.exe", [call("NtSetInformationProcess", arg("ProcessHandle", SELF),
                                     arg("ProcessInformationClass", "0x1d", "ProcessBreakOnTermination"),
                                     arg("ProcessInformationLength", "4"), category="process")])
    proc(5012, "ioprio.exe", [call("NtSetInformationProcess", arg("ProcessHandle", SELF),
                                   arg("ProcessInformationClass", "0x21", "ProcessIoPriority"),
                                   arg("ProcessInformationLength", "4"), category="process")])  # near miss
    proc(5013, "sehfilter.exe", [call("SetUnhandledExceptionFilter", arg("TopLevelExceptionFilter", "0x00401300"),
                                      category="exception"),
                                 call("RaiseException", arg("ExceptionCode", "0xc0000005"), arg("ExceptionFlags", "0"),
                                      category="exception")])
    proc(5010, "blockinput.exe", [call("BlockInput", arg("fBlockIt", "1"), category="ui")])

    # ---- virtual machines and sandboxes
    proc(5100, "vmdriver.exe", [query_attributes("\\??\\C:\\Windows\\System32\\drivers\\VBoxMouse.sys")])
    proc(5101, "hostsfile.exe", [query_attributes("\\??\\C:\\Windows\\System32\\drivers\\etc\\hosts")])  # near miss
    proc(5102, "vmdevice.exe", [create_file("\\??\\VBoxMiniRdrDN", "0x80100080")])
    proc(5103, "vmwmi.exe", [call("IWbemServices_ExecQuery", arg("QueryLanguage", "WQL"),
                                  arg("Query", "SELECT * FROM Win32_ComputerSystem WHERE Model LIKE '%VMware%'"),
                                  category="misc")])
    proc(5104, "wmimodel.exe", [call("IWbemServices_ExecQuery", arg("QueryLanguage", "WQL"),
                                     arg("Query", "SELECT Model FROM Win32_ComputerSystem"),
                                     category="misc")])  # near miss
    proc(5105, "wine.exe", [lookup("wine_get_version")])
    proc(5106, "vmregistry.exe", [call("NtOpenKey", arg("KeyHandle", "0x00000128"), arg("DesiredAccess", "0x00020019"),
                                       arg("ObjectAttributes", HKLM + "SOFTWARE\\Oracle\\VirtualBox Guest Additions"),
                                       category="registry")])
    proc(5107, "sbmodules.exe", [call("LdrGetDllHandle", arg("DllPath", ""), arg("FileName", "SbieDll.dll"),
                                      arg("ModuleHandle", "0x00000000"), category="system")])
    proc(5108, "mouse.exe", [call("GetCursorPos", arg("x", "640"), arg("y", "480"), category="ui"),
                             call("NtDelayExecution", arg("Milliseconds", "3000"), arg("Status", "Skipped"),
                                  category="system"),
                             call("GetCursorPos", arg("x", "640"), arg("y", "480"), category="ui")])
    proc(5109, "disksize.exe", [call("DeviceIoControl", arg("DeviceHandle", "0x00000130"),
                                     arg("IoControlCode", "0x0007405c", "IOCTL_DISK_GET_LENGTH_INFO"),
                                     category="device")])

    proc(5110, "fastsleep.exe", [call("GetTickCount", category="system", ret="0x0001d4c0"),
                                 call("NtDelayExecution", arg("Milliseconds", "10000"), arg("Status", "Skipped"),
                                      category="system"),
                                 call("GetTickCount", category="system", ret="0x0001d4c8")])

    # ---- security products and traces
    proc(5200, "defenderoff.exe", [cp("powershell.exe -Command Set-MpPreference -DisableRealtimeMonitoring $true")])
    proc(5201, "defenderexcl.exe", [cp("powershell.exe -Command Add-MpPreference -ExclusionPath C:\\Users\\Public")])
    proc(5202, "defenderupd.exe", [cp("powershell.exe -Command Set-MpPreference -SignatureUpdateInterval 4")])  # near miss
    proc(5203, "exclreg.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Paths\\C:\\Users\\Public",
                                         "0")])
    proc(5204, "unhook.exe", [create_file("\\??\\C:\\Windows\\System32\\ntdll.dll", "0x80100080"),
                              call("NtCreateSection", arg("SectionHandle", "0x00000140"), arg("FileHandle", "0x00000100"),
                                   arg("SectionPageProtection", "0x00000002"), category="process"),
                              call("NtMapViewOfSection", arg("SectionHandle", "0x00000140"), arg("ProcessHandle", SELF),
                                   arg("BaseAddress", "0x02400000"), category="process"),
                              protect("0x7ffb1a2c1000", "0x00000040")])
    proc(5205, "selfdelete.exe", [cp("cmd.exe /c ping 127.0.0.1 -n 3 > nul & del /f /q \"C:\\Users\\analyst\\selfdelete.exe\"")])
    proc(5206, "delnow.exe", [cp("cmd.exe /c del /q C:\\Users\\analyst\\old.log")])  # near miss
    proc(5207, "pshistory.exe", [call("DeleteFileW", arg("FileName",
                                      "C:\\Users\\analyst\\AppData\\Roaming\\Microsoft\\Windows\\PowerShell\\PSReadLine\\"
                                      "ConsoleHost_history.txt"), category="filesystem")])
    proc(5208, "stoplog.exe", [cp("sc.exe stop eventlog")])
    proc(5209, "ifeoblock.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
                                           "Options\\MsMpEng.exe\\Debugger", "C:\\Windows\\System32\\svchost.exe")])
    proc(5210, "stopdefender.exe", [cp("sc.exe stop WinDefend")])
    proc(5211, "firewalloff.exe", [cp("netsh.exe advfirewall set allprofiles state off")])
    proc(5212, "firewallshow.exe", [cp("netsh.exe advfirewall show allprofiles state")])  # near miss
    proc(5213, "nosignatures.exe", [cp("\"C:\\Program Files\\Windows Defender\\MpCmdRun.exe\" -RemoveDefinitions -All")])
    proc(5216, "amsipatch.exe", [lookup("AmsiScanBuffer", "0x7ffb30000000"), protect("0x7ffb30002540")])
    proc(5217, "etwpatch.exe", [lookup("EtwEventWrite"), protect("0x7ffb1a2c3300")])
    proc(5218, "amsiscan.exe", [lookup("AmsiScanBuffer", "0x7ffb30000000")])  # near miss: only calls it
    proc(5214, "rebootdelete.exe", [call("MoveFileWithProgressW", arg("ExistingFileName", "C:\\Users\\analyst\\rebootdelete.exe"),
                                         arg("NewFileName", ""), arg("Flags", "0x00000004", "MOVEFILE_DELAY_UNTIL_REBOOT"),
                                         category="filesystem")])
    proc(5215, "replace.exe", [call("MoveFileWithProgressW", arg("ExistingFileName", "C:\\Users\\analyst\\new.cfg"),
                                    arg("NewFileName", "C:\\Users\\analyst\\app.cfg"),
                                    arg("Flags", "0x00000001", "MOVEFILE_REPLACE_EXISTING"),
                                    category="filesystem")])  # near miss

    # ---- loading and running code
    proc(5300, "callback.exe", [rwx, call("EnumSystemLocalesA", arg("lpLocaleEnumProc", "0x02400000"),
                                          arg("dwFlags", "1"), category="misc")])
    proc(5301, "fiber.exe", [rwx, call("ConvertThreadToFiber", arg("Parameter", "0x00000000"), category="threading"),
                             call("CreateFiber", arg("StackSize", "0"), arg("StartAddress", "0x02400000"),
                                  category="threading"),
                             call("SwitchToFiber", arg("Fiber", "0x00a00000"), category="threading")])
    proc(5302, "stomp.exe", [call("LoadLibraryExW", arg("FileName", "amsi.dll"), arg("Flags", "0x00000001"),
                                  category="system"),
                             protect("0x7ffb20001000")])
    proc(5303, "earlybird.exe", [cp("C:\\Windows\\System32\\notepad.exe", "0x00000004", "CREATE_SUSPENDED")],
         [call("NtWriteVirtualMemory", arg("ProcessHandle", "0x00000340"), arg("BaseAddress", "0x02400000"),
               arg("Buffer", "\\x90\\x90\\xc3"), arg("BufferLength", "3"), category="process"),
          call("NtQueueApcThread", arg("ThreadHandle", "0x00000344"), arg("ApcRoutine", "0x02400000"),
               category="threading")],
         [call("NtResumeThread", arg("ThreadHandle", "0x00000344"), arg("SuspendCount", "1"), category="process")])
    proc(5305, "doppel.exe", [call("NtCreateTransaction", arg("TransactionHandle", "0x00000500"),
                                   arg("DesiredAccess", "0x0012003f"), category="filesystem"),
                              call("CreateFileTransactedW", arg("FileName", "C:\\Users\\Public\\t.exe"),
                                   arg("Transaction", "0x00000500"), category="filesystem"),
                              call("NtCreateSection", arg("SectionHandle", "0x00000504"), arg("FileHandle", "0x00000508"),
                                   arg("AllocationAttributes", "0x01000000", "SEC_IMAGE"), category="process"),
                              call("NtCreateProcessEx", arg("ProcessHandle", "0x0000050c"),
                                   arg("SectionHandle", "0x00000504"), category="process")])
    proc(5306, "ghost.exe", [create_file("C:\\Users\\Public\\g.exe", "0xc0110080"),
                             call("NtSetInformationFile", arg("FileHandle", "0x00000100"),
                                  arg("HandleName", "C:\\Users\\Public\\g.exe"),
                                  arg("FileInformationClass", "13", "FileDispositionInformation"), category="filesystem"),
                             call("NtCreateSection", arg("SectionHandle", "0x00000504"), arg("FileHandle", "0x00000100"),
                                  arg("AllocationAttributes", "0x01000000", "SEC_IMAGE"), category="process"),
                             call("NtCreateProcessEx", arg("ProcessHandle", "0x0000050c"),
                                  arg("SectionHandle", "0x00000504"), category="process")])
    proc(5307, "selfapc.exe", [rwx, call("NtQueueApcThread", arg("ThreadHandle", "0xfffffffe"),
                                         arg("ApcRoutine", "0x02400000"), category="threading"),
                                call("NtTestAlert", category="threading")])
    proc(5304, "manylookups.exe", [lookup(n) for n in ("CreateFileW", "ReadFile", "WriteFile", "CloseHandle",
                                                      "VirtualAlloc")])

    # ---- persistence
    proc(5400, "silentexit.exe", [set_value(
        HKLM + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit\\notepad.exe\\MonitorProcess",
        "C:\\Users\\Public\\u.exe")])
    proc(5401, "svckey.exe", [set_value(HKLM + "SYSTEM\\CurrentControlSet\\Services\\updsvc\\ImagePath",
                                        "C:\\Users\\Public\\svc.exe")])
    proc(5402, "svcdesc.exe", [set_value(HKLM + "SYSTEM\\CurrentControlSet\\Services\\updsvc\\Description",
                                         "Keeps the fixture up to date")])  # near miss
    proc(5403, "netsh.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\NetSh\\helper", "C:\\Users\\Public\\h.dll")])
    proc(5404, "screensaver.exe", [set_value("HKEY_CURRENT_USER\\Control Panel\\Desktop\\SCRNSAVE.EXE",
                                             "C:\\Users\\Public\\s.scr")])
    proc(5405, "logonscript.exe", [set_value("HKEY_CURRENT_USER\\Environment\\UserInitMprLogonScript",
                                             "C:\\Users\\Public\\l.bat")])
    proc(5406, "lsa.exe", [set_value(HKLM + "SYSTEM\\CurrentControlSet\\Control\\Lsa\\Security Packages",
                                     "kerberos msv1_0 upd")])
    proc(5407, "timeprov.exe", [set_value(
        HKLM + "SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders\\upd\\DllName", "C:\\Users\\Public\\t.dll")])
    proc(5408, "printmon.exe", [call("AddMonitorW", arg("Name", ""), arg("Level", "2"),
                                     arg("MonitorName", "updmon"), arg("DLLName", "updmon.dll"), category="system")])
    proc(5409, "regrun.exe", [cp("reg.exe add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v u "
                                 "/d C:\\Users\\Public\\u.exe")])
    proc(5410, "regquery.exe", [cp("reg.exe query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run")])  # near miss
    proc(5411, "sccreate.exe", [cp("sc.exe create updsvc binPath= C:\\Users\\Public\\svc.exe start= auto")])
    proc(5412, "bits.exe", [cp("bitsadmin.exe /create /download updater")])
    proc(5413, "wmisub.exe", [cp("powershell.exe -Command Set-WmiInstance -Namespace root\\subscription "
                                 "-Class __FilterToConsumerBinding -Arguments @{Filter=$f;Consumer=$c} # "
                                 "CommandLineEventConsumer")])
    proc(5414, "appinit.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\AppInit_DLLs",
                                         "C:\\Users\\Public\\u.dll")])
    proc(5415, "ifeo.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
                                      "Options\\sethc.exe\\Debugger", "C:\\Windows\\System32\\cmd.exe")])
    proc(5416, "winlogon.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Userinit",
                                          "C:\\Windows\\system32\\userinit.exe,C:\\Users\\Public\\u.exe")])
    proc(5417, "activesetup.exe", [set_value(HKLM + "SOFTWARE\\Microsoft\\Active Setup\\Installed Components\\"
                                             "{F1E2D3C4-0000-4000-8000-000000000001}\\StubPath",
                                             "C:\\Users\\Public\\u.exe")])
    proc(5418, "comhijack.exe", [set_value("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\"
                                           "{F1E2D3C4-0000-4000-8000-000000000002}\\InprocServer32\\(Default)",
                                           "C:\\Users\\Public\\u.dll")])
    proc(5419, "startup.exe", [call("SHGetFolderPathW", arg("hwndOwner", "0x00000000"), arg("nFolder", "7", "CSIDL_STARTUP"),
                                    arg("Path", "C:\\Users\\analyst\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\"
                                        "Programs\\Startup"), category="filesystem"),
                               call("CopyFileExW", arg("ExistingFileName", "C:\\Users\\analyst\\startup.exe"),
                                    arg("NewFileName", "C:\\Users\\analyst\\AppData\\Roaming\\Microsoft\\Windows\\"
                                        "Start Menu\\Programs\\Startup\\startup.exe"), category="filesystem")])

    proc(5420, "stickykeys.exe", [call("CopyFileExW", arg("ExistingFileName", "C:\\Windows\\System32\\cmd.exe"),
                                       arg("NewFileName", "C:\\Windows\\System32\\sethc.exe"), category="filesystem")])
    proc(5421, "copycfg.exe", [call("CopyFileExW", arg("ExistingFileName", "C:\\Users\\analyst\\a.cfg"),
                                    arg("NewFileName", "C:\\Users\\analyst\\b.cfg"), category="filesystem")])  # near miss

    m.write("rules_evasion.json", m.report(P, name="rules_evasion.exe"))
