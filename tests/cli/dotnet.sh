# .NET assemblies end to end over the fixtures of tests/data/dotnet (C# and IL sources and
# build.sh beside them): detection, the backends that take them, the report of the "dotnet"
# backend with its method tokens, the mixed-mode limitation, and for each fixture exactly
# the embedded rules `velk -j` matches (the .NET rules of every scope are proven here;
# near misses must not match).
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/dotnet"

# Detection: contents first, so a .NET assembly is dotnet whatever its name.
cp "$DATA/features.exe" "$TMP/report.json"
run -j "$TMP/report.json"
expect_status 0 "assembly named *.json"
printf '%s' "$OUT" >"$TMP/doc.json"
python3 - "$TMP/doc.json" <<'PY' || fail "the document of a .NET assembly"
import json, sys
a = json.load(open(sys.argv[1]))["meta"]["analysis"]
assert a["extractor"] == "DnfileFeatureExtractor", a["extractor"]
assert (a["format"], a["arch"], a["os"]) == ("dotnet", "any", "any"), a
assert a["base_address"] == {"type": "no address"}, a["base_address"]
PY

# The default report of the dotnet backend names the sample, format and architecture.
run "$DATA/x64.exe"
expect_status 0 "default report"
expect_in_out "dotnet" "default report format"
expect_in_out "amd64" "default report of a PE32+ assembly"

# -b pefile reads the same file as a plain PE file.
run -j -b pefile "$DATA/x86.exe"
expect_status 0 "-b pefile on an assembly"
expect_in_out '"PefileFeatureExtractor"' "-b pefile extractor"

# -v and -vv name methods by their MethodDef token, instructions by token and offset into
# the method's code.
run -v -t "delay execution via .NET" "$DATA/methods.dll"
expect_status 0 "-v on an assembly"
expect_in_out "DnfileFeatureExtractor" "-v extractor"
expect_in_out "base address            global" "-v base address of an assembly"
[[ "$OUT" =~ matches\ +token\(0x60000[0-9A-F]{2}\)\+0x5 ]] || fail "-v instruction match at token and offset"
run -vv -t "terminate process by name via .NET" "$DATA/methods.dll"
expect_status 0 "-vv on an assembly"
[[ "$OUT" =~ function\ @\ token\(0x6000004\) ]] || fail "-vv function heading at the method token"
expect_in_out "api: System.Diagnostics.Process::Kill @ token(0x6000004)+0x15" "-vv feature at its instruction"

# A method whose code holds an unused opcode is searched up to there, with a warning.
python3 - "$DATA/methods.dll" "$TMP/cut.dll" <<'PY'
import re, sys
data = bytearray(open(sys.argv[1], "rb").read())
# The first ldstr of the code (0x72 and a user-string token 0x70......) becomes an opcode
# that ECMA-335 leaves unused.
data[re.search(rb"\x72...\x70", data, re.S).start()] = 0x24
open(sys.argv[2], "wb").write(data)
PY
run -j "$TMP/cut.dll"
expect_status 0 "an assembly with an undecodable method"
expect_in_err "CIL decoding stopped: unknown opcode 0x24" "warning for the undecodable method"

# -f dotnet on a native PE file, and -b dotnet on an ELF input, are refused.
run -f dotnet "$SOURCE_ROOT/tests/data/pe/capabilities64.exe"
expect_status 16 "-f dotnet on a native PE file"
run -b dotnet -f elf "$SOURCE_ROOT/tests/data/elf/hello_dyn"
expect_status 16 "-b dotnet -f elf"

# Mixed mode: the limitation banner and status 14; with -j the run goes on.
run "$DATA/mixed_mode.exe"
expect_status 14 "mixed-mode assembly"
expect_in_err " Identified via rule: (internal) .NET mixed-mode file limitation" "mixed-mode banner"
matched mixed_mode.exe
expect_exactly mixed_mode.exe <<'RULES'
(internal) .NET mixed-mode file limitation
compile to a mixed-mode .NET assembly
compile to the .NET platform
RULES

matched capabilities.exe
expect_exactly capabilities.exe <<'RULES'
access .NET manifest resource
act as TCP client via .NET
allocate RWX memory
allocate memory in another process
call native function via P/Invoke
capture screenshot via .NET Graphics
check for debugger via .NET Debugger class
compile .NET code at runtime
compile to the .NET platform
compress or decompress data via .NET stream
connect TCP socket via .NET
contain no calls
create TCP socket via .NET
create process on Windows
create process via .NET Process class
create suspended process
create thread in another process
decode data using Base64 via .NET
decrypt data via .NET DPAPI
download data via .NET WebClient
encrypt or decrypt data using AES via .NET
generate .NET code at runtime via Reflection.Emit
hollow process via P/Invoke
import functions to write into another process
inject code into another process via P/Invoke
inject code via remote thread
invoke .NET method via reflection
invoke entry point of .NET assembly
link function at runtime via P/Invoke
link library at runtime
load .NET assembly at runtime
log keystrokes via P/Invoke keyboard hook
log keystrokes via keyboard hook
open process
open registry key via .NET
persist via Run registry key in .NET
read clipboard via .NET Clipboard class
reference Run registry key
resolve function at runtime
resume thread
set registry value via .NET
set thread context
terminate process via .NET Process class
write memory of another process
RULES

# Near misses: no thread started in the other process, a hook without key translation, the
# Run key read and not written, Base64 encoding, a marker type's name in a namespace.
matched near_misses.exe
expect_exactly near_misses.exe <<'RULES'
allocate memory in another process
call native function via P/Invoke
compile to the .NET platform
log keystrokes via keyboard hook
open registry key via .NET
query registry value via .NET
reference Run registry key
write memory of another process
encode data using Base64 via .NET
RULES
expect_not near_misses.exe "inject code into another process via P/Invoke" "memory is written, no thread started"
expect_not near_misses.exe "log keystrokes via P/Invoke keyboard hook" "a hook without key translation"
expect_not near_misses.exe "persist via Run registry key in .NET" "the Run key is only read"
expect_not near_misses.exe "decode data using Base64 via .NET" "Base64 encoding only"
expect_not near_misses.exe "load .NET assembly at runtime" "only the running assembly is looked at"
expect_not near_misses.exe "obfuscate with ConfuserEx" "a type of that name in a namespace of its own"

matched obfuscated.exe
expect_exactly obfuscated.exe <<'RULES'
compile to the .NET platform
contain no calls
obfuscate with ConfuserEx
obfuscate with Dotfuscator
obfuscate with SmartAssembly
RULES

matched features.exe
expect_exactly features.exe <<'RULES'
call native function via P/Invoke
compile to the .NET platform
contain no calls
create or open file
download data via .NET WebClient
get hostname via .NET
RULES

# Function- and instruction-scope rules: one behaviour per method of methods.cs.
matched methods.dll
expect_exactly methods.dll <<'RULES'
allocate RWX memory
call native function via P/Invoke
capture output of process via .NET
compile to the .NET platform
connect TCP socket via .NET
contain no calls
copy bytes to unmanaged memory via .NET Marshal
copy file via .NET
create TCP socket via .NET
create UDP socket via .NET
create directory via .NET
create object of named type via .NET reflection
create process via .NET Process class
create registry key via .NET
create thread
decode data using Base64 via .NET
decrypt data via .NET CryptoStream
delay execution via .NET
delete file via .NET
delete registry key or value via .NET
derive key from password via .NET PBKDF2
encrypt data using RSA via .NET
encrypt data via .NET CryptoStream
encrypt or decrypt data using 3DES via .NET
enumerate files via .NET
enumerate processes via .NET
enumerate types of .NET assembly
execute command via cmd.exe
find and invoke .NET method via reflection
generate random bytes via .NET crypto RNG
get OS version via .NET
get hostname via .NET
get user name via .NET
hash data with MD5 via .NET
hash data with SHA-256 via .NET
invoke .NET method via reflection
invoke entry point of .NET assembly
listen for TCP connections via .NET
load .NET assembly at runtime
load .NET assembly from bytes
move file via .NET
open registry key via .NET
query registry value via .NET
read file via .NET
receive data on socket via .NET
resolve DNS name via .NET
run code through function pointer delegate in .NET
run shell command via .NET
send HTTP request via .NET
send data on socket via .NET
set HTTP user agent via .NET
set file attributes via .NET
set registry value via .NET
start hidden process via .NET
terminate process by name via .NET
terminate process via .NET Process class
upload data via .NET WebClient
write file via .NET
RULES

# Near misses of those rules, each method of method_near_misses.cs saying why.
matched method_near_misses.exe
expect_exactly method_near_misses.exe <<'RULES'
compile to the .NET platform
contain no calls
create process via .NET Process class
hash data with SHA-1 via .NET
invoke .NET method via reflection
load .NET assembly at runtime
RULES
expect_not method_near_misses.exe "start hidden process via .NET" "the window is shown"
expect_not method_near_misses.exe "run shell command via .NET" "the program started is an editor"
expect_not method_near_misses.exe "capture output of process via .NET" "the output is not redirected"
expect_not method_near_misses.exe "create TCP socket via .NET" "a raw socket (protocol 1, no 6)"
expect_not method_near_misses.exe "create UDP socket via .NET" "a raw socket (no protocol 17)"
expect_not method_near_misses.exe "load .NET assembly from bytes" "the assembly is loaded by name"
expect_not method_near_misses.exe "invoke entry point of .NET assembly" "the entry point is only looked at"
expect_not method_near_misses.exe "find and invoke .NET method via reflection" "no method is looked up by name"
expect_not method_near_misses.exe "run code through function pointer delegate in .NET" "nothing is allocated for code"
expect_not method_near_misses.exe "hash data with SHA-256 via .NET" "SHA-1"
expect_not method_near_misses.exe "hash data with MD5 via .NET" "SHA-1"
expect_not method_near_misses.exe "encrypt data via .NET CryptoStream" "a Base64 transform, no cipher"
expect_not method_near_misses.exe "decrypt data via .NET CryptoStream" "a Base64 transform, no cipher"

# The .NET counterparts of native capabilities (registry, services, WMI, discovery, hashes
# and ciphers, file times, event logs, schtasks, and P/Invoke screen capture, key polling and
# APC injection), one behaviour per method of parity.cs.
# The runtime rule that every assembly matches is expected above; these lists leave it out.
without_runtime_rule() { MATCHED=$(grep -vx '.* to the \.NET platform' <<<"$MATCHED"); }

matched parity.dll
without_runtime_rule
expect_exactly parity.dll <<'RULES'
capture screenshot via P/Invoke
check if user is an administrator via .NET
clear Windows event logs via .NET
compute HMAC via .NET
create mutex via .NET
create process via .NET Process class
create process via WMI in .NET
create scheduled task via schtasks in .NET
create service via P/Invoke
encode data using Base64 via .NET
encrypt data via .NET DPAPI
encrypt or decrypt data using DES via .NET
enumerate antivirus products via WMI in .NET
enumerate drives via .NET
enumerate network interfaces via .NET
enumerate registry keys or values via .NET
enumerate services via .NET
get environment variable via .NET
hash data with SHA-1 via .NET
hash data with SHA-512 via .NET
import functions to write into another process
inject code into another process via P/Invoke
inject code via APC queue in .NET
log keystrokes via P/Invoke key state polling
open registry key via .NET
open remote registry via .NET
query WMI via .NET
query registry value via .NET
set file attributes via .NET
start service via .NET
stop service via .NET
timestomp file via .NET
connect to WMI namespace
create process via WMI
discover security products via WMI
execute WMI query
RULES

matched parity_near_misses.dll
without_runtime_rule
expect_exactly parity_near_misses.dll <<'RULES'
create process via .NET Process class
hash data with SHA-256 via .NET
query WMI via .NET
execute WMI query
RULES
expect_not parity_near_misses.dll "create scheduled task via schtasks in .NET" "schtasks only lists the tasks"
expect_not parity_near_misses.dll "create process via WMI in .NET" "a method of Win32_Service"
expect_not parity_near_misses.dll "enumerate antivirus products via WMI in .NET" "a query of the operating system"
expect_not parity_near_misses.dll "hash data with SHA-1 via .NET" "SHA-256"
expect_not parity_near_misses.dll "hash data with SHA-512 via .NET" "SHA-256"
expect_not parity_near_misses.dll "log keystrokes via P/Invoke key state polling" "keys polled without the window's title"
expect_not parity_near_misses.dll "inject code via APC queue in .NET" "nothing written into another process"
expect_not parity_near_misses.dll "capture screenshot via P/Invoke" "the screen's context only measured"
expect_not parity_near_misses.dll "clear Windows event logs via .NET" "the program's own log"

# The IL fixture: prefixes, jmp, calli, filter and fault handlers decode; no capability.
matched opcodes.dll
expect_exactly opcodes.dll <<'RULES'
compile to the .NET platform
contain no calls
RULES

finish
