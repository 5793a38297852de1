; i386 raw code for the instruction-feature tests of the code-analysis backend, loaded
; as sc32 at 0x10000. The test maps an import-slot area at 0x20000 before analysis:
;   0x20000 kernel32.CreateFileA    0x20004 ws2_32.ord1
; Case n starts at 0x10000 + 0x100 * n; the entry calls every case so each is a function.
bits 32
org 0x10000

SLOT_CREATEFILE equ 0x20000
SLOT_WS2_ORD1   equ 0x20004

%macro CASE 1
  align 256, db 0xCC
%1:
%endmacro

entry:
  call nzxor_same          ; 1
  call nzxor_regs          ; 2
  call nzxor_cookie        ; 3
  call nzxor_mid_block     ; 4
  call nzxor_xorps         ; 5
  call numbers             ; 6
  call offsets             ; 7
  call stack_strings       ; 8
  call stack_string_short  ; 9
  call stack_string_wide   ; 10
  call call_plus_5         ; 11
  call peb32               ; 12
  call api_slot            ; 13
  call api_thunk           ; 14
  call api_endbr           ; 15
  call api_register        ; 16
  call api_register_pop    ; 17
  call tight_loop          ; 18
  call two_block_loop      ; 19
  call recursive           ; 20
  call strings_bytes       ; 21
  call indirect_mem        ; 22
  call api_library         ; 23
  call nzxor_epilogue      ; 24
  ret

CASE nzxor_same                 ; 0x10100
  xor eax, eax
  pxor xmm0, xmm0
  ret

CASE nzxor_regs                 ; 0x10200
  xor eax, ebx
  ret

CASE nzxor_cookie               ; 0x10300: within 64 bytes of the entry block's start
  mov eax, [0x30000]
  xor eax, ebp
  ret

CASE nzxor_mid_block            ; 0x10400: 80 bytes in, 80 bytes before the return
  times 80 nop
  xor eax, ebp
  times 80 nop
  ret

CASE nzxor_xorps                ; 0x10500
  xorps xmm0, xmm1
  ret

CASE numbers                    ; 0x10600
  push 0x400                    ; not mapped: a number
  push 0x10010                  ; mapped: an address
  add esp, 0x10                 ; stack cleanup
  add eax, 0x10                 ; number and structure offset
  push -1                       ; sign-extended imm8: 0xFFFFFFFF
  mov ecx, 0x12345678
  ret

CASE offsets                    ; 0x10700
  mov eax, [ecx]                ; offset 0
  mov eax, [ebp-8]              ; frame slot: none
  lea eax, [ecx+0x20]           ; offset and number 0x20
  mov eax, [ecx+esi*4+0x10]     ; scaled index: offset 0x10
  mov eax, [esi-4]              ; negative offset
  ret

CASE stack_strings              ; 0x10800: twelve characters
  mov dword [ebp-0x10], 'abcd'
  mov dword [ebp-0x0c], 'efgh'
  mov dword [ebp-0x08], 'ijkl'
  ret

CASE stack_string_short         ; 0x10900: eight characters are not enough
  mov dword [ebp-0x10], 'abcd'
  mov dword [ebp-0x0c], 'efgh'
  ret

CASE stack_string_wide          ; 0x10A00: 8 + one UTF-16 letter
  mov dword [esp+0x10], 'abcd'
  mov dword [esp+0x14], 'efgh'
  mov word [esp+4], 0x0041
  ret

CASE call_plus_5                ; 0x10B00
  call $+5
  pop eax
  ret

CASE peb32                      ; 0x10C00
  mov eax, [fs:0x30]
  mov eax, [fs:eax+0x30]
  ret

CASE api_slot                   ; 0x10D00
  call [SLOT_CREATEFILE]
  ret

CASE api_thunk                  ; 0x10E00
  call thunk_ord1
  ret
thunk_ord1:
  jmp [SLOT_WS2_ORD1]

CASE api_endbr                  ; 0x10F00
  call endbr_stub
  ret
endbr_stub:
  endbr32
  jmp [SLOT_CREATEFILE]

CASE api_register               ; 0x11000
  mov eax, [SLOT_CREATEFILE]
  push 0
  call eax
  ret

CASE api_register_pop           ; 0x11100
  pop eax
  call eax
  ret

CASE tight_loop                 ; 0x11200
  mov ecx, 10
.l:
  dec ecx
  jnz .l
  ret

CASE two_block_loop             ; 0x11300
  mov ecx, 10
.a:
  dec ecx
  jz .done
  jmp .a
.done:
  ret

CASE recursive                  ; 0x11400
  test eax, eax
  jz .out
  dec eax
  call recursive
.out:
  ret

CASE strings_bytes              ; 0x11500
  mov eax, [ptr_to_name]        ; pointer to a pointer to "kernel32.dll"
  push short_text               ; three characters: no string
  push wide_text                ; UTF-16 "wide"
  push blob                     ; bytes
  ret

CASE indirect_mem               ; 0x11600
  call [ecx+8]
  ret

CASE api_library                ; 0x11700: the test marks lib_memcpy as a library function
  call lib_memcpy
  ret
lib_memcpy:
  mov eax, [esp+4]
  ret

CASE nzxor_epilogue             ; 0x11800: near the end of a block that returns
  test eax, eax
  jz .out
  times 80 nop
.out:
  xor eax, ebp
  ret

  align 256, db 0
name:        db "kernel32.dll", 0
  align 4, db 0
ptr_to_name: dd name
short_text:  db "abc", 0
  align 4, db 0
wide_text:   dw __utf16le__("wide"), 0
  align 16, db 0
blob:        db 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x90, 0x91, 0x92, 0x93, 0xFE, 0xFD, 0xFC, 0xFB
