# The embedded code-scope rules against fixtures written to have them (tests/data/viv_rules,
# sources and build.sh beside the binaries): for each fixture, `velk -j` must match exactly
# the listed rules, library rules included. A few rules that must not match are named on
# their own, with the reason, because they are the near misses the rules were written to
# avoid.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/viv_rules"

# i386 shellcode: thread and process environment blocks, instructions used by shellcode and
# anti-analysis code, ROR13 name hashing.
matched sc32_techniques.bin -f sc32
expect_exactly sc32_techniques.bin <<'RULES'
access thread environment block
get thread environment block address
get current process ID via TEB
get current thread ID via TEB
get last error via TEB
get process image base via PEB
read process parameters via PEB
check for debugger via PEB heap flags
check for debugger via trap flag
check for virtual machine via descriptor table registers
get program counter via FPU environment
invoke Linux system call via INT 0x80
invoke Windows system call via INT 0x2E
rotate right by 13 bits
hash data using ROR13
resolve function by ROR13 hash
contain loop
contain no calls
RULES
expect_not sc32_techniques.bin "check for debugger via PEB BeingDebugged flag" "no PEB read at offset 2"
expect_not sc32_techniques.bin "access PEB loader data" "no PEB read at the loader data offset"

# amd64 shellcode: the same techniques through gs and the 64-bit structure layouts.
matched sc64_techniques.bin -f sc64
expect_exactly sc64_techniques.bin <<'RULES'
access thread environment block
get thread environment block address
get current process ID via TEB
get current thread ID via TEB
get last error via TEB
get process image base via PEB
read process parameters via PEB
check for debugger via PEB heap flags
check for debugger via trap flag
rotate right by 13 bits
hash data using ROR13
resolve function by ROR13 hash
contain loop
contain no calls
RULES
expect_not sc64_techniques.bin "access PEB loader data" "PEB+0x18 is not read here, 0x30 is the heap"

# PE32: constants of hashes, generators and ciphers; API debugger and sandbox checks;
# registry changes; discovery and file enumeration.
matched pe32_fixture.exe
expect_exactly pe32_fixture.exe <<'RULES'
hash data with MurmurHash3
hash data with xxHash32
generate random numbers via linear congruential generator
generate random numbers via Mersenne Twister
hash data with CRC-16
hash data with SHA-224
encrypt data using Blowfish
check for debugger via OutputDebugString
check for debugger via GetTickCount timing
check for debugger via QueryPerformanceCounter timing
check for hardware breakpoints
check for debugger via window class names
check for debugger via unhandled exception filter
check for sandbox via mouse movement
check for sandbox via disk size
persist via COM hijacking
persist via Active Setup registry key
add Windows Defender exclusion via registry
disable Task Manager via registry
enumerate network shares
check Internet connectivity
timestomp file via SetFileTime
enumerate files recursively on Windows
enumerate files on Windows
create or open file
reference raw physical disk device
create registry key
open registry key
set registry value
contain loop
contain no calls
RULES
expect_not pe32_fixture.exe "hash data with SHA-256" "SHA-224 has its own initial state"
expect_not pe32_fixture.exe "hash data with CRC-32" "the CRC-16 polynomial is not CRC32's"
expect_not pe32_fixture.exe "encode data using XOR" "the XOR loops belong to hashes, generators and ciphers"
expect_not pe32_fixture.exe "persist via Run registry key" "the policy key is no Run key"

# PE32+: injection, token privileges, process and module lookups, sockets and HTTP, 64-bit
# constants, a direct system call.
matched pe64_fixture.exe
expect_exactly pe64_fixture.exe <<'RULES'
inject code via native API
create thread
create thread via native API
inject library via Windows hook
adjust token privileges
enable debug privilege
enable shutdown privilege
open process token
enumerate process modules
find process by name
find loaded module by name
compare strings
read memory of another process
write memory of another process
set socket to non-blocking mode
set socket timeout
parse IPv4 address
send HTTP request over raw socket
hash data with SHA-512
hash data with SHA-384
hash data with SipHash
hash data with CRC-64
invoke Windows system call directly
enumerate processes
open process
import socket functions
initialize Winsock library
create TCP socket
connect socket
send data on socket
receive data on socket
link library at runtime
resolve function at runtime
contain loop
contain no calls
RULES
expect_not pe64_fixture.exe "log keystrokes via keyboard hook" "the hook is a message hook, not a keyboard hook"
expect_not pe64_fixture.exe "hash data with CRC-32" "the CRC-64 polynomial is not CRC32's"
expect_not pe64_fixture.exe "act as TCP client" "connecting and sending are in different functions"

# ELF amd64, position-independent as Debian builds programs: Linux file, process,
# persistence and anti-forensic calls.
matched elf_fixture
expect_exactly elf_fixture <<'RULES'
walk directory tree on Linux
execute program from memory via memfd on Linux
persist via dynamic linker preload on Linux
clear shell command history on Linux
timestomp file on Linux
delete own executable on Linux
enumerate network interfaces via ioctl on Linux
get current user ID on Linux
set socket to non-blocking mode
set socket timeout
check for debugger via ptrace on Linux
create TCP socket
create or open file
write file on Linux
delete file
get OS version
contain no calls
RULES
expect_not elf_fixture "enumerate files on Linux" "nftw walks the tree without opendir"
expect_not elf_fixture "invoke Windows system call directly" "a Linux program's system calls are its own business"

# The small constants of a socket and of an RWX mapping are numbers whether the program is
# position-independent (linked at 0, where they would lie inside the image) or not.
for fixture in elf_net_rwx_pie elf_net_rwx_nopie; do
  matched $fixture
  expect_exactly $fixture <<'RULES'
create TCP socket
allocate RWX memory on Linux
contain no calls
RULES
done

# Edges of rules that matched ordinary system code: the capability itself matches ...
matched elf_edges_has
expect_exactly elf_edges_has <<'RULES'
check for software breakpoints
check for hypervisor via CPUID
encrypt data using TEA or XTEA
encode data using XOR
initialize RC4 state via key scheduling
contain loop
contain no calls
RULES
# ... and the code that looks like it does not (each rule here matched it before).
matched elf_edges_near
expect_exactly elf_edges_near <<'RULES'
hash data using FNV
rotate right by 13 bits
contain loop
contain no calls
RULES
expect_not elf_edges_near "check for software breakpoints" "a register compared with 0xCC is a message number"
expect_not elf_edges_near "check for hypervisor via CPUID" "leaf 1, ECX bit 30 is the RDRAND feature test"
expect_not elf_edges_near "resolve function by parsing PE exports" "on Linux 0x1C to 0x78 are offsets of ordinary structures"
expect_not elf_edges_near "resolve function by hashing export names" "no export parsing, only a hash of structure fields"
expect_not elf_edges_near "encrypt data using TEA or XTEA" "the golden-ratio constant makes hashes too (one with shifts by 4 and 5 and 13)"
expect_not elf_edges_near "get process image base via PEB" "fs:0x30 is glibc's pointer guard on Linux"
expect_not elf_edges_near "encode data using XOR" "xor with 1 flips a boolean"
expect_not elf_edges_near "hash data using ROR13" "SHA-256 rotates by 2, 13 and 22"
expect_not elf_edges_near "get program counter via call \$+5" "on amd64 the call goes to the function that follows"
expect_not elf_edges_near "initialize RC4 state via key scheduling" "divisions and bounds of 256 in a loop of several blocks"

matched pe64_edges_has.exe
expect_exactly pe64_edges_has.exe <<'RULES'
log keystrokes via polling
contain loop
contain no calls
RULES
matched pe64_edges_near.exe
expect_exactly pe64_edges_near.exe <<'RULES'
access thread environment block
contain loop
contain no calls
RULES
expect_not pe64_edges_near.exe "get thread environment block address" "NtCurrentTeb() in compiled code"
expect_not pe64_edges_near.exe "log keystrokes via polling" "a loop that waits for the escape key"

finish
