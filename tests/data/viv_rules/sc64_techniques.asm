; Position-independent amd64 code with one routine per technique; the entry calls them all.
bits 64

entry:
    call get_teb_fields
    call peb_image_base
    call peb_process_parameters
    call peb_heap_flags
    call trap_flag
    call resolve_apis
    ret

get_teb_fields:                   ; TEB self pointer, process and thread id, last error
    mov rax, [gs:0x30]
    mov rcx, [gs:0x40]
    mov rdx, [gs:0x48]
    mov r8d, [gs:0x68]
    ret

peb_image_base:
    mov rax, [gs:0x60]
    mov rax, [rax+0x10]
    ret

peb_process_parameters:
    mov rax, [gs:0x60]
    mov rax, [rax+0x20]
    mov rax, [rax+0x78]           ; CommandLine.Buffer
    ret

peb_heap_flags:
    mov rax, [gs:0x60]
    mov rax, [rax+0x30]
    mov ecx, [rax+0x70]
    mov edx, [rax+0x74]
    or ecx, edx
    ret

trap_flag:
    pushfq
    or qword [rsp], 0x100
    popfq
    nop
    ret

resolve_apis:
    mov ecx, 0x91AFCA54           ; VirtualAlloc
    call find_by_hash
    mov ecx, 0x7946C61B           ; VirtualProtect
    call find_by_hash
    ret

find_by_hash:                     ; hashes the NUL-terminated name at rsi, compares with ecx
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
    cmp edi, ecx
    ret
