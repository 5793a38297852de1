; amd64 raw code loaded at 0x10000: a relative jump table as compilers emit it for
; position-independent code, a tail call, a recursive call, a callback passed by address
; (found through the lea), a function reached by no reference (found by its prologue in
; the gap after padding), and an end-branch stub.
bits 64
default rel
org 0x10000

entry:                          ; 0x10000
  push rbx
  cmp edi, 4
  ja .default
  mov edi, edi
  lea rdx, [rel jtab]
  movsxd rax, dword [rdx+rdi*4]
  add rax, rdx
  jmp rax
.k0:
  mov eax, 10
  pop rbx
  ret
.k1:
  mov eax, 11
  pop rbx
  ret
.k2:
  lea rdi, [rel callback]
  call register_cb
  pop rbx
  ret
.k3:
  mov edi, 5
  call recurse
  pop rbx
  ret
.k4:
  pop rbx
  jmp tail_target               ; tail call
.default:
  xor eax, eax
  pop rbx
  ret

align 4
jtab:
  dd entry.k0 - jtab, entry.k1 - jtab, entry.k2 - jtab, entry.k3 - jtab, entry.k4 - jtab

align 16
register_cb:
  mov [rel cbslot], rdi
  ret

align 16
recurse:
  test edi, edi
  jz .out
  dec edi
  call recurse
.out:
  ret

align 16
tail_target:
  mov eax, 7
  ret

align 16
callback:
  xor eax, eax
  ret

  times 7 int3
align 16
orphan:                         ; no reference reaches it
  push rbp
  mov rbp, rsp
  mov eax, 3
  pop rbp
  ret

align 16
endbr_stub:
  endbr64
  jmp [rel cbslot]

align 8
cbslot: dq 0
