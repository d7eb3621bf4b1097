// A build without PNG and TIFF maps (no libpng or libtiff, or the web page
// for now): every input is taken for a BMP and every output is one, so the
// bitmap stream does every run, as it did before the codecs.
#include "map.h"

namespace codecs {

format input_format(sys::file, bool &read_failed)
{
    read_failed = false;
    return format::bmp;
}

format output_format(const path_char *)
{
    return format::bmp;
}

conversion_result convert_map(sys::file, format, sys::file, format)
{
    std::abort(); // never called: no map is of another format
}

} // namespace codecs
