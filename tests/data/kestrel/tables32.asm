; i386 raw code loaded at 0x10000 with a table of data inside its code, indexed off its
; absolute address as non-position-independent code does, and a function behind it that
; nothing references. The table holds pseudo-random bytes.
bits 32
org 0x10000

%macro noise 2                  ; count, seed: pseudo-random bytes (a linear congruence)
  %assign s %2
  %rep %1
    %assign s (s * 1103515245 + 12345) & 0xFFFFFFFF
    db (s >> 16) & 0xFF
  %endrep
%endmacro

entry:                          ; 0x10000
  mov ecx, [esp + 4]
  and ecx, 1023
  mov eax, [table + ecx*4]
  ret

  times 0x40 - ($ - $$) nop
table:                          ; 0x10040 .. 0x11040
  noise 0x1000, 4242
  times 0x1050 - ($ - $$) nop
unreferenced_padded:            ; 0x11050: after nop padding
  push ebp
  mov ebp, esp
  mov eax, [ebp + 8]
  add eax, eax
  pop ebp
  ret
