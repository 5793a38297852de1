; Position-independent i386 code with one routine per technique; the entry calls them all so
; that code analysis finds every routine as a function.
bits 32

entry:
    call get_teb_fields
    call peb_image_base
    call peb_process_parameters
    call peb_heap_flags
    call trap_flag
    call descriptor_tables
    call fpu_get_pc
    call linux_syscall
    call windows_syscall
    call resolve_apis
    ret

get_teb_fields:                   ; TEB self pointer, process and thread id, last error
    mov eax, [fs:0x18]
    mov ecx, [fs:0x20]
    mov edx, [fs:0x24]
    mov ebx, [fs:0x34]
    ret

peb_image_base:
    mov eax, [fs:0x30]
    mov eax, [eax+0x8]
    ret

peb_process_parameters:
    mov eax, [fs:0x30]
    mov eax, [eax+0x10]
    mov eax, [eax+0x44]          ; CommandLine.Buffer
    ret

peb_heap_flags:
    mov eax, [fs:0x30]
    mov eax, [eax+0x18]
    mov ecx, [eax+0x40]
    mov edx, [eax+0x44]
    or ecx, edx
    ret

trap_flag:
    pushfd
    or dword [esp], 0x100
    popfd
    nop
    ret

descriptor_tables:
    sub esp, 8
    sidt [esp]
    mov eax, [esp+2]
    add esp, 8
    ret

fpu_get_pc:
    fldz
    fnstenv [esp-0xC]
    pop eax
    ret

linux_syscall:                    ; getpid
    mov eax, 20
    int 0x80
    ret

windows_syscall:
    mov eax, 0x26
    lea edx, [esp+4]
    int 0x2E
    ret

resolve_apis:                     ; caller side: the hashes of the wanted functions
    push 0xEC0E4E8E
    call find_by_hash
    push 0x7C0DFCAA
    call find_by_hash
    ret

find_by_hash:                     ; hashes the NUL-terminated name at esi, compares with [esp+4]
    xor edi, edi
    xor eax, eax
.next:
    lodsb
    test al, al
    jz .done
    ror edi, 0xD
    add edi, eax
    jmp .next
.done:
    cmp edi, [esp+4]
    ret 4
