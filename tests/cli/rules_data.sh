# The data-manipulation rules (checksums, hashes, ciphers, encodings, compression, random
# numbers) against the fixtures written for them: pe64_data.exe and its near misses
# pe64_data_near.exe, elf_data (tests/data/viv_rules, sources and build.sh beside them), and the
# sandbox fixture rules_data (tests/data/cape/rule_fixtures_data.py, in the CAPE, DRAKVUF and
# VMRay forms), whose processes use the Windows crypto, DPAPI and ntdll APIs.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/viv_rules"

matched pe64_data.exe
expect_exactly pe64_data.exe <<'RULES'
calculate modulo 256 via x86 assembly
contain loop
contain no calls
hash data with Adler-32
hash data with CRC-32
hash data using djb2
hash data with MurmurHash2
hash data with xxHash64
hash data with MD5
hash data with SHA-1
hash data with SHA-256
hash data with RIPEMD-160
hash data with SHA-3
hash data with BLAKE2
encrypt data using AES
decrypt data using AES
generate RC4 keystream
encrypt data using Salsa20 or ChaCha20
encrypt data using ChaCha20
encrypt data using Salsa20
encrypt data using Serpent
encrypt data using Camellia
encrypt data using DES
encrypt data using RC5 or RC6
encode or decode data using Base64
reference Base64 alphabet
encode or decode data using Base32
encode or decode data using Base58
encode or decode data using Base85
hash data via Windows crypto API
hash data with MD5 via Windows crypto API
hash data with SHA-256 via Windows crypto API
encrypt data via Windows crypto API
decrypt data via Windows crypto API
encrypt data using RC4 via Windows crypto API
encrypt data using AES via Windows crypto API
derive encryption key via Windows crypto API
import encryption key via Windows crypto API
import CryptoAPI encryption functions
import CNG encryption functions
encrypt data via DPAPI
decrypt data via DPAPI
encode or decode data using Base64 via WinCrypt
generate random numbers via API
generate random numbers via RDRAND
compress data via ntdll
decompress data via ntdll
decompress data using LZNT1 via ntdll
import ntdll compression functions
hash data with CRC-32 via ntdll
RULES

# Each near miss comes close to one of the rules above.
matched pe64_data_near.exe
expect_exactly pe64_data_near.exe <<'RULES'
compare strings
contain loop
contain no calls
hash data with BLAKE2
reference Base64 alphabet
hash data via Windows crypto API
import CryptoAPI encryption functions
decompress data via ntdll
import ntdll compression functions
RULES
expect_not pe64_data_near.exe "hash data with SHA-512" "BLAKE2b starts from the SHA-512 initial value"
expect_not pe64_data_near.exe "encrypt data using TEA or XTEA" "the golden-ratio constant in a hash combiner"
expect_not pe64_data_near.exe "encrypt data using Serpent" "the golden-ratio constant without the rotation by 11"
expect_not pe64_data_near.exe "encrypt data using RC5 or RC6" "the golden-ratio constant without P32"
expect_not pe64_data_near.exe "encode or decode data using Base64" "the alphabet is compared, not looped over"
expect_not pe64_data_near.exe "hash data with MD5 via Windows crypto API" "a SHA-1 hash object"
expect_not pe64_data_near.exe "hash data with SHA-256 via Windows crypto API" "a SHA-1 hash object"
expect_not pe64_data_near.exe "encrypt data using AES via Windows crypto API" "an RSA key pair"
expect_not pe64_data_near.exe "encrypt data using RC4 via Windows crypto API" "an RSA key pair"
expect_not pe64_data_near.exe "decompress data using LZNT1 via ntdll" "the Xpress format"

# Linux: zlib's decompression and getrandom through the PLT.
matched elf_data
expect_exactly elf_data <<'RULES'
contain no calls
decompress data using zlib
generate random numbers via API
RULES

expect_dynamic_rules rules_data <<'EXPECTED'
# call scope
7000 encrypt data via Windows crypto API
7001 decrypt data via Windows crypto API
7010 compress data via ntdll
7011 decompress data via ntdll
7011 !decompress data using LZNT1 via ntdll
7012 decompress data using zlib
7020 decompress data via ntdll
7020 decompress data using LZNT1 via ntdll
7030 hash data with CRC-32 via ntdll
7044 import encryption key via Windows crypto API
7045 encrypt data via DPAPI
7046 decrypt data via DPAPI
7050 encode or decode data using Base64 via WinCrypt
7060 generate random numbers via API
# thread scope
7002 hash data via Windows crypto API
7002 !hash data with MD5 via Windows crypto API
7003 !hash data via Windows crypto API
7004 hash data via Windows crypto API
7040 encrypt data using AES via Windows crypto API
7040 encrypt data via Windows crypto API
7041 derive encryption key via Windows crypto API
7041 encrypt data using RC4 via Windows crypto API
7041 hash data via Windows crypto API
7042 hash data with MD5 via Windows crypto API
7043 hash data with SHA-256 via Windows crypto API
7047 encrypt data using AES via Windows crypto API
7048 encrypt data using RC4 via Windows crypto API
7049 !encrypt data using AES via Windows crypto API
EXPECTED

finish
