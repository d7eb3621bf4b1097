// The Python module: the tone function and the per-pixel path of the
// command-line program, on NumPy arrays.  This file is only the door:
// arguments checked and converted, the work done by pixels.cpp with the
// interpreter's lock released.
#include "pixels.h"
#include "tone.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define MODULE_SSSE3 1
#include <immintrin.h>
#endif

namespace py = pybind11;

namespace {

// Pixels go through the per-pixel path in pieces of this many, copied into
// a buffer in file order (blue, green, red) and picked from it: 12 KiB,
// which stays in the processor's first-level cache.
constexpr py::ssize_t piece = 4096;

// Each thread converts with a memo of its own (128 KiB), lent from here
// for one span of pixels and kept for the next: a memo new to a map first
// learns its colours, and its memory is mapped page by page.
class lent_memo {
public:
    lent_memo()
    {
        const std::lock_guard<std::mutex> alone(lock);
        if (idle.empty()) {
            memo.reset(new gray_memo);
        } else {
            memo = std::move(idle.back());
            idle.pop_back();
        }
    }
    ~lent_memo()
    {
        const std::lock_guard<std::mutex> alone(lock);
        idle.push_back(std::move(memo));
    }
    lent_memo(const lent_memo &) = delete;
    lent_memo &operator=(const lent_memo &) = delete;
    gray_memo &operator*() { return *memo; }

private:
    std::unique_ptr<gray_memo> memo;
    static std::mutex lock;
    static std::vector<std::unique_ptr<gray_memo>> idle;
};
std::mutex lent_memo::lock;
std::vector<std::unique_ptr<gray_memo>> lent_memo::idle;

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
    const unsigned char *image;
    unsigned char *out;
    std::vector<axis> outer;
    axis run;
    py::ssize_t channel_step;
    bool rgb; // channels in the order red, green, blue (else blue, green, red)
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

// Converts pixels [first, last) of all runs taken one after another.
void convert_span(const runs &r, py::ssize_t first, py::ssize_t last)
{
    lent_memo memo;
    // The index over the outer axes of the run that holds `first`.
    const std::size_t axes = r.outer.size();
    std::vector<py::ssize_t> index(axes, 0);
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
        convert_run(*memo, r.image + from, r.out + to, in_run, n, r);
        at += n;
        // The next run, counted like an odometer.
        for (std::size_t k = axes; k > 0 && ++index[k - 1] == r.outer[k - 1].length;)
            index[--k] = 0;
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

// Large images are shared out among the processor's cores, in spans of
// whole pieces; each thread converts with its own memo.
constexpr py::ssize_t worth_a_thread = 1 << 20; // pixels

void convert_runs(const runs &r, py::ssize_t pixels)
{
    const auto cores = static_cast<py::ssize_t>(std::max(1u, std::thread::hardware_concurrency()));
    const py::ssize_t parts = std::max<py::ssize_t>(1, std::min(cores, pixels / worth_a_thread));
    const py::ssize_t part = (pixels / parts + piece - 1) / piece * piece;
    // Pixels [part, given) go to helpers; the rest, if the system gives
    // fewer threads than asked, stays here.
    std::vector<std::thread> helpers;
    py::ssize_t given = part;
    for (py::ssize_t k = 1; k < parts && given < pixels; ++k) {
        const py::ssize_t end = std::min(pixels, given + part);
        try {
            helpers.emplace_back(convert_span, std::cref(r), given, end);
        } catch (const std::system_error &) {
            break;
        }
        given = end;
    }
    convert_span(r, 0, std::min(pixels, part));
    convert_span(r, given, pixels);
    for (std::thread &t : helpers)
        t.join();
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
    return py::str(a.dtype()).cast<std::string>();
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

py::array gray(py::object image_in, const std::string &order, py::object out_in)
{
    if (order != "RGB" && order != "BGR")
        throw py::value_error("order must be 'RGB' or 'BGR', got '" + order + "'");
    py::module_ numpy = py::module_::import("numpy");
    auto image = py::reinterpret_borrow<py::array>(
        py::isinstance<py::array>(image_in) ? image_in : numpy.attr("asarray")(image_in));
    if (!is_uint8(image))
        throw py::type_error("image: expected an array of uint8, got " + dtype_name(image));
    const py::ssize_t axes = image.ndim() - 1; // the leading axes
    if (axes < 0 || image.shape(axes) != 3)
        throw py::value_error("image: expected an array of shape (..., 3), got shape " +
                              shape_text(image, image.ndim()));
    std::vector<py::ssize_t> leading(image.shape(), image.shape() + axes);

    py::array out;
    if (out_in.is_none()) {
        // Laid out in memory as the image is, as NumPy's own functions do:
        // then both are walked in the order their bytes lie.
        out = numpy.attr("empty_like")(image[py::make_tuple(py::ellipsis(), 0)], py::arg("order") = "K",
                                       py::arg("subok") = false);
    } else {
        if (!py::isinstance<py::array>(out_in))
            throw py::type_error("out: expected a NumPy array of uint8, got " +
                                 py::str(py::type::of(out_in).attr("__name__")).cast<std::string>());
        out = py::reinterpret_borrow<py::array>(out_in);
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
        if (numpy.attr("may_share_memory")(image, out).cast<bool>()) {
            const auto offset = static_cast<const unsigned char *>(out.data()) -
                                static_cast<const unsigned char *>(image.data());
            bool own_pixel = pixels_apart(image, axes) &&
                             (offset == 0 || offset == image.strides(axes) || offset == 2 * image.strides(axes));
            for (py::ssize_t k = 0; k < axes; ++k)
                own_pixel = own_pixel && (image.shape(k) == 1 || image.strides(k) == out.strides(k));
            if (!own_pixel)
                image = numpy.attr("array")(image); // a copy
        }
    }
    if (image.size() == 0)
        return out;

    std::vector<axis> steps;
    for (py::ssize_t k = 0; k < axes; ++k)
        steps.push_back({image.shape(k), image.strides(k), out.strides(k)});
    runs r = walk(static_cast<const unsigned char *>(image.data()), static_cast<unsigned char *>(out.mutable_data()),
                  steps);
    r.rgb = order == "RGB";
    r.channel_step = image.strides(axes);
    {
        py::gil_scoped_release unlocked;
        convert_runs(r, static_cast<py::ssize_t>(out.size()));
    }
    return out;
}

unsigned char gray_level_checked(int r, int g, int b)
{
    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255)
        throw py::value_error("r, g and b must each be 0..255, got (" + std::to_string(r) + ", " +
                              std::to_string(g) + ", " + std::to_string(b) + ")");
    return gray_level(static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b));
}

} // namespace

PYBIND11_MODULE(_monovert, m)
{
    m.doc() = "The tone function of monovert and its fast per-pixel path.";
    m.attr("__version__") = MONOVERT_VERSION;
    m.def("gray", &gray, py::arg("image"), py::kw_only(), py::arg("order") = "RGB",
          py::arg("out") = py::none(), R"doc(
Grey levels of element concentration from a false-colour EPMA element map.

Each pixel's colour becomes one grey level, 0 (black) to 255 (white),
brighter for a higher concentration, exactly as the ``monovert`` program
writes it: red, white and every grey give 255; from red through orange and
yellow towards green the level falls (yellow 147, orange 201); green, cyan,
blue and magenta give dark levels, 5 to 94, darker the dimmer the colour.

Parameters
----------
image : array_like of uint8, shape (..., 3)
    The map's pixels, any leading shape (a whole map, a crop, a stack of
    maps, one pixel); contiguous or not, read-only or not.  Anything that
    is not an ndarray is converted by ``numpy.asarray`` first.
order : {'RGB', 'BGR'}, optional
    The order of the channels on the last axis: 'RGB' (default) as Pillow,
    imageio and tifffile give them, 'BGR' as a BMP file stores them.
out : ndarray of uint8, shape image.shape[:-1], optional
    An array to fill with the levels instead of a new one: any writable
    view.  It may be the image's own memory: each level written into a byte
    of its own pixel (``out=image[..., 0]``) needs no copy; where levels
    would land on other pixels, the image is copied first.

Returns
-------
ndarray of uint8, shape image.shape[:-1]
    The grey levels; `out` itself when given.  A new array is laid out in
    memory as the image is (C order for a C-ordered image, Fortran order
    for a Fortran-ordered or transposed one), as NumPy's own functions do.

Raises
------
TypeError
    If `image` or `out` is not of dtype uint8, or `out` is not an ndarray.
ValueError
    If the last axis of `image` is not 3, `out` does not have the shape
    ``image.shape[:-1]`` or is read-only, or `order` is neither 'RGB' nor 'BGR'.

Notes
-----
The conversion runs with the interpreter's lock released: several threads
may convert at once.

Examples
--------
>>> import numpy as np, monovert
>>> monovert.gray(np.array([[255, 0, 0], [255, 255, 0], [0, 0, 255]], np.uint8))
array([255, 147,  94], dtype=uint8)
)doc");
    m.def("gray_level", &gray_level_checked, py::arg("r"), py::arg("g"), py::arg("b"), R"doc(
The grey level of one colour.

Parameters
----------
r, g, b : int
    The colour's red, green and blue channels, each 0..255.

Returns
-------
int
    Its grey level, 0..255, as `gray` gives it.

Raises
------
ValueError
    If a channel lies outside 0..255.

Examples
--------
>>> monovert.gray_level(255, 128, 0)
201
)doc");
}
