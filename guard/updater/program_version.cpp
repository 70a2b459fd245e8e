#include "guard/updater/program_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tavix::guard::update {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n =
            ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Looks for the version note in one note area; the four fields when found.
bool FindNote(const std::vector<unsigned char>& area, std::uint32_t fields[4]) {
    std::size_t at = 0;
    auto align4 = [](std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); };
    while (at + 12 <= area.size()) {
        std::uint32_t namesz = Le32(&area[at]), descsz = Le32(&area[at + 4]), type = Le32(&area[at + 8]);
        std::size_t name = at + 12;
        if (namesz > area.size() || descsz > area.size()) return false;
        std::size_t desc = name + align4(namesz);
        std::size_t next = desc + align4(descsz);
        if (desc > area.size() || next > area.size() + 3) return false;
        if (type == kVersionNoteType && namesz == 6 && std::memcmp(&area[name], "Tavix", 6) == 0 &&
            descsz == 16 && desc + 16 <= area.size()) {
            for (int i = 0; i < 4; ++i) fields[i] = Le32(&area[desc + 4 * static_cast<std::size_t>(i)]);
            return true;
        }
        at = next;
    }
    return false;
}

}  // namespace

std::int32_t ReadFileVersion(const std::filesystem::path& program, std::string* text) {
    Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    Elf64_Ehdr eh{};
    if (!ReadAt(fd.get(), 0, &eh, sizeof eh)) return 0;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 512)
        return 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!ReadAt(fd.get(), eh.e_phoff + static_cast<std::uint64_t>(i) * sizeof ph, &ph, sizeof ph))
            return 0;
        if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > 65536 || ph.p_offset > fileSize ||
            ph.p_filesz > fileSize - ph.p_offset)
            continue;
        std::vector<unsigned char> area(ph.p_filesz);
        if (!ReadAt(fd.get(), ph.p_offset, area.data(), area.size())) continue;
        std::uint32_t f[4];
        if (!FindNote(area, f)) continue;
        if (f[3] > 0x7fffffff) return 0;
        if (text)
            *text = std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]) + "+" +
                    std::to_string(f[3]);
        return static_cast<std::int32_t>(f[3]);
    }
    return 0;
}

}  // namespace tavix::guard::update
