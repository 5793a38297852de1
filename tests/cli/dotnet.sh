# .NET assemblies end to end over the fixtures of tests/data/dotnet (C# sources and build.sh
# beside them): detection, the backends that take them, the file-scope report, the
# mixed-mode limitation, and for each fixture exactly the embedded rules `velk -j` matches
# (the file-scope .NET rules are proven here; near misses must not match).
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
assert a["extractor"] == "DotnetFileFeatureExtractor", a["extractor"]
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
compiled to a mixed-mode .NET assembly
compiled to the .NET platform
RULES

matched capabilities.exe
expect_exactly capabilities.exe <<'RULES'
access .NET manifest resource
act as TCP client via .NET
capture screenshot via .NET Graphics
check for debugger via .NET Debugger class
compile .NET code at runtime
compiled to the .NET platform
compress or decompress data via .NET stream
create process via .NET Process class
decode data using Base64 via .NET
decrypt data via .NET DPAPI
download data via .NET WebClient
encrypt or decrypt data using AES via .NET
generate .NET code at runtime via Reflection.Emit
hollow process via P/Invoke
import functions to write into another process
inject code into another process via P/Invoke
invoke .NET method via reflection
link function at runtime via P/Invoke
load .NET assembly at runtime
log keystrokes via P/Invoke keyboard hook
persist via Run registry key in .NET
read clipboard via .NET Clipboard class
reference Run registry key
terminate process via .NET Process class
RULES

# Near misses: no thread started in the other process, a hook without key translation, the
# Run key read and not written, Base64 encoding, a marker type's name in a namespace.
matched near_misses.exe
expect_exactly near_misses.exe <<'RULES'
compiled to the .NET platform
reference Run registry key
RULES
expect_not near_misses.exe "inject code into another process via P/Invoke" "memory is written, no thread started"
expect_not near_misses.exe "log keystrokes via P/Invoke keyboard hook" "a hook without key translation"
expect_not near_misses.exe "persist via Run registry key in .NET" "the Run key is only read"
expect_not near_misses.exe "decode data using Base64 via .NET" "Base64 encoding only"
expect_not near_misses.exe "load .NET assembly at runtime" "only the running assembly is looked at"
expect_not near_misses.exe "obfuscated with ConfuserEx" "a type of that name in a namespace of its own"

matched obfuscated.exe
expect_exactly obfuscated.exe <<'RULES'
compiled to the .NET platform
obfuscated with ConfuserEx
obfuscated with Dotfuscator
obfuscated with SmartAssembly
RULES

matched features.exe
expect_exactly features.exe <<'RULES'
compiled to the .NET platform
download data via .NET WebClient
RULES

finish
