/* A prebuilt launcher image, carried in vorlan-pack's read-only data so
 * that packing needs no file beside the packer and no compiler. The build
 * makes one of this file for each architecture (@symbol@), with the path of
 * its image. */
        .section .rodata.vorlan_prebuilt_@symbol@,"a",@progbits
        .balign 64
        .globl vorlan_prebuilt_@symbol@
vorlan_prebuilt_@symbol@:
        .incbin "@image@"
        .globl vorlan_prebuilt_@symbol@_end
vorlan_prebuilt_@symbol@_end:

        .section .note.GNU-stack,"",@progbits
