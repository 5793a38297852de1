; amd64 raw code loaded at 0x10000: a switch whose index is a byte of memory, compared in
; place and then loaded (cmp byte [m], n / ja / movzx eax, byte [m]), as gcc emits it for
; a switch over a table entry. The four entries of the jump table are followed by words
; that read as more entries but lead into the middle of instructions.
bits 64
default rel
org 0x10000

entry:                          ; 0x10000
  cmp byte [rbx+rax+0x88], 3
  ja .default
  movzx eax, byte [rbx+rax+0x88]
  lea r12, [rel .jtab]
  movsxd rax, dword [r12+rax*4]
  add rax, r12
  jmp rax
.c0:
  mov r14d, 15
  ret
.c1:
  mov r14d, 16
  ret
.c2:
  mov r14d, 17
  ret
.c3:
  mov r14d, 18
  ret
.default:
  xor r14d, r14d
  ret

align 4
.jtab:
  dd .c0 - .jtab, .c1 - .jtab, .c2 - .jtab, .c3 - .jtab
  ; not entries: the bound says four
  dd .c0 + 2 - .jtab, .c1 + 2 - .jtab, .c2 + 2 - .jtab, .c3 + 2 - .jtab
