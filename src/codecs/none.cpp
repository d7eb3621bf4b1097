// A build without libpng and libtiff (their development files missing at
// configure, or -DMONOVERT_CODECS=OFF).  PNG and TIFF maps are still known,
// by their signatures and by the output's name (convert_map.cpp), so that
// a run that meets one ends as a run of any other build ends where the
// library cannot be loaded: status 25 and the library named, with the BMP
// reader's own checks first where the input is a BMP.  A BMP into a BMP is
// the bitmap stream's, as everywhere.
#include "map.h"

namespace codecs {

namespace {

class missing_reader final : public map_reader {
public:
    explicit missing_reader(text_id t) : text(t) {}
    outcome start(map_info &) override { return {exit_kind_not_read, text}; }

private:
    text_id text;
};

class missing_writer final : public map_writer {
public:
    explicit missing_writer(text_id t) : text(t) {}
    outcome ready() override { return {exit_kind_not_read, text}; }

private:
    text_id text;
};

} // namespace

map_reader &png_reader(sys::file)
{
    return made_once<missing_reader>(PNG_UNAVAILABLE);
}

map_reader &tiff_reader(sys::file)
{
    return made_once<missing_reader>(TIFF_UNAVAILABLE);
}

map_writer &png_writer(sys::file)
{
    return made_once<missing_writer>(PNG_UNAVAILABLE);
}

map_writer &tiff_writer(sys::file)
{
    return made_once<missing_writer>(TIFF_UNAVAILABLE);
}

} // namespace codecs
