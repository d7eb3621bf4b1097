// What the tests of many maps at once share: a folder of their own, files
// and folders made in it, programs run in it (through Wine for the Windows
// programs), and small maps whose grey levels are the documented ones.
#pragma once

#include "../bmp_fixture.h"
#include "../text_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iconv.h>
#include <map>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace batch {

namespace fs = std::filesystem;

constexpr bool windows = MONOVERT_WINDOWS;
constexpr bool codecs = MONOVERT_CODECS; // the program reads and writes PNG and TIFF maps
const std::string runner = MONOVERT_RUNNER;   // runs the Windows programs: Wine
const std::string program = MONOVERT_BINARY;  // monovert, or monovert.exe
const std::string readme_path = MONOVERT_README;

inline std::string read_file(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- Maps ------------------------------------------------------------------

using bmp::le16;
using bmp::le32;

// A colour and its documented grey level.
struct colour {
    int r, g, b, grey;
};

const colour documented[] = {
    {255, 0, 0, 255}, {0, 0, 255, 94},  {255, 255, 0, 147}, {255, 128, 0, 201}, {0, 0, 50, 41},
    {255, 1, 0, 254}, {10, 9, 10, 18}, {10, 10, 9, 147},  {100, 50, 150, 72}, {0, 100, 100, 58},
};
constexpr int documented_count = sizeof documented / sizeof documented[0];

// A map of one row and its grey map: `width` pixels of the documented
// colours from the `first`, the row padded with bytes of value `pad`.  Maps
// of other widths or firsts differ, so that a grey map of the wrong map shows.
struct map_pair {
    std::string map, grey; // as BMP files
    std::string rgb;       // the pixels, three bytes each, red first
    std::string levels;    // their documented grey levels, a byte each
};

inline map_pair one_row_map(int width, int first, char pad)
{
    std::string colours, greys;
    map_pair p;
    for (int i = 0; i < width; ++i) {
        const colour &c = documented[(first + i) % documented_count];
        colours += bmp::px(c.r, c.g, c.b);
        greys += bmp::grey(c.grey);
        p.rgb += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        p.levels += static_cast<char>(c.grey);
    }
    const auto padding = [pad](std::size_t, std::size_t) { return pad; };
    p.map = bmp::file({colours}, false, padding);
    p.grey = bmp::file({greys}, false, padding);
    return p;
}

inline std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 255), static_cast<char>(v >> 8 & 255),
            static_cast<char>(v & 255)};
}

// The map as an 8-bit RGB PNG, its one row in a stored (uncompressed)
// deflate block, built by the PNG and zlib formats' own rules.
inline std::string png_map(const map_pair &p)
{
    const auto crc = [](const std::string &bytes) {
        std::uint32_t c = 0xffffffff;
        for (const char ch : bytes) {
            c ^= static_cast<unsigned char>(ch);
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        return c ^ 0xffffffff;
    };
    const auto chunk = [&crc](const std::string &type, const std::string &data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    const std::string row = std::string(1, '\0') + p.rgb; // filter type 0, then the pixels
    std::uint32_t a = 1, b = 0;                             // Adler-32
    for (const char ch : row) {
        a = (a + static_cast<unsigned char>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<std::uint16_t>(row.size());
    const std::string zlib = std::string("\x78\x01\x01", 3) +
                             std::string{static_cast<char>(n & 255), static_cast<char>(n >> 8),
                                         static_cast<char>(~n & 255), static_cast<char>(~n >> 8 & 255)} +
                             row + be32(b << 16 | a);
    const std::string ihdr = be32(static_cast<std::uint32_t>(p.rgb.size() / 3)) + be32(1) +
                             std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// The map as an uncompressed 8-bit RGB TIFF, little-endian, one strip.
inline std::string tiff_map(const map_pair &p)
{
    const auto width = static_cast<std::uint32_t>(p.rgb.size() / 3);
    const auto entry = [](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        return le16(tag) + le16(type) + le32(count) + le32(value); // a SHORT value in the first two bytes
    };
    constexpr unsigned SHORT = 3, LONG = 4;
    const std::uint32_t bits_at = 8 + 2 + 10 * 12 + 4, pixels_at = bits_at + 6;
    return "II" + le16(42) + le32(8) + le16(10) + entry(256, LONG, 1, width) + entry(257, LONG, 1, 1) +
           entry(258, SHORT, 3, bits_at) + entry(259, SHORT, 1, 1) /* no compression */ +
           entry(262, SHORT, 1, 2) /* RGB */ + entry(273, LONG, 1, pixels_at) + entry(277, SHORT, 1, 3) +
           entry(278, LONG, 1, 1) + entry(279, LONG, 1, width * 3) + entry(284, SHORT, 1, 1) /* chunky */ +
           le32(0) + le16(8) + le16(8) + le16(8) + p.rgb;
}

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The extension of a name, lower case ("" for none).
inline std::string extension_of(const std::string &name)
{
    const std::size_t dot = name.rfind('.'), slash = name.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : lower(name.substr(dot));
}

// The map in the format its name says: PNG for .png, TIFF for .tif and
// .tiff, a BMP for any other name.
inline std::string map_named(const std::string &name, const map_pair &p)
{
    const std::string ext = extension_of(name);
    return ext == ".png" ? png_map(p) : ext == ".tif" || ext == ".tiff" ? tiff_map(p) : p.map;
}

// ---- Runs ------------------------------------------------------------------

struct run_result {
    int status;      // the exit status, as a POSIX shell shows it
    std::string out; // standard output
    std::string err; // standard error
};

// Runs `argv` in the folder `cwd`, standard input from /dev/null, its output
// and errors kept; `env` adds to the environment.
inline run_result run_in(const fs::path &cwd, const std::vector<std::string> &argv,
                         const std::vector<std::string> &env = {})
{
    const fs::path out = cwd / ".stdout", err = cwd / ".stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables(env);
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        const auto same_name = [&v](const std::string &mine) {
            return mine.compare(0, mine.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        };
        if (std::none_of(env.begin(), env.end(), same_name))
            variables.push_back(v);
    }
    std::vector<char *> envp;
    for (std::string &v : variables)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ADD_FAILURE() << args[0] << " did not run to an exit";
        return {-1, "", ""};
    }
    run_result r{WEXITSTATUS(status), read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

// What an independent decoder (Pillow) reads in the image at `path`: its
// format and mode, then its pixels as grey levels ("PNG L\n" and a byte a
// pixel for an 8-bit grey PNG).
inline std::string decoded(const fs::path &path)
{
    std::string d = (fs::temp_directory_path() / "monovert-decoded-XXXXXX").string();
    if (mkdtemp(&d[0]) == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return "";
    }
    const run_result r = run_in(d,
                                {"/usr/bin/python3", "-c",
                                 "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                 "sys.stdout.buffer.write(f'{im.format} {im.mode}\\n'.encode() + "
                                 "im.convert('L').tobytes())",
                                 path.string()});
    fs::remove(d);
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
}

// Whether the file at `path` is the grey map of `p` in the format its name
// says: a BMP byte for byte as monovert writes it from `p.map` (`from_bmp`),
// or with pixels of the documented levels (from a PNG or TIFF: its header
// is monovert's own), a PNG or a TIFF of 8-bit grey pixels of those levels.
inline bool is_grey_map_of(const fs::path &path, const map_pair &p, bool from_bmp = true)
{
    const std::string ext = extension_of(path.filename().u8string());
    if (ext == ".bmp" && !from_bmp)
        return decoded(path) == "BMP RGB\n" + p.levels;
    if (ext == ".png")
        return decoded(path) == "PNG L\n" + p.levels;
    if (ext == ".tif")
        return decoded(path) == "TIFF L\n" + p.levels;
    return read_file(path) == p.grey;
}

// Code page 932 bytes (what the Windows programs print into a file or pipe)
// back in UTF-8, through iconv(3), so that a test shows them as it wrote them.
inline std::string from_cp932(const std::string &bytes)
{
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert from CP932");
    std::string out(bytes.size() * 2 + 8, '\0');
    char *in = const_cast<char *>(bytes.data());
    std::size_t in_left = bytes.size();
    char *dst = &out[0];
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || in_left != 0)
        throw std::runtime_error("bytes that are not CP932: " + bytes);
    out.resize(out.size() - out_left);
    return out;
}

// The Windows programs' CR LF line ends turned into "\n".
inline std::string from_windows_lines(const std::string &text)
{
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

// A path as Windows programs under Wine see it: the Z: drive, backslashes.
inline std::string windows_path(const fs::path &path)
{
    std::string w = "Z:" + path.string();
    std::replace(w.begin(), w.end(), '/', '\\');
    return w;
}

// Every file, link and folder below `root`, as relative paths with "/".
inline std::vector<std::string> tree(const fs::path &root)
{
    std::vector<std::string> entries;
    for (auto i = fs::recursive_directory_iterator(root); i != fs::recursive_directory_iterator(); ++i)
        entries.push_back(i->path().lexically_relative(root).generic_string() + (i->is_directory() && !i->is_symlink() ? "/" : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A folder of the test's own, removed at its end.
class BatchTest : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        std::string d = (fs::temp_directory_path() / "monovert-batch-XXXXXX").string();
        ASSERT_NE(mkdtemp(&d[0]), nullptr);
        dir = d;
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }
};

} // namespace batch
