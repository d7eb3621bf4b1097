// Loaded before the C library (LD_PRELOAD): the FAIL_ALLOC_AT-th call of
// malloc, calloc or realloc in the process fails as memory running out does;
// and if FAIL_ALLOC_MARK names a file, it is made when that call is reached.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
}

namespace {

long calls, at = -1;

bool failing()
{
    if (at < 0) {
        const char *s = std::getenv("FAIL_ALLOC_AT");
        at = s != nullptr ? std::atol(s) : 0;
    }
    if (at <= 0 || ++calls != at)
        return false;
    if (const char *mark = std::getenv("FAIL_ALLOC_MARK")) {
        const int fd = open(mark, O_WRONLY | O_CREAT, 0600);
        if (fd >= 0)
            close(fd);
    }
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {
void *malloc(std::size_t n) { return failing() ? nullptr : __libc_malloc(n); }
void *calloc(std::size_t n, std::size_t size) { return failing() ? nullptr : __libc_calloc(n, size); }
void *realloc(void *p, std::size_t n) { return failing() ? nullptr : __libc_realloc(p, n); }
}
