// The Python module: the tone function and the per-pixel path of the
// command-line program, on NumPy arrays; the program's own run, on files
// (monovert.convert, and the command pip installs); and the folder job,
// map by map (monovert.convert_folder).  This file is only the door:
// arguments checked and converted, the work done by pixels.cpp, main.cpp
// and folder/job.cpp with the interpreter's lock released.
#include "console.h"
#include "folder/job.h"
#include "pixels.h"
#include "platform/folders.h"
#include "run.h"
#include "tone.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define MODULE_SSSE3 1
#include <immintrin.h>
#endif

namespace py = pybind11;

namespace {

// A daemon thread that takes the interpreter's lock back while the
// interpreter ends is ended by Python then and there (pthread_exit), by an
// unwinding of its stack that runs every destructor on the way, all of them
// without the lock: a reference dropped then frees its object in the middle
// of the interpreter's own end, which crashes the process.  A thread may
// take the lock back inside any Python code it runs (Python code hands the
// lock over every few milliseconds; NumPy's long copies run without it),
// and inside the finalizers that dropping a reference may run.  So every
// such call from here goes through `guarded`, with borrowed references
// only, and a thread ended inside one stays there, before any destructor of
// this module runs, until the process ends.  (On Windows Python ends such a
// thread without unwinding.)
template <class Call> auto guarded(Call call) -> decltype(call())
{
#ifndef _WIN32
    try {
        return call();
    } catch (...) { // only that unwinding (abi::__forced_unwind, which has no object to bind):
        for (;;)    // the calls guarded are Python's C functions, which throw nothing else
            pause();
    }
#else
    return call();
#endif
}

// Python's error raised as pybind11's error_already_set.  Making one takes
// Python's error and, for an error set as a class and its arguments (NumPy
// sets its MemoryError so), makes the exception of them: Python code, its
// __init__, run where the thread may be ended.  So that is done here,
// guarded, and pybind11 finds the exception made.
[[noreturn]] void throw_python_error()
{
    guarded([] {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        PyErr_Restore(type, value, trace);
    });
    throw py::error_already_set();
}

// A reference this module owns (a new reference, taken over), dropped
// through `guarded`.  A pybind11 array borrowed from one (for its
// accessors) is declared after it and so dropped before it: never the last.
class ref {
public:
    ref() = default;
    explicit ref(PyObject *owned) : p(owned) {}
    static ref borrow(py::handle h) { return ref(h.inc_ref().ptr()); }
    ref(ref &&other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ref &operator=(ref &&other) noexcept
    {
        ref old(std::exchange(p, std::exchange(other.p, nullptr)));
        return *this;
    }
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ~ref()
    {
        if (p)
            guarded([this] { Py_DECREF(p); });
    }
    PyObject *get() const { return p; }
    PyObject *release() { return std::exchange(p, nullptr); }
    // The reference itself, or Python's error raised.
    ref checked() &&
    {
        if (!p)
            throw_python_error();
        return std::move(*this);
    }

private:
    PyObject *p = nullptr;
};

// Python code run from here, each call guarded: a callable with one
// argument, repr, str and operator.index; a new reference, or Python's
// error raised.
ref call(PyObject *callable, PyObject *argument)
{
    return ref(guarded([&] { return PyObject_CallOneArg(callable, argument); })).checked();
}

std::string text_of(ref s)
{
    Py_ssize_t size = 0;
    const char *utf8 = guarded([&] { return PyUnicode_AsUTF8AndSize(s.get(), &size); }); // (its error: an object)
    if (!utf8)
        throw_python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string repr_of(py::handle value)
{
    return text_of(ref(guarded([&] { return PyObject_Repr(value.ptr()); })).checked());
}

std::string str_of(py::handle value)
{
    return text_of(ref(guarded([&] { return PyObject_Str(value.ptr()); })).checked());
}

// NumPy's functions that gray calls, found once, by the first call that
// needs them (an import at each call could run Python code, and wait for
// the import lock); not at the module's import, which the program, run as
// `monovert` or `python -m monovert`, makes without NumPy.
PyObject *numpy_asarray, *numpy_array;
PyTypeObject *numpy_bool;

void find_numpy()
{
    if (numpy_asarray != nullptr)
        return;
    const py::module_ numpy = py::module_::import("numpy");
    numpy_array = py::object(numpy.attr("array")).release().ptr(); // kept as long as the process
    numpy_bool = reinterpret_cast<PyTypeObject *>(py::object(numpy.attr("bool_")).release().ptr());
    numpy_asarray = py::object(numpy.attr("asarray")).release().ptr(); // last: the mark that all are found
}

// Pixels go through the per-pixel path in pieces of this many, copied into
// a buffer in file order (blue, green, red) and picked from it: 12 KiB,
// which stays in the processor's first-level cache.
constexpr py::ssize_t piece = 4096;

// Each thread converts with a memo of its own (128 KiB), lent from here
// for one span of pixels and kept for the next: a memo new to a map first
// learns its colours, and its memory is mapped page by page.  Nothing here
// throws: a helper thread that throws even a caught exception may need
// memory for the C++ runtime's own thread data, and without it glibc ends
// the process; a memo that cannot be had is reported by an empty lent_memo.
class lent_memo {
public:
    lent_memo()
    {
        const std::lock_guard<std::mutex> alone(lock);
        if (idle_count > 0) {
            memo = idle[--idle_count];
        } else if (void *memory = std::malloc(sizeof(gray_memo))) { // (new (nothrow) throws inside)
            memo = new (memory) gray_memo;
        }
    }
    ~lent_memo()
    {
        const std::lock_guard<std::mutex> alone(lock);
        if (idle_count < idle.size())
            idle[idle_count++] = memo;
        else
            std::free(memo); // a gray_memo is only numbers: nothing to destroy
    }
    lent_memo(const lent_memo &) = delete;
    lent_memo &operator=(const lent_memo &) = delete;
    explicit operator bool() const { return memo != nullptr; }
    gray_memo &operator*() { return *memo; }

    // Around a fork: the pool is held while the process is copied, so that
    // the child's copy is whole and its lock free.
    static void before_fork() { lock.lock(); }
    static void after_fork() { lock.unlock(); }

private:
    gray_memo *memo = nullptr;
    static std::mutex lock;
    static std::array<gray_memo *, 256> idle; // kept for the next conversions
    static std::size_t idle_count;
};
static_assert(std::is_trivially_destructible<gray_memo>::value, "a memo is freed without being destroyed");
std::mutex lent_memo::lock;
std::array<gray_memo *, 256> lent_memo::idle;
std::size_t lent_memo::idle_count = 0;

// One axis of the walk over the pixels: its length, and how many bytes
// apart its pixels lie in the image and their levels in the output.
struct axis {
    py::ssize_t length, image_step, out_step;
};

// Where the pixels are and where their levels go: `outer` axes (outermost
// first) around runs of `run.length` pixels, each run starting at image +
// sum(index * image_step), its levels at out + sum(index * out_step).
// Channels lie `channel_step` bytes apart within a pixel.
struct runs {
    static constexpr std::size_t most_axes = 64; // NumPy's limit
    const unsigned char *image;
    unsigned char *out;
    std::vector<axis> outer;
    axis run;
    py::ssize_t channel_step;
    bool rgb; // colour channels in the order red, green, blue (else blue, green, red); alpha last
};

// Moving bytes in and out of the buffer, for pixels packed three bytes
// apart: 16 bytes at a time with SSSE3 where the processor has it.
#ifdef MODULE_SSSE3
const bool has_ssse3 = __builtin_cpu_supports("ssse3");

// Four pixels at a time (12 of the 16 bytes read; the last 4 are written
// again by the next store, and the last group is left to the loop after).
[[gnu::target("ssse3")]] std::size_t swap_red_blue_ssse3(unsigned char *to, const unsigned char *from, std::size_t n)
{
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    std::size_t i = 0;
    for (; 3 * i + 16 <= 3 * n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 3 * i),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 3 * i)), swap));
    return i;
}

// Sixteen grey pixels (48 bytes) to sixteen levels at a time.
[[gnu::target("ssse3")]] std::size_t pick_levels_ssse3(unsigned char *to, const unsigned char *from, std::size_t n)
{
    const __m128i first = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i third = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const auto *p = reinterpret_cast<const __m128i *>(from + 3 * i);
        const __m128i levels = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p), first), _mm_shuffle_epi8(_mm_loadu_si128(p + 1), second)),
            _mm_shuffle_epi8(_mm_loadu_si128(p + 2), third));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), levels);
    }
    return i;
}
#endif

void swap_red_blue(unsigned char *to, const unsigned char *from, std::size_t n)
{
    std::size_t i = 0;
#ifdef MODULE_SSSE3
    if (has_ssse3)
        i = swap_red_blue_ssse3(to, from, n);
#endif
    for (; i < n; ++i) {
        to[3 * i] = from[3 * i + 2];
        to[3 * i + 1] = from[3 * i + 1];
        to[3 * i + 2] = from[3 * i];
    }
}

void pick_levels(unsigned char *to, const unsigned char *from, std::size_t n)
{
    std::size_t i = 0;
#ifdef MODULE_SSSE3
    if (has_ssse3)
        i = pick_levels_ssse3(to, from, n);
#endif
    for (; i < n; ++i)
        to[i] = from[3 * i];
}

// Pixels [from, from + n) of one run: copied into the buffer piece by
// piece in file order, converted, and the levels picked out.
void convert_run(gray_memo &memo, const unsigned char *src, unsigned char *dst, py::ssize_t from, py::ssize_t n,
                 const runs &r)
{
    unsigned char buf[3 * static_cast<std::size_t>(piece)];
    const py::ssize_t pixel_step = r.run.image_step, level_step = r.run.out_step;
    const bool packed = pixel_step == 3 && r.channel_step == 1;
    for (py::ssize_t at = from; at < from + n; at += piece) {
        const auto k = static_cast<std::size_t>(std::min(piece, from + n - at));
        const unsigned char *p = src + at * pixel_step;
        if (packed && !r.rgb) {
            std::memcpy(buf, p, 3 * k);
        } else if (packed) {
            swap_red_blue(buf, p, k);
        } else if (pixel_step == 1) { // channels apart, in planes (Fortran order)
            const unsigned char *red = p + (r.rgb ? 0 : 2 * r.channel_step), *green = p + r.channel_step,
                                *blue = p + (r.rgb ? 2 * r.channel_step : 0);
            for (std::size_t i = 0; i < k; ++i) {
                buf[3 * i] = blue[i];
                buf[3 * i + 1] = green[i];
                buf[3 * i + 2] = red[i];
            }
        } else {
            const py::ssize_t red = r.rgb ? 0 : 2 * r.channel_step, blue = r.rgb ? 2 * r.channel_step : 0;
            for (std::size_t i = 0; i < k; ++i, p += pixel_step) {
                buf[3 * i] = p[blue];
                buf[3 * i + 1] = p[r.channel_step];
                buf[3 * i + 2] = p[red];
            }
        }
        gray_pixels(memo, buf, k);
        unsigned char *q = dst + at * level_step;
        if (level_step == 1) {
            pick_levels(q, buf, k);
        } else {
            for (std::size_t i = 0; i < k; ++i, q += level_step)
                *q = buf[3 * i];
        }
    }
}

// The walk over an image's pixels in the order their bytes lie: the axis
// whose pixels lie closest together innermost, and axes that continue one
// another merged into one.  An axis of length 1 is left out, whatever its
// stride says (NumPy gives such an axis any stride: 0 after a new axis,
// negative after a reversal), and an axis whose pixels lie backwards is
// walked forwards, in both arrays at once.  `out` is the first level's
// address; each axis has the image's and the output's strides.
runs walk(const unsigned char *image, unsigned char *out, std::vector<axis> axes)
{
    runs r{};
    axes.erase(std::remove_if(axes.begin(), axes.end(), [](const axis &a) { return a.length == 1; }), axes.end());
    for (axis &a : axes)
        if (a.image_step < 0 || (a.image_step == 0 && a.out_step < 0)) {
            image += (a.length - 1) * a.image_step;
            out += (a.length - 1) * a.out_step;
            a.image_step = -a.image_step;
            a.out_step = -a.out_step;
        }
    // Outermost first: the largest step in the image, then in the output.
    std::stable_sort(axes.begin(), axes.end(), [](const axis &a, const axis &b) {
        return a.image_step != b.image_step ? a.image_step > b.image_step
                                            : std::abs(a.out_step) > std::abs(b.out_step);
    });
    r.image = image;
    r.out = out;
    r.run = {1, 0, 0};
    // Merge from the inside out: an axis whose step is the whole extent of
    // the one inside it, in both arrays, continues it.
    std::vector<axis> merged;
    for (auto a = axes.rbegin(); a != axes.rend(); ++a) {
        if (!merged.empty() && a->image_step == merged.back().image_step * merged.back().length &&
            a->out_step == merged.back().out_step * merged.back().length)
            merged.back().length *= a->length;
        else
            merged.push_back(*a);
    }
    r.outer.assign(merged.rbegin(), merged.rend());
    if (!r.outer.empty()) {
        r.run = r.outer.back();
        r.outer.pop_back();
    }
    return r;
}

// Converts pixels [first, last) of all runs taken one after another.
void convert_span(gray_memo &memo, const runs &r, py::ssize_t first, py::ssize_t last)
{
    // The index over the outer axes of the run that holds `first`.
    const std::size_t axes = r.outer.size();
    std::array<py::ssize_t, runs::most_axes> index{};
    py::ssize_t run = first / r.run.length;
    for (std::size_t k = axes; k-- > 0; run /= r.outer[k].length)
        index[k] = run % r.outer[k].length;
    for (py::ssize_t at = first; at < last;) {
        py::ssize_t from = 0, to = 0;
        for (std::size_t k = 0; k < axes; ++k) {
            from += index[k] * r.outer[k].image_step;
            to += index[k] * r.outer[k].out_step;
        }
        const py::ssize_t in_run = at % r.run.length, n = std::min(r.run.length - in_run, last - at);
        convert_run(memo, r.image + from, r.out + to, in_run, n, r);
        at += n;
        // The next run, counted like an odometer.
        for (std::size_t k = axes; k > 0 && ++index[k - 1] == r.outer[k - 1].length;)
            index[--k] = 0;
    }
}

// One conversion's pixels, claimed a block at a time by the threads that
// convert them: the caller's and, for a large image, helpers.
struct job {
    job(const runs &walk, py::ssize_t count) : r(walk), pixels(count) {}
    const runs &r;
    const py::ssize_t pixels;
    std::atomic<py::ssize_t> next{0}; // the first pixel not yet claimed
    std::atomic<bool> stop{false};    // set on a failure or an interrupt
    std::atomic<bool> out_of_memory{false};
};
constexpr py::ssize_t block = 16 * piece; // pixels: some 50 to 100 µs of work

// Claims and converts blocks until none is left or the job stops; returns
// after each block when `one` is set.  A thread without a memo (no memory
// for one) stops the job, for the caller to raise MemoryError.
bool convert_blocks(job &j, bool one = false)
{
    lent_memo memo;
    if (!memo) {
        j.out_of_memory = true;
        j.stop = true;
        return false;
    }
    while (!j.stop.load(std::memory_order_relaxed)) {
        const py::ssize_t first = j.next.fetch_add(block, std::memory_order_relaxed);
        if (first >= j.pixels)
            return false;
        convert_span(*memo, j.r, first, std::min(j.pixels, first + block));
        if (one)
            return true;
    }
    return false;
}

// Takes the interpreter's lock back after the conversion (see `guarded`).
void take_lock_back(PyThreadState *state)
{
    guarded([state] { PyEval_RestoreThread(state); });
}

// The interpreter's main thread, which alone handles signals: found at
// import, so that a conversion runs no Python code.
unsigned long main_thread;

// This process, to tell a forked child.
long process()
{
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(getpid());
#endif
}

// The cores this process may run on.
py::ssize_t usable_cores()
{
#ifdef __linux__
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return std::max(1, CPU_COUNT(&cores));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Large images are shared out among `threads` threads, in blocks, each
// converting with its own memo.  Runs without the interpreter's lock; on
// the main thread it looks for signals (Ctrl-C) every few hundredths of a
// second and stops at once when a handler raises.
constexpr py::ssize_t worth_a_thread = 1 << 20; // pixels
constexpr auto signal_interval = std::chrono::milliseconds(20);

void convert_runs(const runs &r, py::ssize_t pixels, py::ssize_t threads, bool look_for_signals)
{
    job j{r, pixels};
    const auto parent = process();
    const py::ssize_t wanted = std::max<py::ssize_t>(1, std::min(threads, pixels / worth_a_thread));
    bool interrupted = false, forked = false;
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(wanted - 1));
    // From here to the lock's return nothing may throw: a failure is kept
    // in the job, and the helpers are joined whatever happens.
    PyThreadState *state = PyEval_SaveThread();
    for (py::ssize_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back([&j] { convert_blocks(j); });
        } catch (...) { // no thread, or no memory for one
            break;      // fewer threads than asked: the others do more
        }
    }
    auto last_look = std::chrono::steady_clock::now();
    while (convert_blocks(j, look_for_signals)) {
        if (std::chrono::steady_clock::now() - last_look < signal_interval)
            continue;
        take_lock_back(state);
        interrupted = guarded([] { return PyErr_CheckSignals(); }) != 0;
        state = PyEval_SaveThread();
        // A signal handler may have forked: the child has no helpers, and
        // the blocks they had claimed are lost to it.
        forked = helpers.size() > 0 && process() != parent;
        if (interrupted || forked) {
            j.stop = true;
            break;
        }
        last_look = std::chrono::steady_clock::now();
    }
    for (std::thread &t : helpers)
        forked ? t.detach() : t.join();
    take_lock_back(state);
    if (forked)
        throw std::runtime_error("the process forked in the middle of a conversion (in a signal handler): "
                                 "the child cannot finish it; convert again");
    if (interrupted)
        throw_python_error();
    if (j.out_of_memory)
        throw std::bad_alloc();
}

std::string shape_text(const py::array &a, py::ssize_t axes)
{
    std::string s = "(";
    for (py::ssize_t k = 0; k < axes; ++k)
        s += (k ? ", " : "") + std::to_string(a.shape(k));
    return s + (axes == 1 ? ",)" : ")");
}

bool is_uint8(const py::array &a)
{
    return a.dtype().kind() == 'u' && a.dtype().itemsize() == 1;
}

std::string dtype_name(const py::array &a)
{
    return str_of(a.dtype()); // NumPy's dtype names itself in Python code
}

// Whether every pixel of the image has bytes of its own: no two of them
// share a byte (NumPy's as_strided can make views whose pixels overlap).
// Sufficient, not necessary: each axis, from the closest steps out, must
// step beyond all the pixels inside it.
bool pixels_apart(const py::array &image, py::ssize_t axes)
{
    std::vector<std::pair<py::ssize_t, py::ssize_t>> steps; // |stride|, length
    for (py::ssize_t k = 0; k < axes; ++k)
        if (image.shape(k) > 1)
            steps.emplace_back(std::abs(image.strides(k)), image.shape(k));
    std::sort(steps.begin(), steps.end());
    py::ssize_t extent = std::abs(image.strides(axes)) * (image.shape(axes) - 1) + 1;
    for (const auto &[step, length] : steps) {
        if (step < extent)
            return false;
        extent += step * (length - 1);
    }
    return true;
}

// The first and last byte that an array's elements touch (none: first
// after last).
std::pair<const char *, const char *> bytes_of(const py::array &a)
{
    const char *first = static_cast<const char *>(a.data()), *last = first + a.itemsize() - 1;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (a.shape(k) == 0)
            return {last + 1, last};
        const py::ssize_t reach = (a.shape(k) - 1) * a.strides(k);
        (reach < 0 ? first : last) += reach;
    }
    return {first, last};
}

// Whether two arrays may share memory: whether their bytes' ranges meet.
bool may_share_memory(const py::array &a, const py::array &b)
{
    const auto [a_first, a_last] = bytes_of(a);
    const auto [b_first, b_last] = bytes_of(b);
    return a_first <= a_last && b_first <= b_last && a_first <= b_last && b_first <= a_last;
}

// A new array for the levels of `image`'s leading axes, laid out in memory
// as the image is (C order for a C-ordered image, Fortran order for a
// Fortran-ordered or transposed one), as NumPy's own functions do.  An axis
// whose pixels lie in no order (a broadcast axis, of step 0, or one of
// length 1) keeps its place in C order, among the others in the image's
// order: a broadcast of a C-ordered array gives C order.
ref levels_like(const py::array &image, py::ssize_t axes)
{
    std::vector<py::ssize_t> ordered, outermost_first(static_cast<std::size_t>(axes));
    for (py::ssize_t k = 0; k < axes; ++k) {
        outermost_first[static_cast<std::size_t>(k)] = k;
        if (image.strides(k) != 0 && image.shape(k) > 1)
            ordered.push_back(k);
    }
    std::vector<py::ssize_t> sorted = ordered;
    std::stable_sort(sorted.begin(), sorted.end(), [&](py::ssize_t a, py::ssize_t b) {
        return std::abs(image.strides(a)) > std::abs(image.strides(b));
    });
    for (std::size_t i = 0; i < ordered.size(); ++i)
        outermost_first[static_cast<std::size_t>(ordered[i])] = sorted[i];
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + axes), strides(shape.size());
    py::ssize_t step = 1;
    for (auto k = outermost_first.rbegin(); k != outermost_first.rend(); ++k) {
        strides[static_cast<std::size_t>(*k)] = step;
        step *= std::max<py::ssize_t>(1, shape[static_cast<std::size_t>(*k)]);
    }
    // Made here rather than by pybind11, for its error (see throw_python_error).
    auto &numpy_c = py::detail::npy_api::get();
    PyObject *uint8 = py::dtype::of<std::uint8_t>().release().ptr(); // taken by the call, whatever it gives
    return ref(guarded([&] {
               return numpy_c.PyArray_NewFromDescr_(numpy_c.PyArray_Type_, uint8, static_cast<int>(axes),
                                                    reinterpret_cast<Py_intptr_t *>(shape.data()),
                                                    reinterpret_cast<Py_intptr_t *>(strides.data()), nullptr, 0,
                                                    nullptr);
           }))
        .checked();
}

std::string type_name(const py::handle &value)
{
    return _PyType_Name(Py_TYPE(value.ptr())); // as type(value).__name__, in C alone
}

// The channel orders gray takes: the one `order` names, compared code
// point by code point (any str: one that UTF-8 cannot hold, a subclass),
// and how many channels it has.
std::pair<std::string, int> order_of(py::handle order)
{
    if (!py::isinstance<py::str>(order))
        throw py::type_error("order: expected a str, got " + type_name(order));
    for (const char *name : {"RGB", "BGR", "RGBA", "BGRA"})
        if (PyUnicode_CompareWithASCIIString(order.ptr(), name) == 0)
            return {name, static_cast<int>(std::strlen(name))};
    throw py::value_error("order must be 'RGB', 'BGR', 'RGBA' or 'BGRA', got " + repr_of(order));
}

// An integer argument, as Python's operator.index takes it (Python's and
// NumPy's integers; not a bool of either kind, a float or a fraction),
// and whether it lies in [least, most].
std::pair<long long, bool> integer(py::handle value, const std::string &name, long long least, long long most,
                                   const std::string &wanted)
{
    find_numpy();
    if (PyBool_Check(value.ptr()) || PyObject_TypeCheck(value.ptr(), numpy_bool) || !PyIndex_Check(value.ptr()))
        throw py::type_error(name + ": expected " + wanted + ", got " + type_name(value));
    const ref n = ref(guarded([&] { return PyNumber_Index(value.ptr()); })).checked(); // or what __index__ raised
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    return {overflow > 0 ? most : v, overflow == 0 && least <= v && v <= most};
}

// A count of threads: a positive integer (more than 1024 taken as 1024, as
// documented), or None for the cores this process may use.
py::ssize_t thread_count(py::handle threads)
{
    if (threads.is_none())
        return usable_cores();
    const auto [n, in_range] = integer(threads, "threads", 1, 1024, "an integer or None");
    if (!in_range && n < 1024)
        throw py::value_error("threads: expected 1 or more, got " + repr_of(threads));
    return static_cast<py::ssize_t>(std::min(n, 1024LL));
}

// The arguments are taken as handles, so that pybind11 holds no reference
// of its own to them while the function runs, and the arrays are owned by
// `ref`s, each outliving pybind11's view of it (see `guarded`).
py::object gray(py::handle image_in, py::handle order_in, py::handle out_in, py::handle threads_in)
{
    // The C++ runtime's data for this thread, which a throw needs, made now:
    // made first by a throw when memory has run out, glibc ends the process.
    static_cast<void>(std::uncaught_exceptions());
    find_numpy();
    const auto [order, channels] = order_of(order_in);
    const py::ssize_t threads = thread_count(threads_in);
    ref image_owner = py::isinstance<py::array>(image_in) ? ref::borrow(image_in) : call(numpy_asarray, image_in.ptr());
    ref out_owner;
    auto image = py::reinterpret_borrow<py::array>(image_owner.get());
    if (!is_uint8(image))
        throw py::type_error("image: expected an array of uint8, got " + dtype_name(image));
    const py::ssize_t axes = image.ndim() - 1; // the leading axes
    if (axes >= static_cast<py::ssize_t>(runs::most_axes))
        throw py::value_error("image: expected at most " + std::to_string(runs::most_axes) + " axes, got " +
                              std::to_string(image.ndim()));
    if (axes < 0 || image.shape(axes) != channels) {
        std::string text = "image: expected an array of shape (..., " + std::to_string(channels) + ") for order '" +
                           order + "', got shape " + shape_text(image, image.ndim());
        if (axes >= 0 && image.shape(axes) == 4)
            text += "; for pixels with alpha pass order='RGBA' or order='BGRA'";
        else if (axes >= 0 && image.shape(axes) == 3)
            text += "; for pixels without alpha pass order='RGB' or order='BGR'";
        throw py::value_error(text);
    }
    std::vector<py::ssize_t> leading(image.shape(), image.shape() + axes);

    py::array out;
    if (out_in.is_none()) {
        out_owner = levels_like(image, axes); // walked, with the image, in the order their bytes lie
        out = py::reinterpret_borrow<py::array>(out_owner.get());
    } else {
        if (!py::isinstance<py::array>(out_in))
            throw py::type_error("out: expected a NumPy array of uint8, got " + type_name(out_in));
        out_owner = ref::borrow(out_in);
        out = py::reinterpret_borrow<py::array>(out_owner.get());
        if (!is_uint8(out))
            throw py::type_error("out: expected an array of uint8, got " + dtype_name(out));
        if (out.ndim() != axes || !std::equal(leading.begin(), leading.end(), out.shape()))
            throw py::value_error("out: expected shape " + shape_text(image, axes) + " for an image of shape " +
                                  shape_text(image, image.ndim()) + ", got shape " + shape_text(out, out.ndim()));
        if (!out.writeable())
            throw py::value_error("out: the array is read-only");
        // Each pixel is read before its level is written, so a level may
        // go into a byte of its own pixel (out=image[..., 0]); a level
        // written anywhere else in the image could change a pixel not yet
        // read, and then the image is copied first.
        if (may_share_memory(image, out)) {
            const auto offset = static_cast<const unsigned char *>(out.data()) -
                                static_cast<const unsigned char *>(image.data());
            bool own_pixel = false;
            for (int c = 0; c < channels; ++c)
                own_pixel = own_pixel || offset == c * image.strides(axes);
            own_pixel = own_pixel && pixels_apart(image, axes);
            for (py::ssize_t k = 0; k < axes; ++k)
                own_pixel = own_pixel && (image.shape(k) == 1 || image.strides(k) == out.strides(k));
            if (!own_pixel) {
                ref copy = call(numpy_array, image.ptr());
                image = py::reinterpret_borrow<py::array>(copy.get());
                image_owner = std::move(copy);
            }
        }
    }
    if (image.size() > 0) {
        std::vector<axis> steps;
        for (py::ssize_t k = 0; k < axes; ++k)
            steps.push_back({image.shape(k), image.strides(k), out.strides(k)});
        runs r = walk(static_cast<const unsigned char *>(image.data()),
                      static_cast<unsigned char *>(out.mutable_data()), steps);
        r.rgb = order[0] == 'R';
        r.channel_step = image.strides(axes);
        const auto pixels = static_cast<py::ssize_t>(out.size());
        // Only the main thread is told of signals; looking costs the lock.
        convert_runs(r, pixels, threads, pixels > block && PyThread_get_thread_ident() == main_thread);
    }
    return py::reinterpret_steal<py::object>(out_owner.release());
}

// --- The program's run, on files.
//
// The run keeps its state in static storage (one run a process, as the
// program makes): runs take turns, each alone.  Threads that wait for
// their turn, and the run itself, hold no interpreter's lock.
std::timed_mutex runs_lock;

// The bytes of a path that monovert/__init__.py made bytes (os.fsencode),
// checked: no NUL within, which would cut the name short.
std::string path_bytes(py::handle path, const char *name)
{
    if (!PyBytes_Check(path.ptr()))
        throw py::type_error(std::string(name) + ": expected bytes, got " + type_name(path));
    std::string bytes(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error(std::string(name) + ": embedded null byte");
    return bytes;
}

// What a run ended with: its exit status, 0..255, and (kept) its failure
// texts in English and in Japanese.
struct run_result {
    int status = 0;
    std::string english, japanese;
};

// Runs the program with these arguments, its lock taken in turn, without
// the interpreter's lock; `keep` keeps the failure texts instead of
// printing the transcript.  On the main thread the run goes on a thread
// of its own while this one looks for signals: a Ctrl-C makes the run's
// reads fail, so that it ends soon (as a failed read ends, its output
// left as then), and the handler's exception is raised.
run_result run_with_lock_released(std::vector<std::string> args, bool keep)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    const bool on_main_thread = PyThread_get_thread_ident() == main_thread;

    std::mutex done_lock;
    std::condition_variable done_changed;
    bool started = false, done = false, cancelled = false;
    run_result result;
    auto run = [&] {
        // Its turn, unless interrupted while it waits for it: then it never
        // starts.
        std::unique_lock<std::timed_mutex> alone(runs_lock, std::defer_lock);
        for (;;) {
            const bool turn = alone.try_lock_for(signal_interval);
            const std::lock_guard<std::mutex> told(done_lock);
            if (cancelled) {
                done = true;
                done_changed.notify_all();
                return;
            }
            if (turn) {
                sys::stop_reads(false); // (a stop of an earlier run)
                console_hush(false);
                started = true;
                break;
            }
        }
        console_keep(keep);
        result.status = run_program(argc, argv.data()) & 0xFF; // as the system gives it: -1 is 255
        if (!keep)
            std::fflush(stdout);
        // The texts taken while the run is still this thread's: the next
        // run starts them afresh.
        if (keep && result.status != 0) {
            try {
                result.english = kept_text(true);
                result.japanese = kept_text(false);
            } catch (...) { // no memory for them: the status alone
            }
        }
        const std::lock_guard<std::mutex> told(done_lock);
        done = true;
        done_changed.notify_all();
    };
    // From here to the lock's return nothing may throw.
    PyThreadState *state = PyEval_SaveThread();
    bool interrupted = false;
    std::thread runner;
    if (on_main_thread) {
        try {
            runner = std::thread(run);
        } catch (...) { // no thread: the run goes here, not stopped by Ctrl-C
        }
    }
    if (!runner.joinable()) {
        run();
    } else {
        std::unique_lock<std::mutex> waiting(done_lock);
        bool stopped = false;
        while (!done_changed.wait_for(waiting, signal_interval, [&] { return done; })) {
            if (!interrupted) {
                waiting.unlock();
                take_lock_back(state);
                interrupted = guarded([] { return PyErr_CheckSignals(); }) != 0;
                state = PyEval_SaveThread();
                waiting.lock();
            }
            // A run waiting for its turn never starts; one started is
            // stopped while it is still this run (not another thread's
            // that took its turn after it), until the next run starts.
            if (interrupted && !started)
                cancelled = true;
            if (interrupted && started && !done && !stopped) {
                if (!keep)
                    console_hush(true); // (first: the reads that fail then say nothing)
                sys::stop_reads(true);
                stopped = true;
            }
        }
        waiting.unlock();
        runner.join();
    }
    take_lock_back(state);
    if (interrupted)
        throw_python_error();
    return result;
}

// monovert.convert's work: the status, and the failure's texts in English
// and in Japanese (bytes: the paths in them are as given).
py::tuple convert_file(py::handle src, py::handle dst)
{
    std::vector<std::string> args{"monovert", path_bytes(src, "src"), path_bytes(dst, "dst")};
    const run_result result = run_with_lock_released(std::move(args), true);
    return py::make_tuple(result.status, py::bytes(result.english), py::bytes(result.japanese));
}

// The command's work: the program run with these arguments (bytes, the
// first the command's name), its transcript printed on standard output as
// the program prints it; its exit status.
int run_command(py::handle arguments)
{
    if (!PyList_Check(arguments.ptr()))
        throw py::type_error("arguments: expected a list of bytes, got " + type_name(arguments));
    std::vector<std::string> args;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(arguments.ptr()); ++k)
        args.push_back(path_bytes(PyList_GET_ITEM(arguments.ptr(), k), "arguments"));
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        sys::prepare_process();
        console_init();
    }
    return run_with_lock_released(std::move(args), false).status;
}

// --- The folder job, map by map.
//
// Each map is converted by a process of its own (folder/job.h), this
// interpreter run as monovert/__init__.py's _worker_command says: the
// program's command itself would be the interpreter's (/proc/self/exe)
// with the two paths, which runs a map as a script.  The job here only
// walks, names, starts and waits, without the interpreter's lock; it uses
// none of the program's run's static state, so jobs run beside each other
// and beside convert.

// Jobs alive: the command is not changed under one that may start a worker.
std::atomic<int> live_jobs{0};

void set_worker_command(py::handle command)
{
    if (!PyList_Check(command.ptr()))
        throw py::type_error("command: expected a list of bytes, got " + type_name(command));
    std::vector<sys::path_string> words;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(command.ptr()); ++k)
        words.push_back(path_bytes(PyList_GET_ITEM(command.ptr(), k), "command"));
    if (words.empty())
        throw py::value_error("command: expected the interpreter and its arguments, got an empty list");
    if (live_jobs.load() != 0)
        throw std::runtime_error("the command of the conversions cannot change while a folder job is alive");
    sys::set_worker_command(words);
}

// A text of console.cpp's table without its line's end, in English or in
// Japanese (UTF-8), its "%d" (a signal's number) filled in.
std::string reason_text(text_id id, bool english, unsigned long long number)
{
    std::string text = english ? english_text(id) : text_bytes(id, true);
    const std::size_t at = text.find("%d");
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(number));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The program's texts that monovert.convert puts together into a folder
// job's failure (its summary, a line for each map), in English or in
// Japanese (UTF-8), with their "%s" and "%d" to fill.
py::str folder_text(const std::string &name, bool english)
{
    static const std::pair<const char *, text_id> named[] = {
        {"FOLDER_NO_MAPS", FOLDER_NO_MAPS}, {"FOLDER_SUMMARY_1", FOLDER_SUMMARY_1},
        {"FOLDER_SUMMARY_2", FOLDER_SUMMARY_2}, {"FOLDER_FAILED", FOLDER_FAILED},
        {"FOLDER_SKIPPED", FOLDER_SKIPPED}, {"STATUS_TAIL", STATUS_TAIL},
    };
    for (const auto &[n, id] : named)
        if (name == n)
            return py::str(english ? english_text(id) : text_bytes(id, true));
    throw py::value_error("no such text: " + name);
}

// The folder jobs of this process, for end_jobs (the interpreter's end):
// every job then stops and removes its temporary files, in whatever thread
// it is stepped.  A job stepped by another thread is stepped there without
// the interpreter's lock, so the thread that ends the jobs waits for it
// without the lock too.  The list and each job's `busy`, `stepper` and
// `stopped_for_end` are jobs_lock's, which is never held while the
// interpreter's lock is waited for.
class folder_run;
std::mutex jobs_lock;
std::condition_variable jobs_changed;
std::vector<folder_run *> all_jobs;
// Set by end_jobs: from then on no job starts a conversion.
std::atomic<bool> ending{false};

#ifndef _WIN32
// A job is refused where SIGCHLD would let its conversions' exit statuses
// go elsewhere: ignored, or set to leave no status (the system reaps the
// children), or handled (a handler that reaps children, as many programs
// have, takes them first): a map that failed would be told converted, or
// one that converted told failed and its grey map thrown away.
void refuse_lost_statuses()
{
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) != 0)
        return;
    const char *why = nullptr;
    if ((child.sa_flags & SA_SIGINFO) == 0 && child.sa_handler == SIG_IGN)
        why = "is ignored in this process";
    else if ((child.sa_flags & SA_SIGINFO) != 0 || child.sa_handler != SIG_DFL)
        why = "has a handler in this process (signal.signal, or a library's), which may reap the conversions";
    else if ((child.sa_flags & SA_NOCLDWAIT) != 0)
        why = "is set to leave no status of ended children (SA_NOCLDWAIT) in this process";
    if (why != nullptr)
        throw std::runtime_error(std::string("monovert: SIGCHLD ") + why +
                                 ", so the conversions' exit statuses are lost; give it its default while a folder "
                                 "job runs: signal.signal(signal.SIGCHLD, signal.SIG_DFL)");
}
#else
void refuse_lost_statuses() {}
#endif

// One job and who owns it.  A process forked from the owner (os.fork, a
// fork-started pool) holds a copy whose workers are the owner's: the copy
// is let go without stopping them or removing their files, and stepping it
// is refused (it would start the owner's maps still to do).
class folder_run {
public:
    folder_run()
    {
        ++live_jobs;
        const std::lock_guard<std::mutex> hold(jobs_lock);
        all_jobs.push_back(this);
    }
    folder_run(const folder_run &) = delete;
    folder_run &operator=(const folder_run &) = delete;
    ~folder_run()
    {
        {
            const std::lock_guard<std::mutex> hold(jobs_lock);
            all_jobs.erase(std::find(all_jobs.begin(), all_jobs.end(), this));
        }
        jobs_changed.notify_all();
        if (process() != owner)
            static_cast<void>(j.release()); // (the owner's, left alone)
        j.reset();
        guarded([this] {
            Py_XDECREF(kept_type);
            Py_XDECREF(kept_value);
            Py_XDECREF(kept_trace);
        });
        --live_jobs;
    }

    // Walks MAPS, makes GREY and names the grey maps: 0, or the status 1
    // with the failure's text in English and in Japanese (bytes: the path
    // as given).  A signal handler that raises during the walk (Ctrl-C, on
    // the main thread) stops it before GREY is made, and that is raised.
    py::tuple start(py::handle maps, py::handle grey, py::handle format)
    {
        const std::string maps_path = path_bytes(maps, "maps"), grey_path = path_bytes(grey, "grey");
        if (!py::isinstance<py::str>(format))
            throw py::type_error("format: expected a str, got " + type_name(format));
        folder::grey_format chosen{};
        if (!folder::format_named(py::cast<std::string>(format), chosen))
            throw py::value_error("format: expected 'png', 'tiff', 'bmp' or 'own', got " + repr_of(format));
        refuse_lost_statuses();
        const turn mine(*this);
        if (ending)
            end_for_exit();
        text_id failure = TEXT_COUNT;
        int status = 0;
        j->stop_when(&walk_stopped_by, this);
        unlocked([&] { status = j->start(maps_path, grey_path, chosen, failure); });
        if (kept_type != nullptr) {
            stop();
            guarded([this] { PyErr_Restore(kept_type, kept_value, kept_trace); });
            kept_type = kept_value = kept_trace = nullptr;
            throw_python_error();
        }
        if (ending)
            end_for_exit();
        if (status == 0)
            return py::make_tuple(0, py::bytes(), py::bytes());
        ended = true;
        const std::string &path = failure == MAPS_UNREADABLE ? maps_path : grey_path;
        std::string english = english_text(failure), japanese = text_bytes(failure, true);
        for (std::string *t : {&english, &japanese}) {
            t->replace(t->find("%s"), 2, path);
            while (!t->empty() && t->back() == '\n')
                t->pop_back();
        }
        return py::make_tuple(status, py::bytes(english), py::bytes(japanese));
    }

    std::size_t count() const { return j->map_count(); }

    // The next map's result, as it ends: (outcome, map, grey, status,
    // reason, reason in Japanese), or None once every map has ended.
    // Waits without the interpreter's lock, taking it back every tenth of
    // a second to run the signal handlers (on the main thread): where one
    // raises (Ctrl-C), every running conversion is ended at once, its
    // temporary file removed, and that is raised.
    py::object next()
    {
        if (process() != owner)
            throw std::runtime_error("this folder job belongs to the process that started it, whose conversions "
                                     "it runs; a forked child cannot step it (start a job of the child's own)");
        if (ended)
            return py::none();
        const turn mine(*this);
        if (ending)
            end_for_exit();
        folder::map_result r;
        for (;;) {
            folder::job::step s = folder::job::step::timeout;
            bool ended_now = false;
            try {
                unlocked([&] {
                    if (!ending)
                        s = j->next(r, wait_interval_ms);
                    // The interpreter ends (end_jobs, in another thread):
                    // stopped here at once, whether or not that thread
                    // ever gets the lock back to this one.
                    if (ending) {
                        j->stop();
                        ended_now = true;
                        const std::lock_guard<std::mutex> hold(jobs_lock);
                        stopped_for_end = true;
                    }
                });
            } catch (...) { // no memory: the job ends here
                stop();
                throw;
            }
            if (ended_now) {
                jobs_changed.notify_all();
                end_for_exit();
            }
            // The flag a signal sets is looked at before a result is told:
            // a Ctrl-C that the terminal sent to the workers too ended them,
            // and is the job's end, not their failure.
            const bool raised = guarded([] { return PyErr_CheckSignals(); }) != 0;
            if (raised || s == folder::job::step::interrupted) {
                stop();
                if (!raised) // (the program's own handler, which a run of the command left)
                    PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw_python_error();
            }
            if (s == folder::job::step::timeout)
                continue;
            if (s == folder::job::step::done) {
                ended = true;
                return py::none();
            }
            break;
        }
        const bool has_reason = r.outcome != folder::map_result::converted && r.reason != TEXT_COUNT;
        py::object reason = py::none(), reason_ja = py::none();
        if (has_reason) {
            reason = py::str(reason_text(r.reason, true, r.signal));
            reason_ja = py::str(reason_text(r.reason, false, r.signal));
        }
        return py::make_tuple(static_cast<int>(r.outcome), py::bytes(r.map), py::bytes(r.grey), r.status, reason,
                              reason_ja);
    }

    // Ends every running conversion at once and removes its temporary
    // file; the grey maps finished stay.  No map is started after.
    void stop()
    {
        ended = true;
        if (process() != owner)
            return;
        unlocked([this] { j->stop(); });
    }

    void close()
    {
        const turn mine(*this);
        stop();
    }

    // Stops every job of this process, and no conversion starts after:
    // the interpreter ends (atexit, or a signal that ends it).  A job that
    // another thread steps is stopped by that thread, within its wait of a
    // tenth of a second, and waited for here.  A job that this very thread
    // steps (a signal handler run inside its next()) is left to its
    // next(), which stops it as the handler's exception passes: true then.
    static bool end_all()
    {
        ending = true;
        const unsigned long me = PyThread_get_thread_ident();
        bool here = false;
        for (;;) {
            std::vector<folder_run *> jobs;
            {
                const std::lock_guard<std::mutex> hold(jobs_lock);
                jobs = all_jobs;
            }
            // (None is destroyed while this thread holds the interpreter's
            // lock; a job's stop lets it go, and the list is taken anew.)
            folder_run *elsewhere = nullptr, *idle = nullptr;
            here = false;
            for (folder_run *run : jobs) {
                if (process() != run->owner)
                    continue;
                bool busy = false, stepped_here = false, stopped = false;
                {
                    const std::lock_guard<std::mutex> hold(jobs_lock);
                    busy = run->busy;
                    stepped_here = run->stepper == me;
                    stopped = run->stopped_for_end;
                }
                if (busy && stepped_here)
                    here = true;
                else if (busy && !stopped)
                    elsewhere = run;
                else if (!busy && !run->ended)
                    idle = run;
                if (elsewhere != nullptr || idle != nullptr)
                    break;
            }
            if (idle != nullptr) {
                const turn now(*idle);
                idle->stop();
                continue;
            }
            if (elsewhere == nullptr)
                return here;
            PyThreadState *state = PyEval_SaveThread();
            {
                std::unique_lock<std::mutex> hold(jobs_lock);
                jobs_changed.wait(hold, [elsewhere] {
                    return std::find(all_jobs.begin(), all_jobs.end(), elsewhere) == all_jobs.end() ||
                           !elsewhere->busy || elsewhere->stopped_for_end;
                });
            }
            take_lock_back(state);
        }
    }

private:
    // Raised where the job was stopped by end_jobs: in a daemon thread (the
    // only kind still stepping at atexit) SystemExit ends it quietly.
    [[noreturn]] void end_for_exit()
    {
        stop();
        guarded([] { PyErr_SetString(PyExc_SystemExit, "monovert: the interpreter ends: the folder job was stopped"); });
        throw_python_error();
    }

    // The walk's question (job::stop_when): whether the interpreter ends,
    // or, on the main thread, which alone runs the signal handlers, whether
    // one raised (Ctrl-C), its error kept for start() to raise.  Asked once
    // a folder and once more before GREY is made: the lock is taken each
    // time, so that a signal that came during the last folder's listing is
    // seen too.
    static bool walk_stopped_by(void *data)
    {
        folder_run &run = *static_cast<folder_run *>(data);
        if (ending || run.kept_type != nullptr)
            return true;
        if (PyThread_get_thread_ident() != main_thread)
            return false;
        guarded([&run] {
            const PyGILState_STATE held = PyGILState_Ensure();
            if (PyErr_CheckSignals() != 0)
                PyErr_Fetch(&run.kept_type, &run.kept_value, &run.kept_trace);
            PyGILState_Release(held);
        });
        return run.kept_type != nullptr || ending;
    }

    // Runs `work` without the interpreter's lock, taken back as the rest
    // of this module takes it (see `guarded`).
    template <class Work> static void unlocked(Work work)
    {
        PyThreadState *state = PyEval_SaveThread();
        try {
            work();
        } catch (...) {
            take_lock_back(state);
            throw;
        }
        take_lock_back(state);
    }

    // One call at a time: a job waited on in one thread is not stepped,
    // nor stopped under it, in another.
    struct turn {
        explicit turn(folder_run &r) : run(r)
        {
            const std::lock_guard<std::mutex> hold(jobs_lock);
            if (run.busy)
                throw std::runtime_error("the folder job is running in another thread");
            run.busy = true;
            run.stepper = PyThread_get_thread_ident();
        }
        ~turn()
        {
            {
                const std::lock_guard<std::mutex> hold(jobs_lock);
                run.busy = false;
            }
            jobs_changed.notify_all();
        }
        turn(const turn &) = delete;
        turn &operator=(const turn &) = delete;
        folder_run &run;
    };
    static constexpr int wait_interval_ms = 100;

    std::unique_ptr<folder::job> j = std::make_unique<folder::job>();
    const long owner = process();
    bool ended = false;
    bool busy = false, stopped_for_end = false; // jobs_lock's
    unsigned long stepper = 0;                  // the thread that steps it while busy; jobs_lock's
    PyObject *kept_type = nullptr, *kept_value = nullptr, *kept_trace = nullptr; // raised during the walk
};

// A channel value for gray_level: an integer 0..255.
unsigned char channel(py::handle value, const char *name)
{
    const auto [v, in_range] = integer(value, name, 0, 255, "an integer 0..255");
    if (!in_range)
        throw py::value_error(std::string(name) + ": expected an integer 0..255, got " + repr_of(value));
    return static_cast<unsigned char>(v);
}

// The arguments are taken as handles, as gray's are.
unsigned char gray_level_checked(py::handle r, py::handle g, py::handle b)
{
    return gray_level(channel(r, "r"), channel(g, "g"), channel(b, "b"));
}

} // namespace

PYBIND11_MODULE(_monovert, m)
{
    m.doc() = "The compiled part of monovert: see monovert.gray and monovert.gray_level.";
    m.attr("__version__") = MONOVERT_VERSION;
    m.def("gray", &gray, py::arg("image"), py::arg("order"), py::arg("out"), py::arg("threads"),
          "monovert.gray's work: see its documentation.");
    m.def("gray_level", &gray_level_checked, py::arg("r"), py::arg("g"), py::arg("b"),
          "monovert.gray_level's work: see its documentation.");
    m.def("convert", &convert_file, py::arg("src"), py::arg("dst"),
          "monovert.convert's work: see its documentation.");
    m.def("run_command", &run_command, py::arg("arguments"),
          "The program monovert, run with these arguments (bytes): its exit status.");
    m.def("set_worker_command", &set_worker_command, py::arg("command"),
          "The interpreter and arguments (bytes) that convert each map of a folder job, before its two paths.");
    m.def("text", &folder_text, py::arg("name"), py::arg("english"),
          "A text of the program's folder job, in English or in Japanese.");
    py::class_<folder_run>(m, "FolderJob", "monovert.convert_folder's work: see its documentation.")
        .def(py::init<>())
        .def("start", &folder_run::start, py::arg("maps"), py::arg("grey"), py::arg("format"))
        .def("next", &folder_run::next)
        .def("close", &folder_run::close)
        .def_property_readonly("count", &folder_run::count);
    m.def("end_jobs", &folder_run::end_all,
          "Stops every folder job of this process, the interpreter ending; true where one is stepped by this "
          "thread (a signal handler inside its next), which its next stops.");
#ifndef _WIN32
    // A child forked while other threads convert finds the memo pool free
    // and the tables either built or to be built by whoever needs them.
    // The thread that forked is the child's main thread.
    pthread_atfork(lent_memo::before_fork, lent_memo::after_fork, [] {
        lent_memo::after_fork();
        forget_unfinished_work();
        // A run of the parent's other threads, held or waiting, is not the
        // child's: its lock and the program's are made anew.
        new (&runs_lock) std::timed_mutex;
        new (&jobs_lock) std::mutex;
        new (&jobs_changed) std::condition_variable;
        sys::forget_threads_after_fork();
        main_thread = PyThread_get_thread_ident();
    });
#endif
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}
