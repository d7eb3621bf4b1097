// A file system for the end-to-end tests, over a folder of files, whose
// files change while they are looked at, as a file being written by another
// program does: every call passes through to the folder, except that
//
//   grows:    asking a file's length and time first adds a byte at its end;
//   rewrites: reading a file first changes its byte at offset 100 (adds 1).
//
// So the file in the folder, seen directly between two looks through the
// mount, has changed.
//
//   changing_fs grows|rewrites FOLDER MOUNT_POINT
//
// Returns once mounted (the file system goes on in the background); unmount
// with `fusermount3 -u MOUNT_POINT`.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder; // absolute: the file system runs in "/"
bool grows;         // else rewrites

std::string real(const char *path)
{
    return folder + path;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (lstat(real(path).c_str(), st) != 0)
        return -errno;
    if (grows && S_ISREG(st->st_mode)) {
        const int f = open(real(path).c_str(), O_WRONLY | O_APPEND);
        if (f < 0 || write(f, "+", 1) != 1 || fstat(f, st) != 0) {
            if (f >= 0)
                close(f);
            return -EIO;
        }
        close(f);
    }
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    const int f = open(real(path).c_str(), fi->flags);
    if (f < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(f);
    return 0;
}

int fs_read(const char *path, char *buf, size_t n, off_t at, fuse_file_info *fi)
{
    if (!grows) {
        const int f = open(real(path).c_str(), O_RDWR);
        unsigned char byte;
        if (f < 0 || pread(f, &byte, 1, 100) != 1 || (++byte, pwrite(f, &byte, 1, 100)) != 1) {
            if (f >= 0)
                close(f);
            return -EIO;
        }
        close(f);
    }
    const ssize_t r = pread(static_cast<int>(fi->fh), buf, n, at);
    return r < 0 ? -errno : static_cast<int>(r);
}

int fs_write(const char *, const char *buf, size_t n, off_t at, fuse_file_info *fi)
{
    const ssize_t w = pwrite(static_cast<int>(fi->fh), buf, n, at);
    return w < 0 ? -errno : static_cast<int>(w);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    const int r = fi != nullptr ? ftruncate(static_cast<int>(fi->fh), size) : truncate(real(path).c_str(), size);
    return r == 0 ? 0 : -errno;
}

int fs_release(const char *, fuse_file_info *fi)
{
    close(static_cast<int>(fi->fh));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "grows") != 0 && std::strcmp(argv[1], "rewrites") != 0) ||
        argv[2][0] != '/') {
        std::fputs("usage: changing_fs grows|rewrites /ABSOLUTE/FOLDER MOUNT_POINT\n", stderr);
        return 2;
    }
    grows = std::strcmp(argv[1], "grows") == 0;
    folder = argv[2];
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.release = fs_release;
    // One thread, in the background once mounted.
    char *args[] = {argv[0], const_cast<char *>("-s"), argv[3], nullptr};
    return fuse_main(3, args, &ops, nullptr);
}
