"""Sandbox fixture of the host-interaction rules: rules_host.json (and its DRAKVUF and VMRay
forms), one process per behaviour, process ids 4000 to 4999. tests/cli/rules_host.sh names
what must and must not match in each process. Written by make_reports.py through
rule_fixtures.write_all."""


def write(m, h):
    call, arg, cp, SELF = h.call, h.arg, h.cp, h.SELF
    set_value, query_value, create_file = h.set_value, h.query_value, h.create_file
    P, proc = h.processes()

    def c(api, *args, category="misc"):
        return call(api, *[arg(n, v) for n, v in args], category=category)

    def fs(api, *args):
        return c(api, *args, category="filesystem")

    def pr(api, *args):
        return c(api, *args, category="process")

    def reg(api, full):
        return call(api, arg("KeyHandle", "0x00000120"), arg("FullName", full), category="registry")

    def svc(api, *args):
        return c(api, ("ServiceHandle", "0x00cc1004"), *args, category="services")

    def wmi(api, name, value):
        return c(api, (name, value), category="com")

    remote = ("ProcessHandle", "0x00000330")
    write_remote = pr("NtWriteVirtualMemory", remote, ("BaseAddress", "0x00400000"), ("Buffer", "\\x90\\x90"),
                      ("BufferLength", "2"))
    thread = ("ThreadHandle", "0x00000344")
    pipe = pr("NtCreateNamedPipeFile", ("FileHandle", "0x00000180"), ("FileName", "\\??\\pipe\\velkfix"))
    listen = fs("NtFsControlFile", ("FileHandle", "0x00000180"), ("FsControlCode", "0x00110008"))
    hkcu = "HKEY_CURRENT_USER\\Software\\Classes\\"
    policies = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\"
    no_change = "0xffffffff"

    def service_config(start):
        return svc("ChangeServiceConfigW", ("ServiceType", no_change), ("StartType", start),
                   ("ErrorControl", no_change), ("BinaryPathName", ""))

    # ---- behaviours of rules that the code fixtures prove statically
    proc(4000, "powershell.exe", [cp("powershell.exe -nop -w hidden -enc SQBFAFgA")])
    proc(4001, "files.exe", [fs("GetTempPathW", ("BufferLength", "260")),
                             fs("CreateDirectoryW", ("DirectoryName", "C:\\Users\\Public\\cache")),
                             fs("CreateFileMappingW", ("FileHandle", "0x00000100"), ("Protect", "0x00000002")),
                             fs("MapViewOfFile", ("FileMappingObject", "0x00000104"), ("DesiredAccess", "0x00000004"))])
    proc(4002, "protect.exe", [pr("NtProtectVirtualMemory", ("ProcessHandle", SELF), ("BaseAddress", "0x00410000"),
                                  ("NewAccessProtection", "0x00000020"))])
    proc(4003, "mutex.exe", [c("OpenMutexW", ("DesiredAccess", "0x00100000"), ("MutexName", "Global\\velkfix"),
                               category="synchronisation"),
                             c("NtCreateMutant", ("Handle", "0x00000190"), ("MutexName", "Global\\velkfix"),
                               ("InitialOwner", "1"), category="synchronisation")])
    proc(4004, "recon.exe", [c("GetAdaptersInfo", ("AdapterInfo", "0x0012f000"), category="network"),
                             c("GetComputerNameW", ("ComputerName", "FIXTURE-PC"), category="misc"),
                             c("GetNativeSystemInfo", ("SystemInfo", "0x0012f100")),
                             c("GetUserDefaultUILanguage"),
                             c("GetUserNameW", ("UserName", "analyst")),
                             fs("GetLogicalDrives")])
    proc(4005, "reboot.exe", [c("NtShutdownSystem", ("Action", "0x00000001"), category="system")])
    proc(4006, "hijack.exe", [pr("NtOpenThread", thread, ("DesiredAccess", "0x001fffff"), ("ThreadId", "2416")),
                              pr("NtSuspendThread", thread), pr("NtGetContextThread", thread), write_remote,
                              pr("NtSetContextThread", thread)])
    proc(4007, "hollow2.exe", [cp("C:\\Windows\\system32\\svchost.exe", "0x00000004", "CREATE_SUSPENDED"),
                               pr("NtUnmapViewOfSection", remote, ("BaseAddress", "0x00400000")), write_remote,
                               pr("NtSetContextThread", thread), pr("NtResumeThread", thread, ("SuspendCount", "1"))])
    proc(4008, "apc.exe", [write_remote, pr("NtQueueApcThread", thread, ("ApcRoutine", "0x00400000"))])
    proc(4009, "section.exe", [pr("NtCreateSection", ("SectionHandle", "0x000001a0"), ("DesiredAccess", "0x000f001f"),
                                  ("PageAttributes", "0x00000040")),
                               pr("NtMapViewOfSection", ("SectionHandle", "0x000001a0"), ("ProcessHandle", SELF),
                                  ("Win32Protect", "0x00000004")),
                               pr("NtMapViewOfSection", ("SectionHandle", "0x000001a0"), remote,
                                  ("Win32Protect", "0x00000020"))])
    proc(4010, "loadlib.exe", [write_remote,
                               c("LdrGetProcedureAddress", ("ModuleName", "kernel32.dll"), ("FunctionName", "LoadLibraryW"),
                                 ("Ordinal", "0"), category="system"),
                               pr("CreateRemoteThread", remote, ("StartRoutine", "0x77a10000"),
                                  ("Parameter", "0x00400000"))])
    proc(4011, "services.exe", [svc("EnumServicesStatusExW", ("ServiceType", "0x00000030")),
                                svc("ChangeServiceConfig2W", ("InfoLevel", "1")),
                                svc("ControlService", ("ControlCode", "1")), svc("DeleteService")])
    proc(4012, "ldrinject.exe", [write_remote,
                                 c("LdrGetProcedureAddress", ("ModuleName", "ntdll.dll"), ("FunctionName", "LdrLoadDll"),
                                   ("Ordinal", "0"), category="system"),
                                 pr("RtlCreateUserThread", remote, ("StartAddress", "0x77a20000"))])
    proc(4014, "timestomp.exe", [fs("GetFileTime", ("FileHandle", "0x00000100")),
                                 fs("SetFileTime", ("FileHandle", "0x00000104"))])
    proc(4015, "netinfo.exe", [c("InternetGetConnectedState", ("Flags", "0x0012f600"), category="network"),
                               c("NetShareEnum", ("ServerName", ""), ("Level", "1"), category="network"),
                               c("RtlGetVersion", ("VersionInformation", "0x0012f700"), category="system"),
                               c("GetForegroundWindow", category="ui"),
                               c("GetWindowTextW", ("hWnd", "0x000301a2"), ("String", "Inbox - Mail"), category="ui")])
    proc(4016, "remotethread.exe", [pr("VirtualAllocEx", remote, ("Size", "0x00001000"), ("Protect", "0x00000004")),
                                    pr("WriteProcessMemory", remote, ("BaseAddress", "0x00500000"), ("Buffer", "\\x90"),
                                       ("Size", "1")),
                                    pr("CreateRemoteThread", remote, ("StartRoutine", "0x00500000"),
                                       ("Parameter", "0x00000000")),
                                    pr("ReadProcessMemory", remote, ("BaseAddress", "0x00500000"), ("Size", "1"))])
    proc(4017, "ntinject.exe", [pr("NtAllocateVirtualMemory", remote, ("BaseAddress", "0x00000000"),
                                   ("RegionSize", "0x00001000"), ("Protection", "0x00000004")),
                                write_remote,
                                pr("NtCreateThreadEx", ("ThreadHandle", "0x000001c4"), remote,
                                   ("StartRoutine", "0x00400000"))])
    proc(4018, "winhook.exe", [c("LoadLibraryExW", ("FileName", "C:\\Users\\Public\\hook.dll"), ("Flags", "0"),
                                 category="system"),
                               c("GetProcAddress", ("Module", "0x6a000000"), ("FunctionName", "GetMsgProc"),
                                 category="system"),
                               c("SetWindowsHookExW", ("HookIdentifier", "3"), ("ProcedureAddress", "0x6a001000"),
                                 ("ThreadId", "0"), category="hooking")])
    proc(4019, "modules.exe", [pr("CreateToolhelp32Snapshot", ("Flags", "0x00000008"), ("ProcessId", "2412")),
                               pr("Module32FirstW", ("SnapshotHandle", "0x000001d4"), ("ModuleName", "ntdll.dll")),
                               pr("Module32NextW", ("SnapshotHandle", "0x000001d4"), ("ModuleName", "amsi.dll")),
                               c("lstrcmpiW", ("String1", "amsi.dll"), ("String2", "amsi.dll"))])

    def privilege(name):
        return [pr("OpenProcessToken", ("ProcessHandle", SELF), ("DesiredAccess", "0x00000028")),
                c("LookupPrivilegeValueW", ("SystemName", ""), ("Name", name), category="misc"),
                pr("AdjustTokenPrivileges", ("TokenHandle", "0x00000204"), ("DisableAllPrivileges", "0"))]
    proc(4020, "debugpriv.exe", privilege("SeDebugPrivilege"))
    proc(4021, "shutdownpriv.exe", privilege("SeShutdownPrivilege"))
    # The same through the native token calls, as a trace of system calls has it.
    proc(4024, "ntdebugpriv.exe", [pr("NtOpenProcessToken", ("ProcessHandle", SELF), ("DesiredAccess", "0x00000028")),
                                   c("LookupPrivilegeValueW", ("SystemName", ""), ("Name", "SeDebugPrivilege"),
                                     category="misc"),
                                   pr("NtAdjustPrivilegesToken", ("TokenHandle", "0x00000204"),
                                      ("DisableAllPrivileges", "0"))])
    proc(4022, "taskmgr.exe", [reg("NtCreateKey", "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System"),
                               set_value("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\DisableTaskMgr",
                                         "1")])
    proc(4023, "findproc.exe", [pr("CreateToolhelp32Snapshot", ("Flags", "0x00000002"), ("ProcessId", "0")),
                                pr("Process32NextW", ("SnapshotHandle", "0x00000160"), ("ProcessName", "lsass.exe"),
                                   ("ProcessId", "644")),
                                c("lstrcmpiW", ("String1", "lsass.exe"), ("String2", "lsass.exe"))])
    proc(4013, "ntmutex.exe", [c("NtOpenMutant", ("Handle", "0x00000194"), ("MutexName", "Global\\velkfix"),
                                 category="synchronisation")])

    # ---- tokens and privileges
    proc(4100, "rtlpriv.exe", [c("RtlAdjustPrivilege", ("Privilege", "20"), ("Enable", "1"), ("CurrentThread", "0"),
                                 category="process")])
    proc(4101, "impersonate.exe", [h.open_token, h.dup_token,
                                   pr("ImpersonateLoggedOnUser", ("TokenHandle", "0x00000208"))])
    proc(4102, "elevated.exe", [pr("GetTokenInformation", ("TokenHandle", "0x00000204"),
                                   ("TokenInformationClass", "20"))])
    proc(4103, "tokenuser.exe", [pr("GetTokenInformation", ("TokenHandle", "0x00000204"),
                                    ("TokenInformationClass", "1"))])
    proc(4104, "isadmin.exe", [c("AllocateAndInitializeSid", ("SubAuthorityCount", "2"), ("SubAuthority0", "0x20"),
                                 ("SubAuthority1", "0x220"), category="misc"),
                               c("CheckTokenMembership", ("TokenHandle", "0"), ("SidToCheck", "0x00a1b000"))])
    proc(4105, "pipeimp.exe", [pipe, listen,
                               fs("NtFsControlFile", ("FileHandle", "0x00000180"), ("FsControlCode", "0x0011001c"))])
    proc(4106, "asuser.exe", [c("LogonUserW", ("UserName", "svc"), ("Domain", "."), ("LogonType", "2")),
                              pr("CreateProcessAsUserW", ("TokenHandle", "0x00000208"),
                                 ("CommandLine", "C:\\Windows\\notepad.exe"), ("CreationFlags", "0"))])
    proc(4107, "runas.exe", [c("ShellExecuteExW", ("FilePath", "C:\\Windows\\system32\\cmd.exe"),
                               ("Parameters", "/c echo"), ("Verb", "runas"), ("Show", "1"))])
    proc(4108, "pipeserver.exe", [pipe, listen, h.read_file("\\??\\pipe\\velkfix")])  # no impersonation

    # ---- user account control
    proc(4110, "fodhelper.exe", [set_value(hkcu + "ms-settings\\shell\\open\\command\\DelegateExecute", "")])
    proc(4111, "eventvwr.exe", [set_value(hkcu + "mscfile\\shell\\open\\command\\(Default)", "C:\\Users\\Public\\x.exe")])
    proc(4112, "sdclt.exe", [set_value(hkcu + "Folder\\shell\\open\\command\\DelegateExecute", "")])
    proc(4113, "windir.exe", [set_value("HKEY_CURRENT_USER\\Environment\\windir", "cmd.exe /c C:\\Users\\Public\\x.exe &&")])
    proc(4114, "moniker.exe", [c("CoGetObject", ("Name", "Elevation:Administrator!new:{3E5FC7F9-9A51-4367-9063-A120244FBEC7}"),
                                 category="com")])
    proc(4115, "nolua.exe", [set_value(policies + "EnableLUA", "0")])
    proc(4116, "readlua.exe", [query_value(policies + "EnableLUA", "EnableLUA")])  # reads, changes nothing
    proc(4117, "txtfile.exe", [set_value(hkcu + "txtfile\\shell\\open\\command\\(Default)", "notepad.exe %1")])

    # ---- services
    proc(4120, "imagepath.exe", [set_value("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\fixsvc\\ImagePath",
                                           "C:\\Users\\Public\\x.exe")])
    proc(4121, "autostart.exe", [service_config("2")])
    proc(4122, "disable.exe", [service_config("4")])
    proc(4123, "svcquery.exe", [svc("OpenServiceW", ("ServiceName", "WinDefend"), ("DesiredAccess", "0x000f01ff")),
                                svc("QueryServiceStatusEx", ("InfoLevel", "0"))])
    proc(4124, "svchandler.exe", [c("RegisterServiceCtrlHandlerExW", ("ServiceName", "fixsvc"), category="services")])
    proc(4125, "demand.exe", [service_config("3")])  # on demand: neither automatic nor disabled

    # ---- registry
    run_key = "HKEY_CURRENT_USER\\Software\\Fixture"
    proc(4130, "registry.exe", [reg("NtRenameKey", run_key), reg("NtSaveKey", run_key), reg("NtLoadKey", run_key),
                                reg("NtNotifyChangeKey", run_key), reg("NtDeleteKey", run_key),
                                reg("NtDeleteValueKey", run_key + "\\old"), reg("NtEnumerateKey", run_key)])
    proc(4131, "software.exe", [reg("NtOpenKeyEx", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                                reg("NtEnumerateKey", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall")])

    # ---- files
    proc(4140, "reboot_delete.exe", [fs("MoveFileWithProgressW", ("ExistingFileName", "C:\\Users\\Public\\a.bin"),
                                        ("NewFileName", ""), ("Flags", "4"))])
    proc(4141, "ads.exe", [create_file("C:\\Users\\Public\\notes.txt:payload.exe")])
    proc(4142, "links.exe", [fs("CreateHardLinkW", ("FileName", "C:\\Users\\Public\\b.bin"),
                                ("ExistingFileName", "C:\\Users\\Public\\a.bin")),
                             fs("CreateSymbolicLinkW", ("SymlinkFileName", "C:\\Users\\Public\\c"),
                                ("TargetFileName", "C:\\Windows"), ("Flags", "1"))])
    proc(4143, "attrs.exe", [fs("SetFileAttributesW", ("FileName", "C:\\Users\\Public\\cache"),
                                ("FileAttributes", "0x00000006")),
                             fs("NtQueryAttributesFile", ("FileName", "C:\\Users\\Public\\cache\\a.bin"))])
    proc(4144, "dirs.exe", [fs("RemoveDirectoryW", ("DirectoryName", "C:\\Users\\Public\\old")),
                            fs("NtNotifyChangeDirectoryFile", ("FileHandle", "0x000001b0"), ("CompletionFilter", "1"))])
    proc(4145, "plainfile.exe", [create_file("C:\\Users\\Public\\notes.txt")])  # no stream

    # ---- processes and threads
    proc(4150, "threads.exe", [pr("NtOpenThread", thread, ("DesiredAccess", "0x00000001"), ("ThreadId", "2416")),
                               pr("NtTerminateThread", thread, ("ExitStatus", "0"))])
    proc(4151, "context.exe", [pr("NtQueueApcThread", thread, ("ApcRoutine", "0x00401000")),
                               pr("NtSetContextThread", thread)])
    proc(4152, "ntthread.exe", [pr("NtCreateThreadEx", ("ThreadHandle", "0x000001c0"), ("ProcessHandle", SELF),
                                   ("StartRoutine", "0x00401000")),
                                pr("RtlCreateUserThread", ("ProcessHandle", SELF), ("StartAddress", "0x00401000"))])
    proc(4153, "threadlist.exe", [pr("CreateToolhelp32Snapshot", ("Flags", "0x00000004"), ("ProcessId", "0")),
                                  pr("Thread32First", ("SnapshotHandle", "0x000001d0")),
                                  pr("Thread32Next", ("SnapshotHandle", "0x000001d0"))])
    proc(4154, "critical.exe", [pr("NtSetInformationProcess", ("ProcessHandle", SELF),
                                   ("ProcessInformationClass", "0x1d"), ("ProcessInformation", "0x00000001"))])

    # ---- discovery
    proc(4160, "smbios.exe", [c("GetSystemFirmwareTable", ("FirmwareTableProviderSignature", "0x52534d42"),
                                ("FirmwareTableID", "0"), ("BufferSize", "0"))])
    proc(4161, "volume.exe", [fs("GetVolumeInformationW", ("RootPathName", "C:\\")),
                              fs("GetDiskFreeSpaceExW", ("DirectoryName", "C:\\"))])
    proc(4162, "ioctl.exe", [c("DeviceIoControl", ("DeviceHandle", "0x000001e0"), ("IoControlCode", "0x002d1400"),
                               category="device")])
    proc(4163, "setupapi.exe", [c("SetupDiGetClassDevsW", ("Enumerator", "USB"), ("Flags", "0x00000006")),
                                c("SetupDiEnumDeviceInfo", ("DeviceInfoSet", "0x00b00000"), ("MemberIndex", "0"))])
    proc(4164, "drivers.exe", [c("NtQuerySystemInformation", ("SystemInformationClass", "11"), ("Length", "0"),
                                 category="system")])
    proc(4165, "hardware.exe", [c("GlobalMemoryStatusEx", ("Buffer", "0x0012f200")),
                                c("EnumDisplayDevicesW", ("Device", ""), ("DevNum", "0")),
                                c("GetTimeZoneInformation", ("TimeZoneInformation", "0x0012f300"))])
    proc(4166, "acpi.exe", [c("GetSystemFirmwareTable", ("FirmwareTableProviderSignature", "0x41435049"),
                              ("FirmwareTableID", "0x50434146"), ("BufferSize", "0"))])  # ACPI, not SMBIOS
    proc(4170, "users.exe", [c("NetUserEnum", ("ServerName", ""), ("Level", "0")),
                             c("NetLocalGroupEnum", ("ServerName", ""), ("Level", "0"))])
    proc(4171, "domain.exe", [c("NetGroupEnum", ("ServerName", ""), ("Level", "0")),
                              c("DsGetDcNameW", ("ComputerName", ""), ("DomainName", "")),
                              c("DsEnumerateDomainTrustsW", ("ServerName", ""), ("Flags", "0x00000001"))])
    proc(4172, "sessions.exe", [c("LsaEnumerateLogonSessions", ("LogonSessionCount", "0x0012f400")),
                                c("WTSEnumerateSessionsW", ("Server", "0"), ("Version", "1"))])
    proc(4180, "netstat.exe", [c("GetIpForwardTable", ("Order", "0"), category="network"),
                               c("GetIpNetTable", ("Order", "0"), category="network"),
                               c("GetExtendedTcpTable", ("Order", "0"), ("AddressFamily", "2"), category="network")])
    proc(4181, "netparams.exe", [c("GetNetworkParams", ("FixedInfo", "0x0012f500"), category="network"),
                                 c("WlanGetProfileList", ("ClientHandle", "0x00000001"), category="network")])

    # ---- WMI and the user interface
    proc(4190, "wmiquery.exe", [wmi("IWbemLocator_ConnectServer", "NetworkResource", "ROOT\\CIMV2"),
                                wmi("IWbemServices_ExecQuery", "Query", "SELECT Caption FROM Win32_OperatingSystem")])
    proc(4191, "wmiav.exe", [wmi("IWbemLocator_ConnectServer", "NetworkResource", "ROOT\\SecurityCenter2"),
                             wmi("IWbemServices_ExecQuery", "Query", "SELECT displayName FROM AntiVirusProduct")])
    proc(4192, "wmiexec.exe", [c("IWbemServices_ExecMethod", ("ObjectPath", "Win32_Process"), ("MethodName", "Create"),
                                 category="com")])
    proc(4193, "desktop.exe", [c("EnumWindows", ("EnumFunc", "0x00401000"), category="ui"),
                               c("BlockInput", ("BlockIt", "1"), category="ui"),
                               c("LockWorkStation", category="ui")])

    proc(4220, "ppid.exe", [pr("UpdateProcThreadAttribute", ("AttributeList", "0x0012f800"), ("Attribute", "0x00020000"),
                               ("Value", "0x0012f900")),
                            cp("C:\\Windows\\notepad.exe", "0x00080000", "EXTENDED_STARTUPINFO_PRESENT")])
    proc(4221, "session.exe", [pr("NtSetInformationToken", ("TokenHandle", "0x00000208"),
                                  ("TokenInformationClass", "12"), ("TokenInformationLength", "4"))])
    proc(4222, "integrity.exe", [pr("GetTokenInformation", ("TokenHandle", "0x00000204"),
                                    ("TokenInformationClass", "25"))])
    proc(4223, "cmdline.exe", [pr("NtQueryInformationProcess", remote, ("ProcessInformationClass", "60"),
                                  ("ProcessInformationLength", "4096"))])
    proc(4224, "freeze.exe", [pr("NtSuspendProcess", remote), pr("NtResumeProcess", remote)])
    proc(4225, "debugger.exe", [pr("DebugActiveProcess", ("ProcessId", "2412"))])
    proc(4226, "desktop.exe", [c("CreateDesktopW", ("Desktop", "velkdesk"), ("DesiredAccess", "0x10000000"),
                                 category="ui")])
    proc(4227, "basicinfo.exe", [pr("NtQueryInformationProcess", remote, ("ProcessInformationClass", "0"),
                                    ("ProcessInformationLength", "48"))])  # basic information, not the command line

    # ---- sequences across calls and threads
    proc(4200, "scraper.exe", [pr("CreateToolhelp32Snapshot", ("Flags", "0x00000002"), ("ProcessId", "0")),
                               pr("Process32NextW", ("SnapshotHandle", "0x00000160"), ("ProcessName", "pos.exe"),
                                  ("ProcessId", "1812"))],
         [pr("NtReadVirtualMemory", remote, ("BaseAddress", "0x00400000"), ("BufferLength", "4096"))])
    proc(4201, "killsvc.exe", [svc("ControlService", ("ControlCode", "1"))], [service_config("4")])
    proc(4202, "uacrun.exe", [set_value(hkcu + "ms-settings\\shell\\open\\command\\DelegateExecute", "")],
         [cp("C:\\Windows\\System32\\fodhelper.exe")])
    proc(4203, "fingerprint.exe", [c("GetComputerNameW", ("ComputerName", "FIXTURE-PC")),
                                   c("GetUserNameW", ("UserName", "analyst"))],
         [c("RtlGetVersion", ("VersionInformation", "0x0012f700"), category="system"),
          fs("GetVolumeInformationW", ("RootPathName", "C:\\"))])
    proc(4204, "hiddenfile.exe", [h.write_file("C:\\Users\\Public\\cache\\a.bin"),
                                  fs("SetFileAttributesW", ("FileName", "C:\\Users\\Public\\cache\\a.bin"),
                                     ("FileAttributes", "0x00000002"))])
    proc(4205, "svchijack.exe", [set_value("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\fixsvc\\ImagePath",
                                           "C:\\Users\\Public\\x.exe")],
         [svc("StartServiceW", ("Arguments", []))])
    # Near misses: a second discovery call only; a file written in one thread and hidden in another;
    # an elevated program started without a hijacked key.
    proc(4210, "twoprobes.exe", [c("GetComputerNameW", ("ComputerName", "FIXTURE-PC")),
                                 c("GetUserNameW", ("UserName", "analyst"))])
    proc(4211, "splithide.exe", [h.write_file("C:\\Users\\Public\\cache\\a.bin")],
         [fs("SetFileAttributesW", ("FileName", "C:\\Users\\Public\\cache\\a.bin"), ("FileAttributes", "0x00000002"))])
    proc(4212, "fodhelper_only.exe", [cp("C:\\Windows\\System32\\fodhelper.exe")])

    m.write("rules_host.json", m.report(P, name="rules_host.exe"))
