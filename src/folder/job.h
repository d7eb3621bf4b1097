// The folder job: every map in a folder and below converted into a grey
// tree of the same shape, `monovert MAPS GREY`.  The program prints its
// lines (run_folder); the Python module yields each map's result as it
// ends; both drive the same job.
//
// - The walk: every map (folder/names.h says which files are) in MAPS and
//   its subfolders, links to files read as the files they name, links to
//   folders never followed, hidden files and folders left out, and the grey
//   maps of an earlier run beside their maps too.  A named pipe or device
//   with a map's name is skipped, never opened.  Where GREY lies inside
//   MAPS, it is not walked; where it is MAPS itself, the grey maps go beside
//   their maps and no name of the tree is given to one.
// - Each map is converted by the program itself in a process of its own
//   (platform/folders.h), into a hidden temporary file beside its grey map's
//   name, which takes that name only when the conversion ended with 0; a
//   failed conversion's file is removed, and an older grey map stays.  A
//   grey map's name that is one of the maps (by whatever path or mount)
//   is never written.
// - At most `workers` conversions run at once: one per processor, no more
//   than one per 512 MiB of the machine's memory (a conversion holds at
//   most codecs::max_held bytes of an image, plus a few rows), and at least
//   one.
#pragma once

#include "console.h"
#include "folder/names.h"
#include "platform/folders.h"
#include "status.h"

#include <cstdint>
#include <set>
#include <vector>

namespace folder {

struct map_result {
    enum kind { converted, failed, skipped };
    kind outcome = failed;
    sys::path_string map;  // the map's path, under MAPS as it was given
    sys::path_string grey; // the grey map's path, under GREY; empty where none was named
    std::string relative;  // the map's path below MAPS, in UTF-8 with '/'
    std::string grey_relative; // the grey map's below GREY; empty where none
    int status = 0;        // the conversion's exit status; 0 where none ran
    text_id reason = TEXT_COUNT; // why it failed or was skipped
    unsigned long signal = 0;    // the signal that ended a conversion that crashed
    std::uint64_t bytes = 0;     // the map's size
};

class job {
public:
    job() = default;
    job(const job &) = delete;
    job &operator=(const job &) = delete;
    ~job() { stop(); }

    // Walks `maps`, makes `grey` and names every grey map.  0, or the
    // run's failure: 1 with `failure` its text (MAPS_UNREADABLE,
    // GREY_NOT_MADE).
    int start(const sys::path_string &maps, const sys::path_string &grey, grey_format format, text_id &failure);

    // Converts only the files `names` of `folder` (maps dropped one by one)
    // beside them, each into the grey map that the walk of `folder` names
    // (its other maps are named too, not converted); a file named here is a
    // map even where its name is an earlier grey map's.  A file is known by
    // its identity, however its name is spelled; a name that is no map's
    // (names.h) is left out, and so are the subfolders.  0, or 1 with
    // `failure` MAPS_UNREADABLE.
    int start(const sys::path_string &folder, const std::vector<sys::path_string> &names, grey_format format,
              text_id &failure);

    // Before start: these files (by whatever path) are maps whatever their
    // names look like, and no grey map takes their names (files dropped
    // with their folder onto the drop target).
    void take_as_maps(const std::vector<sys::path_string> &paths);

    // Before start: `asked(data)` is asked during the walk, and true stops
    // it as an interrupt does (the Python module's check for signals).
    void stop_when(bool (*asked)(void *), void *data)
    {
        stop_asked = asked;
        stop_data = data;
    }

    std::size_t map_count() const { return results_total; }
    std::uint64_t total_bytes() const { return bytes_total; }

    // Converts on until the next map ends, up to `timeout_ms` (negative:
    // without end).  `done` once every map has ended.
    enum class step { result, done, interrupted, timeout };
    step next(map_result &r, int timeout_ms = -1);

    // Ends every running conversion at once and removes its temporary file.
    void stop();

private:
    struct task {
        map_result r;
        sys::path_string temporary;
        bool left_out = false; // named only: a map not chosen (start for chosen files)
    };
    bool walk(const sys::path_string &dir, const std::string &relative, int depth);
    bool launch(task &t);
    void finish(task &t, const sys::worker_end &end);
    bool is_a_map(const sys::path_string &path) const;
    bool is_chosen(const std::string &name, const sys::entry &e) const;
    void remove_empty_folders();
    static bool alike_order(const sys::identity &a, const sys::identity &b)
    {
        return a.id != b.id ? a.id < b.id : a.size != b.size ? a.size < b.size : a.modified < b.modified;
    }

    sys::path_string maps_root, grey_root;
    bool beside = false;
    sys::identity grey_id;
    bool grey_known = false;
    std::vector<task> todo;              // in the order they are started
    std::vector<map_result> told_now;    // results known without a conversion
    std::vector<sys::identity> map_ids;  // every map's, sorted
    std::vector<sys::identity> alike_ids; // the same, by number, size and time
    std::vector<sys::path_string> made_folders; // by this run, in the order made
    std::set<std::string> ready_folders;        // below GREY, there or made: relative, UTF-8
    std::vector<std::string> taken;      // names no grey map may have (beside)
    bool only_chosen = false;            // only the files named to start()
    std::vector<sys::identity> forced_ids; // take_as_maps's, sorted
    bool (*stop_asked)(void *) = nullptr;
    void *stop_data = nullptr;
    bool stopped() const { return sys::interrupt_seen() || (stop_asked != nullptr && stop_asked(stop_data)); }
    std::vector<sys::identity> chosen_ids; // theirs, sorted
    std::vector<std::string> chosen_names; // in UTF-8, sorted: where no identity is told
    std::vector<sys::worker> running;
    std::vector<std::size_t> running_task;
    std::size_t next_task = 0, next_told = 0, results_total = 0;
    bool walk_stopped = false;
    std::uint64_t bytes_total = 0;
    unsigned workers = 1;
};

// The program's folder job: prints both arguments, a line for each map as
// it ends, a progress line on a terminal, then the summary and the closing
// line; returns the exit status.
int run_folder(const path_char *maps, const path_char *grey, grey_format format);

} // namespace folder
