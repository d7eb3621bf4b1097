// Loaded before the C library (LD_PRELOAD): a program that opens a file
// whose name starts with "crash" ends there by SIGSEGV, as a library that
// crashes inside one map's conversion would end it.
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

void crash_if_named(const char *path)
{
    const char *name = std::strrchr(path, '/');
    if (std::strncmp(name != nullptr ? name + 1 : path, "crash", 5) == 0)
        std::raise(SIGSEGV);
}

template <class F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {
int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    crash_if_named(path);
    return next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    crash_if_named(path);
    return next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}
}
