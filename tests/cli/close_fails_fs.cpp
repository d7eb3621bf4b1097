// A file system for the end-to-end tests, over a folder of files: every call
// passes through to the folder, except that closing a file opened for writing
// fails with EDQUOT, as network file systems report a full disk or a quota
// once the data leaves the machine.  The bytes written are all in the folder.
//
//   close_fails_fs FOLDER MOUNT_POINT
//
// Returns once mounted (the file system goes on in the background); unmount
// with `fusermount3 -u MOUNT_POINT`.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder; // absolute: the file system runs in "/"

std::string real(const char *path)
{
    return folder + path;
}

// The descriptor of the folder's file in its low 32 bits; bit 32 set when it
// was opened for writing (the flush call does not say).
constexpr std::uint64_t writing = std::uint64_t{1} << 32;

int handle_of(fuse_file_info *fi)
{
    return static_cast<int>(fi->fh & UINT32_MAX);
}

int opened(int fd, fuse_file_info *fi)
{
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd) | ((fi->flags & O_ACCMODE) != O_RDONLY ? writing : 0);
    return 0;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    return lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    DIR *d = opendir(real(path).c_str());
    if (d == nullptr)
        return -errno;
    while (const dirent *e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    return opened(open(real(path).c_str(), fi->flags, mode), fi);
}

int fs_open(const char *path, fuse_file_info *fi)
{
    return opened(open(real(path).c_str(), fi->flags), fi);
}

int fs_read(const char *, char *buf, size_t n, off_t at, fuse_file_info *fi)
{
    const ssize_t r = pread(handle_of(fi), buf, n, at);
    return r < 0 ? -errno : static_cast<int>(r);
}

int fs_write(const char *, const char *buf, size_t n, off_t at, fuse_file_info *fi)
{
    const ssize_t w = pwrite(handle_of(fi), buf, n, at);
    return w < 0 ? -errno : static_cast<int>(w);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    const int r = fi != nullptr ? ftruncate(handle_of(fi), size) : truncate(real(path).c_str(), size);
    return r == 0 ? 0 : -errno;
}

int fs_flush(const char *, fuse_file_info *fi)
{
    return (fi->fh & writing) != 0 ? -EDQUOT : 0;
}

int fs_release(const char *, fuse_file_info *fi)
{
    close(handle_of(fi));
    return 0;
}

int fs_unlink(const char *path)
{
    return unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1][0] != '/') {
        std::fputs("usage: close_fails_fs /ABSOLUTE/FOLDER MOUNT_POINT\n", stderr);
        return 2;
    }
    folder = argv[1];
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.unlink = fs_unlink;
    // One thread, in the background once mounted.
    char *args[] = {argv[0], const_cast<char *>("-s"), argv[2], nullptr};
    return fuse_main(3, args, &ops, nullptr);
}
