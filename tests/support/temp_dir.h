#pragma once
// A temporary folder for one test, and the small file helpers tests use to fill it and read back
// what the code under test wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavix::testsupport {

// A unique folder under the system temporary folder, removed with everything in it. Mode 0755 by
// default, so that other users (tests that drop to a throw-away account) can reach what is put there.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tavix-test", mode_t mode = 0755) {
        std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        path_ = tmpl;
        ::chmod(path_.c_str(), mode);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content, making its folders first. A new file gets the mode (0644 when none
// is given); an existing one keeps its mode unless one is given.
inline void WriteFile(const std::filesystem::path& path, std::string_view content,
                      std::optional<mode_t> mode = std::nullopt) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const bool existed = std::filesystem::exists(path, ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (mode || !existed) ::chmod(path.c_str(), mode.value_or(0644));
}

}  // namespace tavix::testsupport
