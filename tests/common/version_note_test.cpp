/*
 * Checks how a version string is read out of an ELF file's notes, split into its parts and written
 * into the install information. The reader is run on this test binary itself and on tiny ELF
 * images put together in memory: note() encodes one note, elfWithNotes() places the notes behind
 * two headers, and put() overwrites single fields to damage the result. Each image is written to a
 * temporary directory first, because the reader takes a path. Input it cannot use has to give an
 * empty optional, not an exception.
 */
#include "common/version_note.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/install_info.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Resolves the Linux link to the running binary, which is the file the build put its own version
// note into.
fs::path selfExe() {
    return fs::read_symlink("/proc/self/exe");
}

template <typename T>
T at(const std::string& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Copies bytes instead of casting the pointer, so the offset need not be aligned for T. Nothing
// checks the range: offset + sizeof v must stay within the string.
template <typename T>
void put(std::string& bytes, std::size_t offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}

// A minimal ELF file holding one note segment (no section headers) with the given notes.
std::string elfWithNotes(const std::string& notes) {
    std::string f(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), '\0');
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    eh.e_ehsize = sizeof eh;
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    // Taken before the notes are appended, so the size of the two headers (64 + 56 = 120) is also
    // the offset where the notes begin.
    ph.p_offset = f.size();
    ph.p_filesz = notes.size();
    ph.p_align = 4;
    std::memcpy(f.data(), &eh, sizeof eh);
    std::memcpy(f.data() + sizeof eh, &ph, sizeof ph);
    return f + notes;
}

// Encodes one note: three 32-bit words (owner size, description size, type), then owner and
// description, each padded to 4 bytes. The size words hold the unpadded lengths, the owner's with
// its terminating zero. For "Tavix" and "2.0.1+7" they are 6 and 7, both parts take 8 bytes, and
// the note is 12 + 8 + 8 = 28 bytes long.
std::string note(const std::string& owner, std::uint32_t type, const std::string& desc) {
    auto pad = [](std::string s) {
        while (s.size() % 4) s += '\0';
        return s;
    };
    std::string n(12, '\0');
    put<std::uint32_t>(n, 0, owner.size() + 1);
    put<std::uint32_t>(n, 4, desc.size());
    put<std::uint32_t>(n, 8, type);
    return n + pad(owner + '\0') + pad(desc);
}

TEST(VersionNote, ThisProgramCarriesTheBuildVersion) {
    auto v = version::ReadVersionNote(selfExe());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, TAVIX_VERSION);
    // Holds only if TAVIX_VERSION ends in "+" and a positive number; a build configured without
    // one fails here.
    EXPECT_GT(version::BuildNumberOf(*v), 0);
}

TEST(VersionNote, FoundThroughTheNoteSegmentsWhenSectionHeadersAreGone) {
    TempDir dir;
    std::string bytes = ReadFile(selfExe());
    ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
    // With no section table to go by, the note can be reached only through the program headers.
    // The note's own bytes stay where they were.
    put<Elf64_Off>(bytes, offsetof(Elf64_Ehdr, e_shoff), 0);
    put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shnum), 0);
    WriteFile(dir / "stripped", bytes);
    EXPECT_EQ(version::ReadVersionNote(dir / "stripped"), std::optional<std::string>(TAVIX_VERSION));
}

TEST(VersionNote, NotesOfOtherOwnersTypesOrContentAreNotOurs) {
    struct Case {
        const char* what;
        std::string notes;
        std::optional<std::string> expected;
    };
    // The first row makes the reader step over a 20-byte foreign note to reach ours. Where a
    // length of 8 is given, the description includes its terminating zero, which must not show up
    // in the result. The two near-miss owners show that the name is compared whole, not by prefix.
    const Case cases[] = {
        {"after another note", note("GNU", 1, "abcd") + note("Tavix", 1, std::string("2.0.1+7\0", 8)),
         "2.0.1+7"},
        {"without a terminating zero", note("Tavix", 1, "2.0.1+7"), "2.0.1+7"},
        {"other owner", note("Tavi", 1, std::string("2.0.1+7\0", 8)), std::nullopt},
        {"owner prefix", note("Tavixx", 1, std::string("2.0.1+7\0", 8)), std::nullopt},
        {"other type", note("Tavix", 2, std::string("2.0.1+7\0", 8)), std::nullopt},
        {"empty version", note("Tavix", 1, std::string("\0", 1)), std::nullopt},
        {"control character", note("Tavix", 1, "2.0\n1"), std::nullopt},
        {"too long", note("Tavix", 1, std::string(65, '1')), std::nullopt},
        {"no notes", "", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "elf", elfWithNotes(c.notes));
        EXPECT_EQ(version::ReadVersionNote(dir / "elf"), c.expected) << c.what;
    }
}

TEST(VersionNote, DamagedOrForeignFilesGiveNone) {
    TempDir dir;
    const std::string self = ReadFile(selfExe());
    std::string sizes = elfWithNotes(note("Tavix", 1, "1.0.0+1"));
    // Offset 124 is the size word of the description. Added up in 32 bits, 0xfffffff0 + 12 + 8
    // wraps round to 4, so a careless sum would look as if it fitted the file.
    put<std::uint32_t>(sizes, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 4, 0xfffffff0u);  // description size
    std::string farSegment = elfWithNotes(note("Tavix", 1, "1.0.0+1"));
    // The same trap in 64 bits: this offset plus the 28 bytes of the segment wraps to 19, which
    // lies inside the 148-byte image.
    put<Elf64_Off>(farSegment, sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_offset), ~Elf64_Off(0) - 8);
    std::string bigEndian = elfWithNotes(note("Tavix", 1, "1.0.0+1"));
    bigEndian[EI_DATA] = ELFDATA2MSB;
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"text", "#!/bin/sh\necho 1.0.5+54\n"},
        {"header only", self.substr(0, 40)},
        {"cut inside the program headers", self.substr(0, 200)},
        {"note sizes past the end", sizes},
        {"segment past the end", farSegment},
        {"other byte order", bigEndian},
    };
    for (const auto& [what, bytes] : cases) {
        WriteFile(dir / "file", bytes);
        EXPECT_EQ(version::ReadVersionNote(dir / "file"), std::nullopt) << what;
    }
    // A path that cannot be opened or read as a file counts as having no version, too.
    EXPECT_EQ(version::ReadVersionNote(dir / "missing"), std::nullopt);
    EXPECT_EQ(version::ReadVersionNote(dir.path()), std::nullopt);
}

TEST(VersionNote, BuildNumberAndShortVersion) {
    struct Case {
        const char* text;
        int build;
        const char* shortVersion;
    };
    // The build number is read after the first plus and ends at the first non-digit, so
    // "1.2.3+4+5" gives 4. A missing number, or one too large for an int, gives 0, while the short
    // version is still the text before the first plus.
    const Case cases[] = {
        {"1.0.5+54", 54, "1.0.5"}, {"1.4.0+27", 27, "1.4.0"}, {"1.0.5", 0, "1.0.5"},
        {"1.0.5+", 0, "1.0.5"},    {"1.0.5+x", 0, "1.0.5"},   {"", 0, ""},
        {"2+99999999999", 0, "2"}, {"1.2.3+4+5", 4, "1.2.3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version::BuildNumberOf(c.text), c.build) << c.text;
        EXPECT_EQ(version::ShortVersionOf(c.text), c.shortVersion) << c.text;
    }
}

TEST(InstallInfo, UpdateRewritesOnlyTheDisplayLines) {
    const std::string installed =
        "DisplayName=Tavix 1.0.5\nDisplayVersion=1.0.5\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n";
    struct Case {
        const char* what;
        std::string current;
        const char* version;
        std::string expected;
    };
    // Display lines are replaced where they stand, a repeated key is dropped, and a missing one is
    // appended at the end. In the CR LF row the second DisplayVersion goes, DisplayName is added,
    // and all lines come out ending in LF. A line break inside the version becomes a space, since
    // it would otherwise start a new line in the file.
    const Case cases[] = {
        {"as installed", installed, "1.1.0+60",
         "DisplayName=Tavix 1.1.0\nDisplayVersion=1.1.0\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n"},
        {"without a build", installed, "2.0.0",
         "DisplayName=Tavix 2.0.0\nDisplayVersion=2.0.0\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n"},
        {"CR LF, no last LF, repeated key", "Publisher=Tavix\r\nDisplayVersion=1\r\nDisplayVersion=2",
         "1.1.0+60", "Publisher=Tavix\nDisplayVersion=1.1.0\nDisplayName=Tavix 1.1.0\n"},
        {"look-alike keys stay", "DisplayVersionOld=1\nDisplayName2=x\n", "1.1.0",
         "DisplayVersionOld=1\nDisplayName2=x\nDisplayName=Tavix 1.1.0\nDisplayVersion=1.1.0\n"},
        {"line breaks in the version", installed, "1.1\n.0+1",
         "DisplayName=Tavix 1.1 .0\nDisplayVersion=1.1 "
         ".0\nPublisher=Tavix\nInstallLocation=/opt/tavix/bin\n"},
    };
    for (const auto& c : cases) {
        const std::string updated = install_info::WithVersion(c.current, c.version);
        EXPECT_EQ(updated, c.expected) << c.what;
    }
    EXPECT_EQ(install_info::ValueOf(installed, "InstallLocation"), "/opt/tavix/bin");
    // "Display" only begins two of the keys, and a key must match whole.
    EXPECT_EQ(install_info::ValueOf(installed, "Display"), "");
}

}  // namespace
}  // namespace tavix
