/* The prebuilt launcher image, carried in vorlan-pack's read-only data so
 * that packing needs no file beside the packer and no compiler. */
        .section .rodata.vorlan_prebuilt,"a",@progbits
        .balign 64
        .globl vorlan_prebuilt_launcher
vorlan_prebuilt_launcher:
        .incbin VORLAN_PREBUILT_LAUNCHER_PATH
        .globl vorlan_prebuilt_launcher_end
vorlan_prebuilt_launcher_end:

        .section .note.GNU-stack,"",@progbits
