// The bundle's information property list, kept in a section of its own as macOS keeps it
// in __TEXT,__info_plist, so that tools can read it from the executable alone. Nothing
// refers to it, so it is marked to be retained when unused sections are collected.
asm(".pushsection __info_plist,\"aR\",@progbits\n"
    ".incbin \"" KAVELIN_INFO_PLIST "\"\n"
    ".popsection\n");
