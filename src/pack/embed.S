/* Puts the attached data, its length and the launcher's build-time texts into
 * a launcher's read-only data. With --link-with-compiler, vorlan-pack
 * assembles this file in a private directory holding these files with fixed names:
 *   attached.bin  the attached data, copied byte for byte
 *   spec.txt      TARGET_DIRECTORY_SPEC, without a terminator
 *   version.txt   BUILD_VERSION, without a terminator
 *   reuse.bin     REUSE_MODE, one byte (REUSE_CHECKSUM or REUSE_STAT)
 *   identity.bin  ATTACHED_DATA_IDENTITY, the 32-byte SHA-256 of attached.bin
 *   keep.bin      KEEP_BUILDS, 4 bytes little-endian
 *   name.txt      APPLICATION_NAME, without a terminator
 *   specs.bin     TARGET_DIRECTORY_SPECS, each with its NUL, then one NUL
 *   grace.bin     STOP_GRACE_SECONDS, 4 bytes little-endian
 *   forward.bin   FORWARD_SIGNALS, 8 bytes little-endian
 *   stop.bin      STOP_SIGNAL_MODE, one byte (interrupt or same)
 *   progress.bin  PROGRESS_MODE, one byte (terminal or never)
 *   index.bin     ATTACHED_INDEX, the index of entry records (may be empty)
 *   command.bin   APPLICATION_COMMAND: argv[0]'s mode, fixed arguments and
 *                 variables (empty for the defaults)
 * Fixed relative names keep temporary paths out of the executable, so the
 * same inputs link to the same bytes.
 *
 * The attached data gets a section of its own so that tools find it through
 * the section headers, which strip keeps, and not through symbols. The
 * layout of .vorlan.info below is the one src/format/format.h describes and
 * src/image/elf.cc reads back; change the three together. The index has a
 * section of its own, so the info section keeps its layout. embed.cc
 * carries this file inside vorlan-pack.
 *
 * Without --link-with-compiler no assembler reads this file:
 * src/pack/assemble.cc lays its sections out and src/image/image.cc puts them
 * into the prebuilt launcher, moving the code's references to every label.
 * Keep to the statements assemble.h lists; a new field or section needs
 * nothing more than its lines here and its input in embed.cc. */

        .section .vorlan.attached,"a",@progbits
        .balign 16
        .globl ATTACHED_DATA
        .type ATTACHED_DATA, @object
ATTACHED_DATA:
        .incbin "attached.bin"
attached_data_end:
        .size ATTACHED_DATA, attached_data_end - ATTACHED_DATA

        .section .vorlan.info,"a",@progbits
        .balign 8
        .globl ATTACHED_DATA_SIZE
        .type ATTACHED_DATA_SIZE, @object
ATTACHED_DATA_SIZE:
        .quad attached_data_end - ATTACHED_DATA
        .size ATTACHED_DATA_SIZE, 8
        .globl TARGET_DIRECTORY_SPEC
        .type TARGET_DIRECTORY_SPEC, @object
TARGET_DIRECTORY_SPEC:
        .incbin "spec.txt"
        .byte 0
spec_end:
        .size TARGET_DIRECTORY_SPEC, spec_end - TARGET_DIRECTORY_SPEC
        .globl BUILD_VERSION
        .type BUILD_VERSION, @object
BUILD_VERSION:
        .incbin "version.txt"
        .byte 0
version_end:
        .size BUILD_VERSION, version_end - BUILD_VERSION
        .globl REUSE_MODE
        .type REUSE_MODE, @object
REUSE_MODE:
        .incbin "reuse.bin"
        .size REUSE_MODE, 1
        .globl ATTACHED_DATA_IDENTITY
        .type ATTACHED_DATA_IDENTITY, @object
ATTACHED_DATA_IDENTITY:
        .incbin "identity.bin"
        .size ATTACHED_DATA_IDENTITY, 32
        .globl STOP_GRACE_SECONDS
        .type STOP_GRACE_SECONDS, @object
STOP_GRACE_SECONDS:
        .incbin "grace.bin"
        .size STOP_GRACE_SECONDS, 4
        .globl FORWARD_SIGNALS
        .type FORWARD_SIGNALS, @object
FORWARD_SIGNALS:
        .incbin "forward.bin"
        .size FORWARD_SIGNALS, 8
        .globl STOP_SIGNAL_MODE
        .type STOP_SIGNAL_MODE, @object
STOP_SIGNAL_MODE:
        .incbin "stop.bin"
        .size STOP_SIGNAL_MODE, 1
        .globl PROGRESS_MODE
        .type PROGRESS_MODE, @object
PROGRESS_MODE:
        .incbin "progress.bin"
        .size PROGRESS_MODE, 1

        .section .vorlan.index,"a",@progbits
        .balign 8
        .globl ATTACHED_INDEX_SIZE
        .type ATTACHED_INDEX_SIZE, @object
ATTACHED_INDEX_SIZE:
        .quad index_end - ATTACHED_INDEX
        .size ATTACHED_INDEX_SIZE, 8
        .globl ATTACHED_INDEX
        .type ATTACHED_INDEX, @object
ATTACHED_INDEX:
        .incbin "index.bin"
index_end:
        .size ATTACHED_INDEX, index_end - ATTACHED_INDEX
        /* How the application is started: the layout of .vorlan.command
         * in src/format/format.h. */
        .section .vorlan.command,"a",@progbits
        .balign 8
        .globl APPLICATION_COMMAND_SIZE
        .type APPLICATION_COMMAND_SIZE, @object
APPLICATION_COMMAND_SIZE:
        .quad command_end - APPLICATION_COMMAND
        .size APPLICATION_COMMAND_SIZE, 8
        .globl APPLICATION_COMMAND
        .type APPLICATION_COMMAND, @object
APPLICATION_COMMAND:
        .incbin "command.bin"
command_end:
        .size APPLICATION_COMMAND, command_end - APPLICATION_COMMAND
        /* Where to unpack and which older builds to remove: the layout
         * of .vorlan.targets in src/format/format.h. Retained ("R") even
         * where a launcher reads none of it, so tools always find it. */
        .section .vorlan.targets,"aR",@progbits
        .balign 4
        .globl KEEP_BUILDS
        .type KEEP_BUILDS, @object
KEEP_BUILDS:
        .incbin "keep.bin"
        .size KEEP_BUILDS, 4
        .globl APPLICATION_NAME
        .type APPLICATION_NAME, @object
APPLICATION_NAME:
        .incbin "name.txt"
        .byte 0
name_end:
        .size APPLICATION_NAME, name_end - APPLICATION_NAME
        .globl TARGET_DIRECTORY_SPECS
        .type TARGET_DIRECTORY_SPECS, @object
TARGET_DIRECTORY_SPECS:
        .incbin "specs.bin"
specs_end:
        .size TARGET_DIRECTORY_SPECS, specs_end - TARGET_DIRECTORY_SPECS

        .section .note.GNU-stack,"",@progbits
