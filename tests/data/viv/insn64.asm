; amd64 raw code for the instruction-feature tests of the code-analysis backend, loaded
; as sc64 at 0x10000. The test maps an import-slot area at 0x20000 before analysis:
;   0x20000 kernel32.CreateFileA    0x20008 ws2_32.ord1
; Case n starts at 0x10000 + 0x100 * n; the entry calls every case so each is a function.
bits 64
org 0x10000

SLOT_CREATEFILE equ entry + 0x10000   ; 0x20000, as a label so RIP-relative works

%macro CASE 1
  align 256, db 0xCC
%1:
%endmacro

entry:
  call peb64               ; 1
  call api_rip             ; 2
  call rip_string          ; 3
  call cookie64            ; 4
  call numbers64           ; 5
  call api_register64      ; 6
  ret

CASE peb64                      ; 0x10100
  mov rax, [gs:0x60]
  ret

CASE api_rip                    ; 0x10200
  call [rel SLOT_CREATEFILE]
  ret

CASE rip_string                 ; 0x10300
  lea rcx, [rel text]
  ret

CASE cookie64                   ; 0x10400
  mov rax, [rel cookie]
  xor rax, rsp
  ret

CASE numbers64                  ; 0x10500
  sub rsp, 0x28
  mov rax, 0x1122334455667788
  add rsp, 0x28                 ; stack cleanup
  ret

CASE api_register64             ; 0x10600
  mov rax, [rel SLOT_CREATEFILE]
  call rax
  ret

  align 256, db 0
text:   db "hello world", 0
  align 8, db 0
cookie: dq 0x2B992DDFA232
