#include "pixels.h"

#include "platform/platform.h"
#include "tone.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <thread>

// On x86-64, AVX2 paths chosen at run time (unless built portable).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(MONOVERT_PORTABLE)
#define GRAY_AVX2 1
#include <immintrin.h>
#endif

namespace {

using namespace tone;

// --- Tables, built from the tone function's own expressions (tone.h).

// The hue components are exact functions of a = R - G and d = G - B:
// x = r - (g + b) * 0.5 is exactly a + d * 0.5, and g - b is d.  So the hue
// ramp's result is tabulated by (a, d): its level (76..255), or 0 where the
// folded angle is not below the ramp's limit and the dark ramp applies.
// G < B (d < 0) gives y < 0, an angle in (-π, 0), folded above 3.14: always
// dark, so only d >= 0 is kept: 128 KiB.
constexpr int a_span = 511; // a: -255..255
constexpr int d_span = 256; // d: 0..255
constexpr unsigned char dark = 0;
unsigned char *hue_cells; // [a_span * d_span]

// The near-white box: its least R, G and B.
constexpr struct {
    int R, G, B;
} white_box = {151, 151, 101};
static_assert(near_white_box(white_box.R, white_box.G, white_box.B) &&
              !near_white_box(white_box.R - 1, 255, 255) &&
              !near_white_box(255, white_box.G - 1, 255) && !near_white_box(255, 255, white_box.B - 1));

// Small tables, filled when the tables are first used (build_tables):
// - the dark ramp by brightest channel (5..94 for 1..255; 0 never reaches it);
// - the near-white rule by (R, G): the blues that make the colour near-white.
//   For a given R, the B whose ratio to R is within the limit form one run
//   (as B grows, R / B only falls and B / R only rises), so two bounds hold
//   them.  Zero bounds, as the table starts, hold none: where R and G fail.
struct blue_run {
    unsigned char below, last; // the blues B with below < B <= last
};
unsigned char *dark_levels;        // [256]
blue_run (*white_blues)[256];      // [256][256]

// The dark ramp once more, in single precision: the root of m times
// 94² / 255 (rounded to a float), cut to an integer.  Eight lanes of it cost
// the AVX2 path less than eight look-ups of dark_levels; build_tables checks
// that it gives the very same levels (it does for every m), and the path
// looks them up where it would not.
const float dark_factor = static_cast<float>(dark_scale * dark_scale / 255.0);
bool dark_by_root = false;

unsigned char root_dark_level(int m)
{
    return static_cast<unsigned char>(static_cast<int>(std::sqrt(static_cast<float>(m) * dark_factor)));
}

// The memo (pixels.h), hashed by multiplication.  It starts filled with
// black and its level, 255.
//
// It starts small (16 KiB, quick to set up for a small map).  Some of a few
// hundred colours share a slot there and keep pushing each other out; once
// the misses outnumber the slots, it grows to 128 KiB, where such clashes
// are rare.
constexpr std::uint32_t memo_hash = 0x9E3779B1u; // 2^32 / golden ratio: spreads near colours
constexpr std::uint64_t warm_memo = 1 << gray_memo::small_bits; // misses before it grows, as many again before it is judged

// Empties the first 2^bits entries of the memo and puts them to use.
void reset_memo(gray_memo &m, int bits)
{
    m.bits = bits;
    std::fill(m.slots, m.slots + (1 << bits), 0xFF000000); // black, level 255
}

#ifdef GRAY_AVX2
bool has_avx2 = false;
#endif

// The memory of the tables: working memory, in one large page with the
// ring where the system gives it, else the program's own.
struct table_memory {
    unsigned char hue_cells[a_span * d_span];
    blue_run white_blues[256][256];
    unsigned char dark_levels[256];
};
table_memory own_tables;

// Runs `work` once, however many threads ask at once; they wait until it
// is done.  (std::call_once would bring in the C++ runtime library, which
// the program otherwise does without: a megabyte more and a slower start.)
enum { to_do, doing, done };

void once(std::atomic<int> &state, void (*work)())
{
    if (state.load(std::memory_order_acquire) == done)
        return;
    int expected = to_do;
    if (state.compare_exchange_strong(expected, doing, std::memory_order_acquire)) {
        work();
        state.store(done, std::memory_order_release);
        return;
    }
    while (state.load(std::memory_order_acquire) != done)
        std::this_thread::yield();
}

// Done once, by the first caller: memory for the tables, and a look at
// what the processor can do.
std::atomic<int> prepared{0};

void prepare()
{
    auto *tables = static_cast<table_memory *>(sys::working_memory(sizeof(table_memory)));
    if (tables == nullptr)
        tables = &own_tables;
    hue_cells = tables->hue_cells;
    white_blues = tables->white_blues;
    dark_levels = tables->dark_levels;
#ifdef GRAY_AVX2
    has_avx2 = __builtin_cpu_supports("avx2");
#endif
}

// The tables, built when a map turns out to hold many colours (about
// 130,000 arc tangents, 16,000 divisions and 255 square roots: 1 to 2 ms).
// An element map never needs them: its few hundred colours are worked out
// once each and remembered.
//
// Once built, nothing writes to them any more, and other threads may read
// them once they have seen `tables_built`.  Threads that need them at once
// wait for the one that builds them.
std::atomic<bool> tables_built{false};
std::atomic<int> tables_building{0};

unsigned char &hue_cell(int a, int d)
{
    return hue_cells[(a + 255) * d_span + d];
}

void build_tables()
{
    for (int a = -255; a <= 255; ++a)
        for (int d = 0; d <= 255; ++d) {
            const double h = folded_hue(a + d * hue_x_weight, d * hue_y_weight);
            hue_cell(a, d) = h < ramp_limit ? hue_ramp(h) : dark;
        }
    for (int m = 1; m < 256; ++m)
        dark_levels[m] = dark_ramp(static_cast<unsigned char>(m));
    for (int R = white_box.R; R < 256; ++R) {
        blue_run blues = {0, 0};
        for (int B = white_box.B; B < 256; ++B)
            if (close_ratio(R, B)) {
                if (blues.last == 0)
                    blues.below = static_cast<unsigned char>(B - 1);
                blues.last = static_cast<unsigned char>(B);
            }
        for (int G = white_box.G; G < 256; ++G)
            if (close_ratio(R, G))
                white_blues[R][G] = blues;
    }
    dark_by_root = true;
    for (int m = 0; m < 256; ++m)
        dark_by_root = dark_by_root && root_dark_level(m) == dark_levels[m];
    tables_built.store(true, std::memory_order_release);
}

// gray_level's result from the tables, without a branch the colours decide.
inline unsigned char table_level(unsigned char R, unsigned char G, unsigned char B)
{
    const unsigned char cell = G < B ? dark : hue_cell(R - G, G - B);
    const unsigned char dark_level = dark_levels[larger_byte(larger_byte(R, G), B)];
    const blue_run white = white_blues[R][G];
    const unsigned char level = cell != dark ? cell : dark_level;
    return ((white.below < B) & (B <= white.last)) ? 255 : level;
}

// A level for the memo's misses, out of line so that its hit path stays
// small: from the tables once they are in use, else from the tone function
// itself, which touches no table (no page of them to map for a small map).
[[gnu::noinline]] unsigned char miss_level(unsigned char R, unsigned char G, unsigned char B)
{
    return tables_built.load(std::memory_order_acquire) ? table_level(R, G, B) : gray_level(R, G, B);
}

std::uint32_t &memo_entry(gray_memo &m, std::uint32_t colour)
{
    return m.slots[(colour * memo_hash) >> (32 - m.bits)];
}

constexpr std::size_t memo_worth = 32; // the memo pays while under 1 pixel in this many misses

// The level of the pixel at `px`, whose colour is 0xRRGGBB.
[[gnu::always_inline]] inline std::uint32_t memo_level(gray_memo &m, const unsigned char *px, std::uint32_t colour)
{
    std::uint32_t &slot = memo_entry(m, colour);
    std::uint32_t entry = slot;
    if ((entry & 0xFFFFFF) != colour) {
        entry = colour | std::uint32_t{miss_level(px[2], px[1], px[0])} << 24;
        slot = entry;
        ++m.misses;
    }
    return entry >> 24;
}

// Levels of the `n` pixels at `p`, through the memo `m` or directly.
template <bool through_memo>
void convert(gray_memo *m, unsigned char *p, std::size_t n)
{
    auto level = [m](const unsigned char *px, std::uint32_t colour) -> std::uint32_t {
        return through_memo ? memo_level(*m, px, colour) : table_level(px[2], px[1], px[0]);
    };
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four pixels are twelve bytes: read as an 8- and a 4-byte word and
    // written back the same way, a third of the memory operations of bytes.
    for (; n >= 4; n -= 4, p += 12) {
        std::uint64_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + 8, 4);
        const std::uint64_t l0 = level(p, lo & 0xFFFFFF);
        const std::uint64_t l1 = level(p + 3, lo >> 24 & 0xFFFFFF);
        const std::uint64_t l2 = level(p + 6, static_cast<std::uint32_t>(lo >> 48) | (hi & 0xFF) << 16);
        const std::uint32_t l3 = level(p + 9, hi >> 8);
        lo = l0 * 0x010101u | l1 * 0x010101000000u | l2 * 0x0101000000000000u;
        hi = static_cast<std::uint32_t>(l2) | l3 * 0x01010100u;
        std::memcpy(p, &lo, 8);
        std::memcpy(p + 8, &hi, 4);
    }
#endif
    for (; n > 0; --n, p += 3)
        p[0] = p[1] = p[2] = static_cast<unsigned char>(level(p, p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16));
}

#ifdef GRAY_AVX2
// --- Eight pixels at a time with AVX2, where the processor has it.

// The eight pixels at `p` as 0x00RRGGBB, one to a 32-bit lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_colours(const unsigned char *p)
{
    // Per 128-bit half: the pixels at bytes 0..11 (low half) and at bytes
    // 4..15 (high half, loaded from p + 8).
    const __m256i widen = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                           4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i bytes = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)));
    return _mm256_shuffle_epi8(bytes, widen);
}

// Writes eight grey pixels at `p`: their levels are byte `k` of each lane.
template <char k>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_levels(unsigned char *p, __m256i levels)
{
    // Each level three times, 12 bytes per 128-bit half, then the halves joined.
    constexpr char a = k, b = k + 4, c = k + 8, d = k + 12;
    const __m256i spread = _mm256_setr_epi8(a, a, a, b, b, b, c, c, c, d, d, d, -1, -1, -1, -1,
                                            a, a, a, b, b, b, c, c, c, d, d, d, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(levels, spread), join);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16), _mm256_extracti128_si256(out, 1));
}

// The entries of `size` bytes (1, 2 or 4, little-endian) of `table` at the
// four indices of `index`, packed from the low end.  Each is fetched by a
// plain load, which costs less than a gather instruction on many processors;
// the indices come out as two 64-bit words, cheaper than one extraction each.
template <int size>
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i fetch4(const unsigned char *table,
                                                                   __m128i index)
{
    const auto q0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(index));
    const auto q1 = static_cast<std::uint64_t>(_mm_extract_epi64(index, 1));
    const std::uint64_t at[4] = {q0 & 0xFFFFFFFF, q0 >> 32, q1 & 0xFFFFFFFF, q1 >> 32};
    auto entry = [table](std::uint64_t i) {
        std::uint32_t value = 0;
        std::memcpy(&value, table + size * i, size);
        return value;
    };
    if constexpr (size == 4) {
        __m128i e = _mm_cvtsi32_si128(static_cast<int>(entry(at[0])));
        e = _mm_insert_epi32(e, static_cast<int>(entry(at[1])), 1);
        e = _mm_insert_epi32(e, static_cast<int>(entry(at[2])), 2);
        return _mm_insert_epi32(e, static_cast<int>(entry(at[3])), 3);
    } else {
        std::uint64_t packed = 0;
        for (int k = 0; k < 4; ++k)
            packed |= std::uint64_t{entry(at[k])} << (8 * size * k);
        return _mm_cvtsi64_si128(static_cast<long long>(packed));
    }
}

// The entries of `size` bytes of `table` at the eight indices of `index`,
// one to a 32-bit lane.
template <int size>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i fetch(const void *table, __m256i index)
{
    const auto *base = static_cast<const unsigned char *>(table);
    const __m128i lo = fetch4<size>(base, _mm256_castsi256_si128(index));
    const __m128i hi = fetch4<size>(base, _mm256_extracti128_si256(index, 1));
    if constexpr (size == 4)
        return _mm256_setr_m128i(lo, hi);
    else if constexpr (size == 2)
        return _mm256_cvtepu16_epi32(_mm_unpacklo_epi64(lo, hi));
    else
        return _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(lo, hi));
}

// The pixels of a group of eight at `p` whose colours the memo did not hold
// (bit k of `missing` for pixel k, colours in `colours`): their levels are
// looked up, remembered and written over the group's first guess.
[[gnu::noinline]] void mend_misses(gray_memo &m, unsigned char *p, const std::uint32_t *colours, unsigned missing)
{
    for (; missing != 0; missing &= missing - 1) {
        const int k = __builtin_ctz(missing);
        const std::uint32_t colour = colours[k];
        const auto channel = [colour](int shift) { return static_cast<unsigned char>(colour >> shift); };
        const unsigned char level = miss_level(channel(16), channel(8), channel(0));
        memo_entry(m, colour) = colour | std::uint32_t{level} << 24;
        ++m.misses;
        p[3 * k] = p[3 * k + 1] = p[3 * k + 2] = level;
    }
}

// Eight pixels at a time through the memo: the eight colours are hashed
// together and their levels go back in two stores; the few pixels whose
// colours were not found are mended after.  Returns the number of pixels
// done, a multiple of 8.
[[gnu::target("avx2")]] std::size_t convert_avx2(gray_memo &m, unsigned char *p, std::size_t n)
{
    const __m256i colour_bits = _mm256_set1_epi32(0xFFFFFF);
    const __m256i hash = _mm256_set1_epi32(static_cast<int>(memo_hash));
    const __m128i drop = _mm_cvtsi32_si128(32 - m.bits); // the hash bits beyond the slot
    std::size_t done = 0;
    for (; n - done >= 8; done += 8, p += 24) {
        const __m256i colour = load_colours(p);
        const __m256i slot = _mm256_srl_epi32(_mm256_mullo_epi32(colour, hash), drop);
        const __m256i entry = fetch<4>(m.slots, slot);
        const __m256i found = _mm256_cmpeq_epi32(_mm256_and_si256(entry, colour_bits), colour);
        const unsigned missing =
            ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(found))) & 0xFF;
        store_levels<3>(p, entry);
        if (missing != 0) {
            alignas(32) std::uint32_t colours[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(colours), colour);
            mend_misses(m, p, colours, missing);
        }
    }
    return done;
}

// Eight pixels at a time straight from the tables, as table_level does: for
// colours that hardly repeat.  Returns the number of pixels done, a
// multiple of 8.
[[gnu::target("avx2")]] std::size_t convert_direct_avx2(unsigned char *p, std::size_t n)
{
    static_assert(sizeof(blue_run) == 2, "white_blues: two bytes an entry, below then last");
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a_zero = _mm256_set1_epi32(255 * d_span); // the cells of a = 0
    const __m256i white = _mm256_set1_epi32(255);
    const __m256 factor = _mm256_set1_ps(dark_factor);
    // Outside the near-white box the blue runs are empty.
    const __m256i box_r = _mm256_set1_epi32(white_box.R - 1);
    const __m256i box_g = _mm256_set1_epi32(white_box.G - 1);
    const __m256i box_b = _mm256_set1_epi32(white_box.B - 1);
    const bool by_root = dark_by_root;
    std::size_t done = 0;
    for (; n - done >= 8; done += 8, p += 24) {
        const __m256i colour = load_colours(p);
        const __m256i rg = _mm256_srli_epi32(colour, 8); // R * 256 + G
        const __m256i R = _mm256_srli_epi32(colour, 16);
        const __m256i G = _mm256_and_si256(rg, byte);
        const __m256i B = _mm256_and_si256(colour, byte);
        const __m256i a = _mm256_sub_epi32(R, G), d = _mm256_sub_epi32(G, B);
        // Cells of d < 0 are not kept: dark.  Their lanes read cell 0.
        const __m256i below = _mm256_cmpgt_epi32(zero, d);
        const __m256i index =
            _mm256_andnot_si256(below, _mm256_add_epi32(_mm256_slli_epi32(a, 8), _mm256_add_epi32(d, a_zero)));
        const __m256i cell = _mm256_andnot_si256(below, fetch<1>(hue_cells, index));
        const __m256i m = _mm256_max_epu32(_mm256_max_epu32(R, G), B);
        const __m256i dark_level =
            by_root ? _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(m), factor)))
                    : fetch<1>(dark_levels, m);
        __m256i level = _mm256_blendv_epi8(cell, dark_level, _mm256_cmpeq_epi32(cell, zero));
        // Only groups with a pixel in the near-white box read its table.
        const __m256i in_box = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(R, box_r), _mm256_cmpgt_epi32(G, box_g)),
            _mm256_cmpgt_epi32(B, box_b));
        if (!_mm256_testz_si256(in_box, in_box)) {
            const __m256i blues = fetch<2>(white_blues, rg);
            const __m256i below_run = _mm256_and_si256(blues, byte), last = _mm256_srli_epi32(blues, 8);
            const __m256i is_white =
                _mm256_andnot_si256(_mm256_cmpgt_epi32(B, last), _mm256_cmpgt_epi32(B, below_run));
            level = _mm256_blendv_epi8(level, white, is_white);
        }
        store_levels<0>(p, level);
    }
    return done;
}
#endif

// Levels of the `n` pixels at `p`, through the memo `m` or directly: eight
// at a time with AVX2 where the processor has it, the rest one by one.
template <bool through_memo>
void convert_all(gray_memo *m, unsigned char *p, std::size_t n)
{
    std::size_t done = 0;
#ifdef GRAY_AVX2
    if (has_avx2)
        done = through_memo ? convert_avx2(*m, p, n) : convert_direct_avx2(p, n);
#endif
    convert<through_memo>(m, p + 3 * done, n - done);
}

// The program's own memo, set aside with the tables.
gray_memo *own_memo;
gray_memo own_memo_memory;

} // namespace

bool tables_complete()
{
    return tables_built.load(std::memory_order_acquire);
}

void gray_pixels_from_tables(unsigned char *bgr, std::size_t n)
{
    convert_all<false>(nullptr, bgr, n);
}

void gray_pixels(gray_memo &m, unsigned char *bgr, std::size_t n)
{
    once(prepared, prepare);
    if (m.bits == 0)
        reset_memo(m, gray_memo::small_bits);
    // A miss costs some ten times a hit, and the tables cost two or three
    // hits: once more than 1 pixel in 32 misses, the memo only costs.  Then
    // look levels up directly, and try the memo again every so often.
    if (m.skip > 0) {
        --m.skip;
        convert_all<false>(&m, bgr, n);
        return;
    }
    m.misses = 0;
    convert_all<true>(&m, bgr, n);
    m.misses_so_far += m.misses;
    // The memo is judged by calls of at least 64 pixels (not a row cut by
    // the buffer's end), and only once it is large and warm: at first every
    // colour is new, and in the small memo some of an element map's few
    // hundred colours keep pushing each other out.  As many misses again in
    // the large memo mean many colours: the tables are built then, for the
    // memo's misses and for the direct path.
    if (m.bits == gray_memo::small_bits) {
        if (m.misses_so_far > warm_memo)
            reset_memo(m, gray_memo::large_bits);
    } else if (m.misses_so_far > 2 * warm_memo) {
        once(tables_building, build_tables);
        if (n >= 64 && m.misses > n / memo_worth)
            m.skip = 64;
    }
}

void forget_unfinished_work()
{
    for (std::atomic<int> *state : {&prepared, &tables_building})
        if (state->load() != done)
            state->store(to_do);
}

void gray_pixels(unsigned char *bgr, std::size_t n)
{
    if (own_memo == nullptr) {
        void *memory = sys::working_memory(sizeof(gray_memo));
        own_memo = new (memory != nullptr ? memory : &own_memo_memory) gray_memo;
    }
    gray_pixels(*own_memo, bgr, n);
}
