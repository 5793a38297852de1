; i386 raw code loaded at 0x10000: an absolute jump table, a call to a function that
; never returns (with junk bytes after the call), a self-loop, a thunk through an import
; slot at 0x20000 (the test maps the slot), and calls through that slot.
bits 32
org 0x10000

entry:                          ; 0x10000
  push ebp
  mov ebp, esp
  mov eax, [ebp+8]
  cmp eax, 3
  ja .default
  jmp [table + eax*4]
.c0:
  mov eax, 1
  jmp .done
.c1:
  mov eax, 2
  jmp .done
.c2:
  call fatal
  db 0xFF, 0xFF                 ; not code: fatal never returns
.c3:
  mov eax, 4
  jmp .done
.default:
  xor eax, eax
.done:
  call helper
  pop ebp
  ret

align 4
table:
  dd entry.c0, entry.c1, entry.c2, entry.c3

helper:
  mov ecx, 0x30
  mov eax, [fs:ecx]
  call [0x20000]                ; import slot, not no-return
  ret

fatal:                          ; only reaches a self-loop: never returns
  push 1
  call spin
  db 0xC7                       ; junk

spin:
  jmp spin

align 8, db 0xCC
exit_thunk:                     ; jmp through the slot of a no-return import
  jmp [0x20004]

align 8, db 0xCC
quits:                          ; calls the thunk: never returns
  call exit_thunk
  db 0xFF
