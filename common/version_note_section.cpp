// The version note itself (see version_note.h). Written in assembly so that no compiler pass
// (sanitizer padding, unused-data removal) changes its layout.
#ifndef TAVIX_VERSION
#error "TAVIX_VERSION must be defined by the build"
#endif

// clang-format off
__asm__(
    ".pushsection .note.tavix.version,\"a\",@note\n"
    ".balign 4\n"
    ".long 6\n"                      // owner size, "Tavix" and its terminating zero
    ".long 2f - 1f\n"                // description size
    ".long 1\n"                      // type
    ".asciz \"Tavix\"\n"
    ".balign 4\n"
    "1: .asciz \"" TAVIX_VERSION "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
// clang-format on
