/*
 * Reads the version text out of an ELF file without loading it. ReadVersionNote checks the file
 * and its identification bytes and picks the 32-bit or 64-bit structures; readNote then walks the
 * section headers and after them the program headers, handing each note area to findInNotes. File
 * reads go through Reader, which holds them within the size taken at the start. The last two
 * functions only take a version text apart at its "+".
 */
#include "common/version_note.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace tavix::version {

namespace {

constexpr std::uint64_t kMaxNoteBytes = 1 << 16;  // a note area larger than this is not ours
constexpr std::size_t kMaxVersionBytes = 64;

struct Reader {
    std::ifstream in;
    std::uint64_t size = 0;

    bool Read(std::uint64_t offset, void* out, std::uint64_t n) {
        // Offsets and sizes come from the file, so offset + n could wrap; the first test keeps the
        // subtraction from doing so.
        if (offset > size || n > size - offset) return false;
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<std::uint64_t>(in.gcount()) == n;
    }
};

std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) {
    // For example 6 aligned to 4 is 9 / 4 * 4 = 8. An alignment of 0 or 1 leaves the value alone,
    // which also avoids dividing by zero.
    return a <= 1 ? v : (v + a - 1) / a * a;
}

bool printable(std::string_view s) {
    // The range below starts at 0x21, so a text with a space in it is refused too.
    if (s.empty() || s.size() > kMaxVersionBytes) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Our note among the notes of one area of the file.
std::optional<std::string> findInNotes(Reader& r, std::uint64_t offset, std::uint64_t size,
                                       std::uint64_t align) {
    // Tested before the buffer is allocated, because the size is whatever the file claims.
    if (size > kMaxNoteBytes) return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!r.Read(offset, data.data(), size)) return std::nullopt;
    // An alignment other than 8, including 0 and 1, is read as 4.
    align = align == 8 ? 8 : 4;
    std::uint64_t at = 0;
    // A note starts with three 32-bit words: owner size, description size and type. With alignment
    // 4, a "Tavix" note at 0 has its owner at 12, its description at 12 + 8 = 20 and, for the 9
    // bytes of "1.0.5+54" with its zero, the next note at 32.
    while (at + 12 <= size) {
        std::uint32_t head[3];
        std::memcpy(head, data.data() + at, sizeof head);
        const std::uint64_t nameAt = at + 12;
        const std::uint64_t descAt = nameAt + alignUp(head[0], align);
        const std::uint64_t next = descAt + alignUp(head[1], align);
        // Must precede the views below, which trust these bounds. The sums are 64-bit and the
        // sizes 32-bit, so they cannot wrap.
        if (descAt > size || next > size) return std::nullopt;
        std::string_view name(reinterpret_cast<const char*>(data.data() + nameAt), head[0]);
        // The owner size counts the terminating zero, hence the + 1; testing it first also means
        // back() is never called on an empty name.
        if (head[2] == kNoteType && head[0] == kNoteOwner.size() + 1 &&
            name.substr(0, kNoteOwner.size()) == kNoteOwner && name.back() == '\0') {
            std::string_view desc(reinterpret_cast<const char*>(data.data() + descAt), head[1]);
            if (auto end = desc.find('\0'); end != std::string_view::npos) desc = desc.substr(0, end);
            if (printable(desc)) return std::string(desc);
            // This ends the search of this area only; readNote goes on to the next one.
            return std::nullopt;
        }
        at = next;
    }
    return std::nullopt;
}

// The three types must belong to the class named in the file's identification bytes, as the 32-bit
// and 64-bit layouts differ.
template <typename Ehdr, typename Shdr, typename Phdr>
std::optional<std::string> readNote(Reader& r) {
    Ehdr eh;
    if (!r.Read(0, &eh, sizeof eh)) return std::nullopt;
    // Section headers name every note; a file stripped of them still has its note segments.
    if (eh.e_shoff != 0 && eh.e_shentsize == sizeof(Shdr) && eh.e_shnum > 0 && eh.e_shnum < 0xff00) {
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            Shdr sh;
            // Stepping by the structure's size is right because the entry size was compared above.
            // An unreadable header ends this table, but the segments are still tried.
            if (!r.Read(eh.e_shoff + std::uint64_t(i) * sizeof sh, &sh, sizeof sh)) break;
            if (sh.sh_type != SHT_NOTE) continue;
            if (auto v = findInNotes(r, sh.sh_offset, sh.sh_size, sh.sh_addralign)) return v;
        }
    }
    if (eh.e_phoff != 0 && eh.e_phentsize == sizeof(Phdr) && eh.e_phnum > 0 && eh.e_phnum < 0xffff) {
        for (unsigned i = 0; i < eh.e_phnum; ++i) {
            Phdr ph;
            if (!r.Read(eh.e_phoff + std::uint64_t(i) * sizeof ph, &ph, sizeof ph)) break;
            if (ph.p_type != PT_NOTE) continue;
            if (auto v = findInNotes(r, ph.p_offset, ph.p_filesz, ph.p_align)) return v;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadVersionNote(const std::filesystem::path& file) {
    std::error_code ec;
    // Opening something other than a regular file, such as a named pipe, could block.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    Reader r;
    r.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    r.in.open(file, std::ios::binary);
    if (!r.in) return std::nullopt;
    unsigned char ident[EI_NIDENT];
    if (!r.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    // Only files of this machine's byte order.
    const bool little = ident[EI_DATA] == ELFDATA2LSB;
    // The header and note fields are copied into integers without swapping bytes.
    if (little != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64) return readNote<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(r);
    if (ident[EI_CLASS] == ELFCLASS32) return readNote<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(r);
    return std::nullopt;
}

int BuildNumberOf(std::string_view versionText) {
    auto plus = versionText.find('+');
    if (plus == std::string_view::npos) return 0;
    long long n = 0;
    bool any = false;
    for (char c : versionText.substr(plus + 1)) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        any = true;
        // Tested after every digit, so n cannot overflow; a number too large for int counts as
        // none. Reading stops at the first other character: "1.0.5+54-x" gives 54.
        if (n > 0x7fffffff) return 0;
    }
    return any ? static_cast<int>(n) : 0;
}

std::string_view ShortVersionOf(std::string_view versionText) {
    // Without a "+" find gives npos and the whole text is returned. The result points into the
    // caller's text, which must outlive it.
    return versionText.substr(0, versionText.find('+'));
}

}  // namespace tavix::version
