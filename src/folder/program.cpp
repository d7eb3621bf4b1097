// The program's folder job (job.h): a line for each map as it ends, a
// progress line on a terminal, the summary and the closing line.
#include "folder/job.h"

#include "run.h"

#include <cstring>

namespace folder {

namespace {

// The progress line, on a terminal only: maps and megabytes done of the
// whole, and the time left at the pace so far.  Drawn over itself.
struct progress {
    bool shown = false;
    double started = 0;
    std::size_t maps_done = 0, maps_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;

    void clear()
    {
        if (shown)
            say_bytes("\r                                                                              \r", 80);
    }
    void draw()
    {
        if (!shown)
            return;
        say_bytes("\r", 1);
        say(PROGRESS_MAPS, maps_done, maps_total);
        say(PROGRESS_MB, bytes_done >> 20, bytes_total >> 20);
        const double spent = sys::seconds_now() - started;
        if (bytes_done > 0 && bytes_done < bytes_total) {
            const double left = spent * static_cast<double>(bytes_total - bytes_done) / static_cast<double>(bytes_done);
            const auto seconds = static_cast<unsigned long long>(left + 0.5);
            say(PROGRESS_LEFT, seconds / 60, seconds % 60);
        }
    }
};

void tell(const map_result &r)
{
    switch (r.outcome) {
    case map_result::converted:
        say(FOLDER_DONE, r.map.c_str(), r.grey.c_str());
        return;
    case map_result::skipped:
        say(FOLDER_SKIPPED, r.map.c_str());
        break;
    case map_result::failed:
        say(FOLDER_FAILED, r.map.c_str());
        break;
    }
    if (r.reason == WHY_CRASHED || r.reason == WHY_INTERRUPTED) {
        say(r.reason, r.signal);
    } else {
        say(r.reason);
        // The reasons of a conversion's status end with the status; the
        // others end their lines themselves, or are ended here.
        const char *said = text_bytes(r.reason, true);
        if (r.status != 0)
            say(STATUS_TAIL, static_cast<unsigned long long>(r.status));
        else if (said[0] == 0 || said[std::strlen(said) - 1] != '\n')
            say_bytes("\n", 1);
    }
}

} // namespace

int run_folder(const path_char *maps, const path_char *grey, grey_format format)
{
    say(ARG_1, maps);
    say(ARG_2, grey);
    sys::watch_interrupts();
    job j;
    text_id failure = TEXT_COUNT;
    if (j.start(maps, grey, format, failure) != 0) {
        say(failure, failure == MAPS_UNREADABLE ? maps : grey);
        print_trailer();
        return 1;
    }
    progress line;
    line.shown = sys::standard_output() != sys::output_kind::stream;
    line.started = sys::seconds_now();
    line.maps_total = j.map_count();
    line.bytes_total = j.total_bytes();
    std::size_t converted = 0, failed = 0, skipped = 0;
    line.draw();
    for (;;) {
        map_result r;
        const job::step s = j.next(r, line.shown ? 1000 : -1);
        if (s == job::step::done)
            break;
        if (s == job::step::timeout) {
            line.draw();
            continue;
        }
        if (s == job::step::interrupted) {
            // Ctrl-C: every conversion ended and its temporary file gone;
            // the grey maps finished so far stay.  Ended as by the signal.
            j.stop();
            line.clear();
            sys::end_interrupted();
        }
        line.clear();
        tell(r);
        ++line.maps_done;
        line.bytes_done += r.bytes;
        (r.outcome == map_result::converted ? converted : r.outcome == map_result::failed ? failed : skipped)++;
        line.draw();
    }
    line.clear();
    if (converted + failed + skipped == 0) {
        say(FOLDER_NO_MAPS, maps);
        print_trailer();
        return exit_no_maps;
    }
    say(FOLDER_SUMMARY_1, converted, failed);
    say(FOLDER_SUMMARY_2, skipped);
    print_trailer();
    return failed + skipped == 0 ? 0 : exit_maps_failed;
}

} // namespace folder
