/* Minimal programs that each carry one kind of operating-system hint; build.sh picks the
   hint with -D. No C library, no compiler identification, no build-id, so each file holds
   only the hints asked for. */

        .text
        .globl _start
_start:
#ifdef CALL_FAKE
        call fake_entry@PLT
#endif
#ifdef __x86_64__
        mov $60, %eax
        xor %edi, %edi
        syscall
#else
        mov $1, %eax
        xor %ebx, %ebx
        int $0x80
#endif

#ifdef SYMBOL_LINUX
        .globl linux_syscall_entry
        .type linux_syscall_entry, @function
linux_syscall_entry:
        ret
#endif

/* A GNU ABI-tag note (owner "GNU", type 1, OS word, kernel 2.6.32) in an allocated note
   section, so that it also lands in a PT_NOTE segment. */
#ifdef ABI_TAG_OS
        .section .note.ABI-tag, "a", @note
        .balign 4
        .long 4, 16, 1
        .asciz "GNU"
        .long ABI_TAG_OS, 2, 6, 32
#endif

/* An owner-named note of type 1, allocated (segment and section). */
#ifdef OWNER_NOTE
        .section .note.owner, "a", @note
        .balign 4
        .long 1f - 0f, 4, 1
0:      .asciz OWNER_NOTE
1:      .balign 4
        .long 0
#endif

/* The same, but in a section that is not allocated: only the section table sees it. */
#ifdef SECTION_ONLY_NOTE
        .section .note.owner, "", @note
        .balign 4
        .long 1f - 0f, 4, 1
0:      .asciz SECTION_ONLY_NOTE
1:      .balign 4
        .long 0
#endif

/* A GNU ABI tag that is the second note of its segment: a GNU note of another type with a
   short descriptor comes first. */
#ifdef SECOND_NOTE_FREEBSD
        .section .note.pair, "a", @note
        .balign 4
        .long 4, 8, 3
        .asciz "GNU"
        .long 0, 0
        .long 4, 16, 1
        .asciz "GNU"
        .long 3, 12, 0, 0
#endif

#ifdef COMMENT
        .section .comment
        .asciz COMMENT
#endif

/* Go build information with inline strings (Go 1.18 and later): magic, pointer size 8,
   flags 2, padding to 32 bytes, then the version and the module information as
   length-prefixed strings. */
#ifdef GO_INLINE_GOOS
        .section .go.buildinfo, "aw"
        .balign 16
        .byte 0xff
        .ascii " Go buildinf:"
        .byte 8, 2
        .fill 16, 1, 0
        .byte 9
        .ascii "go1.21.13"
        .byte 2f - 1f
1:      .ascii "path\tfixture\nbuild\tGOARCH=amd64\nbuild\tGOOS="
        .ascii GO_INLINE_GOOS
        .ascii "\n"
2:
#endif

/* Go build information of older toolchains: two pointers to Go string headers (address,
   length), for the version and for the module information, which is framed by 16 bytes
   on each side. */
#ifdef GO_POINTER_GOOS
        .section .go.buildinfo, "aw"
        .balign 16
        .byte 0xff
        .ascii " Go buildinf:"
        .byte 8, 0
        .quad go_version, go_modinfo
        .section .data
        .balign 8
go_version:
        .quad 1f, 2f - 1f
go_modinfo:
        .quad 3f, 4f - 3f
1:      .ascii "go1.17.13"
2:
3:      .ascii "0123456789abcdef"
        .ascii "path\tfixture\nbuild\tGOOS="
        .ascii GO_POINTER_GOOS
        .ascii "\n"
        .ascii "fedcba9876543210"
4:
#endif

/* A Go program without build information: the runtime's source paths remain. */
#ifdef GO_SOURCE_PATH
        .section .note.go.buildid, "a", @note
        .balign 4
        .long 4, 8, 4
        .asciz "Go"
        .byte 0
        .ascii "fixture!"
        .section .rodata
        .asciz GO_SOURCE_PATH
#endif

/* Strings of the Linux vDSO in loaded data. */
#ifdef VDSO_STRINGS
        .section .rodata
        .asciz "__vdso_getcpu"
        .asciz "LINUX_2.6"
#endif

        .section .note.GNU-stack, "", @progbits
