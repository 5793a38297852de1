# The evasion, loading and persistence rules (namespaces anti-analysis, load-code,
# persistence, executable, linking and runtime) against the fixtures written for them:
# tests/data/viv_rules/*_evasion.* (sources and build.sh beside the binaries) and the sandbox
# fixture rules_evasion (tests/data/cape/rule_fixtures_evasion.py, in its CAPE, DRAKVUF and
# VMRay forms). For each static fixture the rules of these namespaces that `velk -j` matches
# must be exactly the listed ones; rules of other namespaces are the other tests' business.
# Near misses are named with the reason they must stay quiet.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/viv_rules"
NAMESPACES="anti-analysis load-code persistence executable linking runtime"

# matched_evasion FIXTURE OPTIONS...: like matched, keeping the capability rules of
# NAMESPACES only.
matched_evasion() {
  matched "$@"
  MATCHED=$(NAMESPACES="$NAMESPACES" python3 -c '
import json, os, sys
tops = os.environ["NAMESPACES"].split()
rules = json.load(sys.stdin)["rules"]
print("\n".join(sorted(n for n, r in rules.items()
                        if (r["meta"].get("namespace") or "").split("/")[0] in tops)))' <<<"$OUT" 2>/dev/null)
}

# expect_among FIXTURE: the rules read from standard input (one a line) are among the
# matches of a fixture that other tests check in full.
expect_among() {
  local missing
  missing=$(comm -23 <(grep -v '^$' | sort) <(echo "$MATCHED"))
  [[ -z "$missing" ]] || fail "$1: rules that did not match:"$'\n'"$missing"
}

# amd64: debugger and virtual machine checks, API hashing, shellcode runners, loaders and
# the Windows ways of persisting, one function each.
matched_evasion pe64_evasion.exe
expect_exactly pe64_evasion.exe <<'RULES'
access loaded module list via PEB
add Windows Defender exclusion via PowerShell
block security tools via Image File Execution Options
block user input
bypass AMSI by patching its scan function
check for Wine via exported functions
check for analysis tools via process names
check for debugger via CheckRemoteDebuggerPresent
check for debugger via GetTickCount timing
check for debugger via INT 2D
check for debugger via IsDebuggerPresent
check for debugger via NtQueryInformationProcess
check for debugger via PEB BeingDebugged flag
check for debugger via PEB NtGlobalFlag
check for debugger via RDTSC timing
check for debugger via debug object count
check for hypervisor bit via CPUID
check for kernel debugger via NtQuerySystemInformation
check for kernel debugger via shared user data
check for sandbox via accelerated sleep
check for sandbox via loaded modules
check for sandbox via own file name
check for sandbox via user name
check for virtual machine via CPUID timing
check for virtual machine via MAC address
check for virtual machine via WMI query
check for virtual machine via device objects
check for virtual machine via driver files
check for virtual machine via firmware tables
check for virtual machine via process names
check for virtual machine via registry artifacts
clear PowerShell command history
clear hardware breakpoints
contain obfuscated stackstrings
create service via sc command
decode stack string via XOR
delete own executable on reboot
delete own executable via delayed command
disable Windows Defender via PowerShell
disable Windows Firewall via netsh
disable event tracing by patching its write function
execute shellcode via APC to own thread
execute shellcode via callback function
execute shellcode via fiber
execute shellcode via indirect call
hide new thread from debugger
hide thread from debugger
inject code via early-bird APC
inject code via process doppelganging
inject code via process ghosting
insert junk instructions
link library at runtime
link library via native loader function
load PE image reflectively
mark process as critical
overwrite loaded module with code
parse PE header
patch debugger break-in function
persist via AppInit_DLLs registry value
persist via BITS job
persist via Image File Execution Options
persist via LSA package
persist via Run registry key
persist via Run registry key via reg command
persist via Startup folder
persist via WMI event subscription
persist via Windows service
persist via Winlogon registry key
persist via accessibility program replacement
persist via logon script registry value
persist via netsh helper DLL
persist via print monitor
persist via screensaver
persist via service registry key
persist via silent process exit monitor
persist via time provider
reference AppInit_DLLs registry value
reference Image File Execution Options registry key
reference Run registry key
reference Startup folder path
reference Winlogon registry key
reference analysis tool process names
reference sandbox library names
reference sc command line that creates a service
reference schtasks command line
reference virtual machine artifacts
remove Windows Defender signatures
remove user-mode hooks by reloading ntdll
resolve function at runtime
resolve function by CRC32 hash
resolve function by FNV hash
resolve function by djb2 hash
resolve function by hashing export names
resolve function by parsing PE exports
resolve function by stack string name
resolve function via native loader function
resolve many functions at runtime
stop Windows Defender service
stop event log service
RULES

# i386: the thread block's exception list, call $+5 and the VMware I/O port; then the
# ordinary code that comes close to rules proven above.
matched_evasion pe32_evasion.exe
expect_exactly pe32_evasion.exe <<'RULES'
check for VMware via backdoor I/O port
check for debugger via exception handler
get program counter via call $+5
reference Run registry key
resolve function by parsing PE exports
RULES
expect_not pe32_evasion.exe "check for hypervisor bit via CPUID" "the extended-leaf query tests no feature bit"
expect_not pe32_evasion.exe "delete own executable on reboot" "MoveFileEx replaces a file, with no delay until reboot"
expect_not pe32_evasion.exe "persist via service registry key" "the value is the service's description"
expect_not pe32_evasion.exe "check for virtual machine via driver files" "the hosts file is no guest driver"
expect_not pe32_evasion.exe "delete own executable via delayed command" "the file is deleted at once"
expect_not pe32_evasion.exe "persist via Run registry key via reg command" "reg query only reads the Run key"
expect_not pe32_evasion.exe "create service via sc command" "sc query only reads a service's state"
expect_not pe32_evasion.exe "disable Windows Defender via PowerShell" "the preference does not weaken the protection"
expect_not pe32_evasion.exe "check for virtual machine via WMI query" "the model is read but compared with no vendor"
expect_not pe32_evasion.exe "resolve function by hashing export names" "the export names are compared as text"

# Linux amd64: the process status, removed logs and the files that start a program again.
matched_evasion elf_evasion
expect_exactly elf_evasion <<'RULES'
check for debugger via TracerPid on Linux
clear Linux system logs
load kernel module on Linux
persist via XDG autostart entry on Linux
persist via authorized SSH key on Linux
persist via cron
persist via rc script on Linux
persist via shell start-up file on Linux
persist via systemd service
persist via systemd timer
reference TracerPid status field
reference cron table paths
reference shell start-up files
reference systemd unit directory
RULES

# The same files only read, and a log only read: the persistence and log-clearing rules stay
# quiet, the references to the paths remain.
matched_evasion elf_evasion_near
expect_exactly elf_evasion_near <<'RULES'
check for debugger via TracerPid on Linux
reference TracerPid status field
reference cron table paths
reference shell start-up files
reference systemd unit directory
RULES

# Markers of packers, installers and runtimes (markers_evasion.c, one program per kind).
matched_evasion pe32_packers_evasion.exe
expect_exactly pe32_packers_evasion.exe <<'RULES'
contain loader-only import table
link library at runtime
pack with ASPack
pack with MEW
pack with MPRESS
pack with NeoLite
pack with NsPack
pack with PECompact
pack with Petite
pack with RLPack
pack with UPX
pack with kkrunchy
protect with Enigma Protector
protect with Themida or WinLicense
protect with VMProtect
resolve function at runtime
RULES
matched_evasion pe32_installers_evasion.exe
expect_exactly pe32_installers_evasion.exe <<'RULES'
package as 7-Zip self-extracting archive
package as Inno Setup installer
package as NSIS installer
package as WiX Burn bundle
RULES
matched_evasion pe32_runtimes_evasion.exe
expect_exactly pe32_runtimes_evasion.exe <<'RULES'
compile with AutoHotkey
compile with AutoIt
compile with Go
compile with Rust
compile with Visual Basic 5 or 6
contain .NET single-file bundle
export COM server functions
host the .NET common language runtime
link statically with Lua
link statically with OpenSSL
link statically with SQLite
link statically with zlib
package with PyInstaller
package with py2exe
RULES

# Near misses and rules proven on the fixtures of other tests.
matched pe64_fixture.exe
expect_not pe64_fixture.exe "hide new thread from debugger" "NtCreateThreadEx is called without the hiding flag"
DATA="$SOURCE_ROOT/tests/data/pe"
matched embedded64.exe
expect_among embedded64.exe <<'RULES'
contain an embedded PE file
RULES
matched exports32.dll
expect_among exports32.dll <<'RULES'
forward exports to another module
RULES

# The sandbox side: one process per behaviour, a near miss beside most.
expect_dynamic_rules rules_evasion <<'EXPECTED'
5000 check for debugger via CheckRemoteDebuggerPresent
5001 check for debugger via NtQueryInformationProcess
5002 check for kernel debugger via NtQuerySystemInformation
5003 !check for kernel debugger via NtQuerySystemInformation
5004 hide thread from debugger
5005 hide new thread from debugger
5006 !hide new thread from debugger
5007 check for debugger via OutputDebugString
5008 check for debugger via window class names
5009 patch debugger break-in function
5009 resolve function at runtime
5010 block user input
5011 mark process as critical
5012 !mark process as critical
5013 check for debugger via unhandled exception filter
5100 check for virtual machine via driver files
5101 !check for virtual machine via driver files
5102 check for virtual machine via device objects
5103 check for virtual machine via WMI query
5104 !check for virtual machine via WMI query
5105 check for Wine via exported functions
5105 resolve function at runtime
5106 check for virtual machine via registry artifacts
5107 check for sandbox via loaded modules
5108 check for sandbox via mouse movement
5109 check for sandbox via disk size
5110 check for sandbox via accelerated sleep
5200 disable Windows Defender via PowerShell
5201 add Windows Defender exclusion via PowerShell
5202 !disable Windows Defender via PowerShell
5203 add Windows Defender exclusion via registry
5204 remove user-mode hooks by reloading ntdll
5205 delete own executable via delayed command
5206 !delete own executable via delayed command
5207 clear PowerShell command history
5208 stop event log service
5209 block security tools via Image File Execution Options
5209 persist via Image File Execution Options
5210 stop Windows Defender service
5211 disable Windows Firewall via netsh
5212 !disable Windows Firewall via netsh
5213 remove Windows Defender signatures
5214 move or delete file at reboot
5215 !move or delete file at reboot
5216 bypass AMSI by patching its scan function
5216 resolve function at runtime
5217 disable event tracing by patching its write function
5217 resolve function at runtime
5218 !bypass AMSI by patching its scan function
5218 resolve function at runtime
5300 execute shellcode via callback function
5301 execute shellcode via fiber
5302 link library at runtime
5302 overwrite loaded module with code
5303 inject code via early-bird APC
5304 resolve function at runtime
5304 resolve many functions at runtime
5305 inject code via process doppelganging
5306 inject code via process ghosting
5307 execute shellcode via APC to own thread
5400 persist via silent process exit monitor
5401 persist via service registry key
5402 !persist via service registry key
5403 persist via netsh helper DLL
5404 persist via screensaver
5405 persist via logon script registry value
5406 persist via LSA package
5407 persist via time provider
5408 persist via print monitor
5409 persist via Run registry key via reg command
5410 !persist via Run registry key via reg command
5411 create service via sc command
5412 persist via BITS job
5413 persist via WMI event subscription
5414 persist via AppInit_DLLs registry value
5415 !block security tools via Image File Execution Options
5415 persist via Image File Execution Options
5416 persist via Winlogon registry key
5417 persist via Active Setup registry key
5418 persist via COM hijacking
5419 copy file to Startup folder
5419 persist via Startup folder
5420 persist via accessibility program replacement
5421 !persist via accessibility program replacement
EXPECTED

# Rules of the base sandbox fixture that no other test names.
expect_dynamic_rules rules_dynamic <<'EXPECTED'
3120 persist via scheduled task
EXPECTED

finish
