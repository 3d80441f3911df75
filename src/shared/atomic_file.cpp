#include "shared/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace brisvane {
namespace {

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void _fsync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string errno_message(int err, const std::filesystem::path& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno_message(errno, path));
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw FileError(errno_message(err, path));
        }
        if (r == 0) break;
        data.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return data;
}

namespace {

// With `force_mode` the file gets exactly `new_file_mode`, whatever mode the replaced file had.
void _write_atomic(const std::filesystem::path& path, const std::string& content,
                   std::optional<std::filesystem::perms> new_file_mode, bool force_mode) {
    std::filesystem::path dir = path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw FileError(errno_message(errno, path));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw FileError(errno_message(err, path));
    };

    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        // Keep who owns the file and who may read it; only root can hand a file to another owner.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0 &&
            ::geteuid() == 0)
            fail(errno);
        mode_t mode = force_mode ? static_cast<mode_t>(*new_file_mode) : (st.st_mode & 07777);
        if (::fchmod(fd, mode) != 0) fail(errno);
    } else {
        mode_t mode = new_file_mode ? static_cast<mode_t>(*new_file_mode) : 0644;
        if (!new_file_mode) {
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode &= ~mask;
        }
        if (::fchmod(fd, mode) != 0) fail(errno);
    }

    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw FileError(errno_message(err, path));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw FileError(errno_message(err, path));
    }
    _fsync_dir(dir);
}

} // namespace

void write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       std::optional<std::filesystem::perms> new_file_mode) {
    _write_atomic(path, content, new_file_mode, false);
}

void write_private_file(const std::filesystem::path& path, const std::string& content) {
    _write_atomic(path, content, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true);
}

} // namespace brisvane
