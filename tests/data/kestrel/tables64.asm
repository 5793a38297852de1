; amd64 raw code loaded at 0x10000 that keeps tables of data inside its code, as
; assembler-written crypto code does: a table read through lea and a base register, one
; read directly, each followed in the same gap by a function that nothing references (one
; with an end-branch marker, one after nop padding). The tables hold pseudo-random bytes,
; which decode to plenty of instruction runs that end in a return or a jump.
bits 64
default rel
org 0x10000

%macro noise 2                  ; count, seed: pseudo-random bytes (a linear congruence)
  %assign s %2
  %rep %1
    %assign s (s * 1103515245 + 12345) & 0xFFFFFFFF
    db (s >> 16) & 0xFF
  %endrep
%endmacro

entry:                          ; 0x10000
  call sum_table
  call first_lane
  ret

  times 0x40 - ($ - $$) nop
sum_table:                      ; 0x10040: sums table1 through a base register
  lea rsi, [rel table1]
  xor eax, eax
  mov ecx, 1024
.next:
  add eax, [rsi + rcx*4 - 4]
  dec ecx
  jnz .next
  ret

  times 0x100 - ($ - $$) nop
table1:                         ; 0x10100 .. 0x11100
  noise 0x1000, 12345
  times 0x1110 - ($ - $$) nop
unreferenced_marked:            ; 0x11110: an end-branch marker right behind the table
  endbr64
  push rbp
  mov rbp, rsp
  mov eax, edi
  imul eax, esi
  pop rbp
  ret

  times 0x1140 - ($ - $$) nop
first_lane:                     ; 0x11140: reads table2 directly
  movdqu xmm0, [rel table2]
  movd eax, xmm0
  ret

  times 0x1180 - ($ - $$) nop
table2:                         ; 0x11180 .. 0x12180
  noise 0x1000, 777
  times 0x21a0 - ($ - $$) nop
unreferenced_padded:            ; 0x121a0: after nop padding, no marker
  push rbx
  mov ebx, edi
  lea eax, [rbx + rbx*2]
  pop rbx
  ret
