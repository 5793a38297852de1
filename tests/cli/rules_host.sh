# The host-interaction rules against their fixtures: the code fixtures of
# tests/data/viv_rules (pe64_host.c and elf_host.c, built by build.sh, and the older
# fixtures where they already hold a behaviour) and the sandbox fixture rules_host
# (tests/data/cape/rule_fixtures_host.py, in its CAPE, DRAKVUF and VMRay forms). Each rule
# named here must be among the matches of its fixture; the near-miss builds
# (pe64_host_near.exe, elf_host_near) and the near-miss processes hold what comes close to
# a behaviour without being it, and the rules that must stay quiet there are named with the
# reason.
source "$(dirname "$0")/common.bash"

# expect_among FIXTURE: every rule read from standard input (one a line) is among the
# matched rules of the fixture last run with `matched`.
expect_among() {
  local missing
  missing=$(comm -23 <(grep -v '^$' | sort -u) <(echo "$MATCHED"))
  [[ -z "$missing" ]] || fail "$1: rules that did not match:"$'\n'"$missing"
}

DATA="$SOURCE_ROOT/tests/data/viv_rules"
# amd64 Windows: tokens and privileges, user account control, services, registry, files,
# processes and threads, discovery of the system, users, domain, hardware and network, WMI.
matched pe64_host.exe
expect_among pe64_host.exe <<'RULES'
allocate memory in another process
allocate RWX memory
block user input
bypass UAC via elevation moniker
bypass UAC via ms-settings handler
bypass UAC via mscfile handler
bypass UAC via sdclt
bypass UAC via windir environment variable
change memory protection to executable
change service start type to automatic
check mutex
check system language
check UAC settings
check whether process is elevated
check whether user is administrator
connect to WMI namespace
create desktop
create hard link
create mutex
create named pipe
create process as another user
create process on Windows
create process via WMI
create registry key
create shortcut via IShellLink
create suspended process
create thread
create thread in another process
create thread via native API
debug another process
delete file at next reboot
delete registry key
delete registry value
delete service
disable service
disable UAC via registry
discover security products via WMI
duplicate access token
enable debug privilege via RtlAdjustPrivilege
enable privilege via RtlAdjustPrivilege
enumerate device drivers
enumerate devices via SetupAPI
enumerate display devices
enumerate domain groups
enumerate domain trusts
enumerate installed software via registry
enumerate local groups
enumerate logical drives
enumerate logon sessions
enumerate registry keys or values
enumerate services
enumerate TCP connections
enumerate threads
enumerate user accounts
enumerate Wi-Fi profiles
enumerate windows
escalate privileges via named pipe impersonation
execute command via cmd.exe
execute PowerShell
execute WMI query
export service entry point
get ARP table
get command line of another process
get common file path
get disk free space
get domain controller name
get file attributes
get foreground window title
get hostname
get IP routing table
get network parameters
get physical memory size
get system firmware table
get system information
get time zone
get token integrity level
get token user
get volume information
hide file via file attributes
hijack thread execution
hollow process
impersonate named pipe client
impersonate user via access token
import functions to write into another process
inject code via APC queue
inject code via remote thread
inject code via shared section mapping
inject library via LoadLibrary in remote thread
load registry hive
lock workstation
log on user with credentials
map file into memory
mark process as critical
modify service configuration
modify service image path via registry
monitor registry key for changes
move file
open process token
open registry key
open service
open thread
query registry value
query service status
query storage device properties via IOCTL
queue APC to thread
read SMBIOS table
reference cmd.exe command line
reference PowerShell command line
register service control handler
rename registry key
request elevation via runas verb
resume process
resume thread
save registry hive to file
set file attributes
set registry value
set thread context
set token session ID
spoof parent process ID
stop service
suspend process
suspend thread
terminate thread
write memory of another process
write to NTFS alternate data stream
RULES

matched pe64_host_near.exe
expect_not pe64_host_near.exe "enable debug privilege via RtlAdjustPrivilege" "privilege 19 is the shutdown privilege"
expect_not pe64_host_near.exe "read SMBIOS table" "the ACPI provider, not RSMB"
expect_not pe64_host_near.exe "change service start type to automatic" "the service starts on demand"
expect_not pe64_host_near.exe "escalate privileges via named pipe impersonation" "the pipe server reads, it never impersonates"
expect_not pe64_host_near.exe "impersonate named pipe client" "the pipe server reads, it never impersonates"
expect_not pe64_host_near.exe "bypass UAC via mscfile handler" "the open command of txtfile is an ordinary file association"
expect_not pe64_host_near.exe "bypass UAC via ms-settings handler" "the open command of txtfile is an ordinary file association"
expect_not pe64_host_near.exe "disable UAC via registry" "EnableLUA is read, not written"
expect_not pe64_host_near.exe "write to NTFS alternate data stream" "a plain file name without a stream"
expect_not pe64_host_near.exe "hide file via file attributes" "FILE_ATTRIBUTE_READONLY hides nothing"


DATA="$SOURCE_ROOT/tests/data/viv_rules"
# Linux amd64: processes, ptrace, /proc, files, users, the kernel and network interfaces.
matched elf_host
expect_among elf_host <<'RULES'
access memory of another process via /proc on Linux
attach to process via ptrace on Linux
change memory protection to RWX on Linux
change user ID on Linux
create directory
create or open file
create process on Linux
create symbolic link
delete directory
enumerate files on Linux
enumerate kernel modules on Linux
enumerate processes on Linux
execute command via Unix shell
fork process on Linux
get local user name
get network adapter information
get system information on Linux
inject code via ptrace on Linux
load kernel module on Linux
monitor directory for changes
read file on Linux
read process information from /proc on Linux
read user account database on Linux
run as daemon on Linux
set process name via prctl
set setuid bit on Linux
shut down or restart system
write file on Linux
RULES

matched elf_host_near
expect_not elf_host_near "attach to process via ptrace on Linux" "PTRACE_TRACEME traces the process itself"
expect_not elf_host_near "inject code via ptrace on Linux" "PTRACE_TRACEME traces the process itself"
expect_not elf_host_near "set setuid bit on Linux" "mode 0755 has no set-user-ID bit"
expect_not elf_host_near "read user account database on Linux" "/etc/hostname is not an account database"
expect_not elf_host_near "read process information from /proc on Linux" "/proc/self/exe is the program's own path"


DATA="$SOURCE_ROOT/tests/data/dotnet"
matched capabilities.exe
expect_among capabilities.exe <<'RULES'
create process via .NET Process class
hollow process via P/Invoke
inject code into another process via P/Invoke
open registry key via .NET
set registry value via .NET
terminate process via .NET Process class
RULES

DATA="$SOURCE_ROOT/tests/data/dotnet"
matched features.exe
expect_among features.exe <<'RULES'
get hostname via .NET
RULES

DATA="$SOURCE_ROOT/tests/data/dotnet"
matched methods.dll
expect_among methods.dll <<'RULES'
capture output of process via .NET
copy bytes to unmanaged memory via .NET Marshal
copy file via .NET
create directory via .NET
create registry key via .NET
delay execution via .NET
delete file via .NET
delete registry key or value via .NET
enumerate files via .NET
enumerate processes via .NET
get OS version via .NET
get user name via .NET
move file via .NET
query registry value via .NET
read file via .NET
run shell command via .NET
start hidden process via .NET
terminate process by name via .NET
write file via .NET
RULES

DATA="$SOURCE_ROOT/tests/data/viv_rules"
matched elf_fixture
expect_among elf_fixture <<'RULES'
delete file
enumerate network interfaces via ioctl on Linux
get current user ID on Linux
get OS version
timestomp file on Linux
walk directory tree on Linux
RULES

DATA="$SOURCE_ROOT/tests/data/viv_rules"
matched elf_net_rwx_nopie
expect_among elf_net_rwx_nopie <<'RULES'
allocate RWX memory on Linux
RULES

DATA="$SOURCE_ROOT/tests/data/viv_rules"
matched pe32_fixture.exe
expect_among pe32_fixture.exe <<'RULES'
check Internet connectivity
disable Task Manager via registry
enumerate files on Windows
enumerate files recursively on Windows
enumerate network shares
timestomp file via SetFileTime
RULES

DATA="$SOURCE_ROOT/tests/data/viv_rules"
matched pe64_fixture.exe
expect_among pe64_fixture.exe <<'RULES'
enable debug privilege
enable shutdown privilege
enumerate process modules
enumerate processes
find loaded module by name
find process by name
inject code via native API
inject library via Windows hook
invoke Windows system call directly
open process
read memory of another process
RULES

DATA="$SOURCE_ROOT/tests/data/viv_rules"
matched sc32_techniques.bin -f sc32
expect_among sc32_techniques.bin <<'RULES'
get current process ID via TEB
get current thread ID via TEB
get last error via TEB
get process image base via PEB
get thread environment block address
invoke Linux system call via INT 0x80
invoke Windows system call via INT 0x2E
read process parameters via PEB
RULES

# One process per behaviour; the near-miss processes come close without being it.
expect_dynamic_rules rules_host <<'EXPECTED'
4000 create process on Windows
4000 execute PowerShell
4001 create directory
4001 get common file path
4001 map file into memory
4002 change memory protection to executable
4003 check mutex
4003 create mutex
4004 check system language
4004 collect system fingerprint
4004 enumerate logical drives
4004 get hostname
4004 get local user name
4004 get network adapter information
4004 get system information
4005 shut down or restart system
4006 hijack thread execution
4006 open thread
4006 set thread context
4006 suspend thread
4006 write memory of another process
4007 create suspended process
4007 hollow process
4007 inject code into suspended child process
4007 resume thread
4008 inject code via APC queue
4008 queue APC to thread
4009 inject code via shared section mapping
4010 create thread in another process
4010 inject library via LoadLibrary in remote thread
4011 delete service
4011 enumerate services
4011 modify service configuration
4011 stop service
4012 create thread
4012 create thread via native API
4014 timestomp file via SetFileTime
4015 check Internet connectivity
4015 enumerate network shares
4015 get OS version
4015 get foreground window title
4016 allocate memory in another process
4016 inject code via remote thread
4016 read memory of another process
4017 inject code via native API
4018 inject library via Windows hook
4019 enumerate process modules
4019 find loaded module by name
4020 enable debug privilege
4024 enable debug privilege
4020 open process token
4021 enable shutdown privilege
4022 create registry key
4022 disable Task Manager via registry
4022 set registry value
4023 enumerate processes
4023 find process by name
4100 enable debug privilege via RtlAdjustPrivilege
4100 enable privilege via RtlAdjustPrivilege
4101 duplicate access token
4101 impersonate user via access token
4101 steal token of another process
4102 check whether process is elevated
4103 get token user
4104 check whether user is administrator
4105 create named pipe
4105 escalate privileges via named pipe impersonation
4105 impersonate named pipe client
4106 create process as another user
4106 log on user with credentials
4107 execute command via cmd.exe
4107 request elevation via runas verb
4108 read file on Windows
4110 bypass UAC via ms-settings handler
4111 bypass UAC via mscfile handler
4112 bypass UAC via sdclt
4113 bypass UAC via windir environment variable
4114 bypass UAC via elevation moniker
4115 disable UAC via registry
4116 check UAC settings
4116 query registry value
4120 modify service image path via registry
4121 change service start type to automatic
4122 disable service
4123 open service
4123 query service status
4124 register service control handler
4130 delete registry key
4130 delete registry value
4130 enumerate registry keys or values
4130 load registry hive
4130 monitor registry key for changes
4130 rename registry key
4130 save registry hive to file
4131 enumerate installed software via registry
4131 open registry key
4140 delete file at next reboot
4140 move file
4141 create or open file
4141 write to NTFS alternate data stream
4142 create hard link
4142 create symbolic link
4143 get file attributes
4143 hide file via file attributes
4143 set file attributes
4144 delete directory
4144 monitor directory for changes
4150 terminate thread
4153 enumerate threads
4154 mark process as critical
4160 get system firmware table
4160 read SMBIOS table
4161 get disk free space
4161 get volume information
4162 query storage device properties via IOCTL
4163 enumerate devices via SetupAPI
4164 enumerate device drivers
4165 enumerate display devices
4165 get physical memory size
4165 get time zone
4170 enumerate local groups
4170 enumerate user accounts
4171 enumerate domain groups
4171 enumerate domain trusts
4171 get domain controller name
4172 enumerate logon sessions
4180 enumerate TCP connections
4180 get ARP table
4180 get IP routing table
4181 enumerate Wi-Fi profiles
4181 get network parameters
4190 connect to WMI namespace
4190 execute WMI query
4191 discover security products via WMI
4192 create process via WMI
4193 block user input
4193 enumerate windows
4193 lock workstation
4200 scan memory of running processes
4201 stop and disable service
4202 bypass UAC by starting an auto-elevating program
4204 drop hidden file
4204 write file on Windows
4205 hijack service image path and start service
4205 start service
4220 spoof parent process ID
4221 set token session ID
4222 get token integrity level
4223 get command line of another process
4224 resume process
4224 suspend process
4225 debug another process
4226 create desktop
# near misses
4108 !impersonate named pipe client
4108 !escalate privileges via named pipe impersonation
4116 !disable UAC via registry
4117 !bypass UAC via mscfile handler
4117 !bypass UAC via ms-settings handler
4117 !bypass UAC via sdclt
4125 !change service start type to automatic
4125 !disable service
4145 !write to NTFS alternate data stream
4166 !read SMBIOS table
4152 !create thread in another process
# four discovery calls in two threads of one process
4203 collect system fingerprint
4210 !collect system fingerprint
4211 !drop hidden file
4212 !bypass UAC by starting an auto-elevating program
4227 !get command line of another process
EXPECTED

# Behaviours that the base sandbox fixture already holds.
expect_dynamic_rules rules_dynamic <<'EXPECTED'
3010 create process with hidden window
3020 allocate RWX memory
3020 allocate RWX memory in another process
3030 open process
3030 open process with full access
3040 open raw physical disk
3050 query machine GUID
3071 copy file
3092 create kernel driver service
3092 load kernel driver
3140 execute reconnaissance command
3140 run several reconnaissance commands
3150 add user account
3160 hide window
3180 write PE image into another process
3190 delete file via native disposition
3191 rename file via native API
3230 create process with duplicated token
3250 drop and run executable from temporary directory
3250 write executable file to temporary directory
3260 modify hosts file
3270 delete file
3270 enumerate files on Windows
3280 write and run batch file
3290 capture output of child process
3300 terminate process
3310 terminate processes found by enumeration
3430 steal token and start process across threads
EXPECTED

finish
