#pragma once
// A small file system of a test's own: a tmpfs of a given size mounted on a folder (made when
// missing), which the test fills up, frees again or makes read-only. Mounting needs root (CI runs
// as root); without it available() is false and whyNot() says so, for GTEST_SKIP.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavix::testsupport {

class SmallDisk {
  public:
    SmallDisk(std::filesystem::path mountPoint, std::size_t bytes) : path_(std::move(mountPoint)) {
        if (::geteuid() != 0) {
            why_ = "mounting a small file system needs root";
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(path_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tavix-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& whyNot() const { return why_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes a filler file until not one more byte fits.
    void fill() {
        const std::filesystem::path file = path_ / (".filler-" + std::to_string(fillers_.size()));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        fillers_.push_back(file);
        std::vector<char> block(64 * 1024, 'f');
        for (std::size_t size = block.size(); size > 0;) {
            if (::write(fd, block.data(), size) < 0) size /= 2;
        }
        ::close(fd);
    }
    // Removes the filler files.
    void free() {
        std::error_code ec;
        for (const auto& f : fillers_) std::filesystem::remove(f, ec);
        fillers_.clear();
    }
    // Read-only for every write that opens a file from now on (a file already open for writing
    // keeps its right: the kernel refuses the change then, and this gives false).
    bool setReadOnly(bool on) {
        if (!mounted_) return false;
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
        return ::mount("tavix-test", path_.c_str(), "tmpfs", flags, nullptr) == 0;
    }

  private:
    std::filesystem::path path_;
    std::string why_;
    bool mounted_ = false;
    std::vector<std::filesystem::path> fillers_;
};

}  // namespace tavix::testsupport
