// The folder job (job.h): the walk, the grey maps' names and the
// conversions in processes of their own (the program's lines are
// program.cpp's).
#include "folder/job.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace folder {

namespace {

// A walk deeper than this is a loop the system let through (a bind mount
// of a folder inside itself): it is told as a folder that cannot be read.
constexpr int max_depth = 256;

sys::path_string joined(const sys::path_string &folder, const sys::path_string &name)
{
    if (folder.empty())
        return name;
    if (folder.back() == sys::separator || folder.back() == '/')
        return folder + name;
    return folder + sys::separator + name;
}

// A relative path in UTF-8 with '/' as the system writes it, below `root`.
sys::path_string below(const sys::path_string &root, const std::string &relative)
{
    sys::path_string path = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        path = joined(path, sys::from_utf8(relative.substr(start, slash == std::string::npos ? slash : slash - start)));
        if (slash == std::string::npos)
            return path;
        start = slash + 1;
    }
}

} // namespace

int job::start(const sys::path_string &maps, const sys::path_string &grey, grey_format format, text_id &failure)
{
    maps_root = maps;
    grey_root = grey;
    sys::identity maps_id;
    if (!sys::is_folder(maps, &maps_id)) {
        failure = MAPS_UNREADABLE;
        return 1;
    }
    // GREY as it is now: where it is MAPS, the grey maps go beside their
    // maps; where it lies inside, it is not walked.
    grey_known = sys::is_folder(grey, &grey_id);
    beside = grey_known && grey_id == maps_id;
    if (!walk(maps, std::string(), 0)) {
        failure = MAPS_UNREADABLE;
        return 1;
    }

    // Every map named at once: the names do not depend on the order in
    // which the conversions end.
    std::vector<std::string> relatives;
    for (const task &t : todo)
        relatives.push_back(t.r.relative);
    const std::vector<std::string> greys = grey_paths(relatives, format, taken);
    for (std::size_t i = 0; i < todo.size(); ++i) {
        todo[i].r.grey_relative = greys[i];
        todo[i].r.grey = below(grey_root, greys[i]);
        bytes_total += todo[i].r.bytes;
    }
    if (only_chosen) {
        std::vector<task> chosen;
        for (task &t : todo)
            if (t.left_out)
                bytes_total -= t.r.bytes;
            else
                chosen.push_back(std::move(t));
        todo.swap(chosen);
    }
    std::sort(map_ids.begin(), map_ids.end());
    alike_ids = map_ids;
    std::sort(alike_ids.begin(), alike_ids.end(), alike_order);
    // GREY and the folders above it that are absent, made in turn, once
    // there is a map to write there: a run that finds none (or that Ctrl-C
    // stopped during the walk, even in its last folder) makes nothing.
    walk_stopped = walk_stopped || stopped();
    if (!todo.empty() && !walk_stopped) {
        std::vector<sys::path_string> absent;
        sys::path_string at = grey;
        while (!at.empty() && !sys::exists(at)) {
            absent.push_back(at);
            const std::size_t cut = at.find_last_of(sys::path_string(1, sys::separator) + sys::path_string(1, '/'));
            if (cut == sys::path_string::npos || cut == 0)
                break;
            at.resize(cut);
        }
        for (auto a = absent.rbegin(); a != absent.rend(); ++a)
            sys::make_folder(*a);
        if (!sys::is_folder(grey)) {
            failure = GREY_NOT_MADE;
            return 1;
        }
    }
    results_total = todo.size() + told_now.size();

    const unsigned processors = sys::processor_count();
    const std::uint64_t memory = sys::memory_size();
    const std::uint64_t per_worker = 512ull << 20;
    std::uint64_t limit = memory == 0 ? processors : memory / per_worker;
    limit = std::min<std::uint64_t>(limit, 64);
    workers = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(processors, limit)));
    return 0;
}

int job::start(const sys::path_string &folder, const std::vector<sys::path_string> &names, grey_format format,
               text_id &failure)
{
    only_chosen = true;
    for (const sys::path_string &name : names) {
        sys::identity who;
        if (sys::file_identity(joined(folder, name), who))
            chosen_ids.push_back(who);
        chosen_names.push_back(sys::to_utf8(name));
    }
    std::sort(chosen_ids.begin(), chosen_ids.end());
    std::sort(chosen_names.begin(), chosen_names.end());
    return start(folder, folder, format, failure);
}

void job::take_as_maps(const std::vector<sys::path_string> &paths)
{
    for (const sys::path_string &p : paths) {
        sys::identity who;
        if (sys::file_identity(p, who))
            forced_ids.push_back(who);
    }
    std::sort(forced_ids.begin(), forced_ids.end());
}

bool job::is_chosen(const std::string &name, const sys::entry &e) const
{
    return (!(e.who == sys::identity{}) && std::binary_search(chosen_ids.begin(), chosen_ids.end(), e.who)) ||
           std::binary_search(chosen_names.begin(), chosen_names.end(), name);
}

bool job::walk(const sys::path_string &dir, const std::string &relative, int depth)
{
    // Ctrl-C during a long walk stops it at once (next() then tells it).
    if (stopped()) {
        walk_stopped = true;
        return true;
    }
    std::vector<sys::entry> entries;
    const bool whole = depth <= max_depth && sys::list_folder(dir, entries);
    if (!whole && depth == 0)
        return false;
    if (!whole) {
        map_result r;
        r.outcome = map_result::failed;
        r.map = dir;
        r.relative = relative;
        r.reason = WHY_FOLDER_UNREADABLE;
        told_now.push_back(r);
        if (depth > max_depth)
            return false;
    }
    // In the byte order of the names: the maps' lines and numbers come
    // in one order on every system.
    std::map<std::string, const sys::entry *> by_name;
    for (const sys::entry &e : entries)
        by_name.emplace(sys::to_utf8(e.name), &e);
    // (A folder is never a grey map, whatever its name: "" stands for it.)
    std::vector<std::string> names;
    for (const auto &n : by_name) {
        const bool folder = n.second->kind == sys::entry_kind::folder || n.second->kind == sys::entry_kind::linked_folder;
        names.push_back(folder ? std::string() : n.first);
    }
    const std::vector<bool> earlier = earlier_grey_maps(names);
    std::vector<std::pair<std::string, const sys::entry *>> folders;
    std::size_t i = 0;
    for (const auto &n : by_name) {
        const std::string &name = n.first;
        const sys::entry &e = *n.second;
        // A file named to start() or take_as_maps() is a map, whatever its
        // name looks like.
        const bool forced = !forced_ids.empty() && !(e.who == sys::identity{}) &&
                            std::binary_search(forced_ids.begin(), forced_ids.end(), e.who);
        const bool chosen = (only_chosen && is_chosen(name, e)) || forced;
        const bool grey_map = earlier[i++] && !chosen;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (beside && !grey_map)
            taken.push_back(rel);
        if (name.empty() || name[0] == '.' || e.hidden)
            continue; // hidden, and the temporary files of a run
        if (e.kind == sys::entry_kind::folder) {
            // GREY itself, inside MAPS, holds no maps.
            if (!only_chosen && !(grey_known && !beside && e.who == grey_id)) {
                folders.emplace_back(rel, &e);
                // The grey tree has a folder of this name too: no grey
                // map takes it (x-grey.bmp/ beside x.bmp).
                if (!beside)
                    taken.push_back(rel);
            }
            continue;
        }
        if (!is_map_name(name) || grey_map || e.kind == sys::entry_kind::linked_folder)
            continue;
        const bool left_out = only_chosen && !(only_chosen && is_chosen(name, e));
        map_result r;
        r.map = joined(dir, e.name);
        r.relative = rel;
        r.bytes = e.size;
        if (e.kind == sys::entry_kind::special || e.kind == sys::entry_kind::gone) {
            // Never opened: a pipe or a device; and a name that cannot be
            // looked at (a link to nothing, a folder that may be listed but
            // not searched), told as a map that could not be opened.
            r.outcome = e.kind == sys::entry_kind::special ? map_result::skipped : map_result::failed;
            r.reason = e.kind == sys::entry_kind::special ? WHY_SPECIAL : WHY_OPEN;
            if (!left_out)
                told_now.push_back(r);
            continue;
        }
        map_ids.push_back(e.who);
        todo.push_back({r, {}, left_out});
    }
    for (const auto &f : folders)
        walk(joined(dir, f.second->name), f.first, depth + 1);
    return whole;
}

bool job::is_a_map(const sys::path_string &path) const
{
    sys::identity who;
    if (!sys::file_identity(path, who))
        return false;
    // The very file, or one that looks alike through a second mount.
    return std::binary_search(map_ids.begin(), map_ids.end(), who) ||
           std::binary_search(alike_ids.begin(), alike_ids.end(), who, alike_order);
}

bool job::launch(task &t)
{
    // The grey map's folder, made where absent (each folder looked at once
    // a run: most maps share theirs with the map before).
    const std::size_t slash = t.r.grey_relative.rfind('/');
    if (slash != std::string::npos && ready_folders.count(t.r.grey_relative.substr(0, slash)) == 0) {
        sys::path_string at = grey_root;
        std::size_t start = 0;
        const std::string folders = t.r.grey_relative.substr(0, slash);
        for (;;) {
            const std::size_t next = folders.find('/', start);
            at = joined(at, sys::from_utf8(folders.substr(start, next == std::string::npos ? next : next - start)));
            const std::string so_far = folders.substr(0, next);
            if (ready_folders.count(so_far) == 0) {
                if (!sys::exists(at))
                    made_folders.push_back(at);
                if (!sys::make_folder(at)) {
                    t.r.reason = WHY_GREY_FOLDER;
                    return false;
                }
                ready_folders.insert(so_far);
            }
            if (next == std::string::npos)
                break;
            start = next + 1;
        }
    }
    // A hidden name of the run's own beside the grey map, ending as the
    // grey map does: the program writes the format of its output's name.
    const std::string ext = t.r.grey_relative.substr(t.r.grey_relative.rfind('.'));
    const sys::path_string folder_of_grey = t.r.grey.substr(0, t.r.grey.size() - sys::from_utf8(t.r.grey_relative.substr(slash == std::string::npos ? 0 : slash + 1)).size());
    // Numbered for the process, not the job: two jobs of one process (the
    // Python module's) may write into one folder.
    // (The process's number asked each time: a child forked from this
    // process is another.)
    static std::atomic<unsigned long long> temporaries{0};
    const std::string process = std::to_string(sys::process_number());
    do
        t.temporary = folder_of_grey + sys::from_utf8(".monovert-" + process + "-" + std::to_string(++temporaries) +
                                                      ".tmp" + ext);
    while (sys::exists(t.temporary));
    sys::worker w;
    if (!sys::start_worker(t.r.map, t.temporary, w)) {
        t.r.reason = WHY_NOT_STARTED;
        return false;
    }
    running.push_back(w);
    return true;
}

void job::finish(task &t, const sys::worker_end &end)
{
    map_result &r = t.r;
    if (end.lost) {
        r.reason = WHY_OTHER;
    } else if (end.crashed) {
        r.reason = end.interrupted ? WHY_INTERRUPTED : WHY_CRASHED;
        r.signal = end.signal;
    } else if (end.status != 0) {
        r.status = end.status;
        r.reason = status_reason(end.status);
        // Status 1 is also the output that could not be made (a folder
        // that cannot be written to): the map reads, and no temporary
        // file was made.
        if (end.status == exit_open && !sys::exists(t.temporary) && sys::readable(r.map))
            r.reason = WHY_OUT_OPEN;
    } else if (is_a_map(r.grey)) {
        // Never over a map, by whatever path or mount the grey map's name
        // reaches it.
        r.outcome = map_result::skipped;
        r.reason = WHY_WOULD_OVERWRITE;
    } else if (!sys::replace_file(t.temporary, r.grey)) {
        r.reason = WHY_NOT_REPLACED;
    } else {
        r.outcome = map_result::converted;
        r.reason = TEXT_COUNT;
        t.temporary.clear();
        return;
    }
    if (r.outcome != map_result::skipped)
        r.outcome = map_result::failed;
    sys::remove_file(t.temporary);
    t.temporary.clear();
}

job::step job::next(map_result &r, int timeout_ms)
{
    if (sys::interrupt_seen() || walk_stopped)
        return step::interrupted;
    if (next_told < told_now.size()) {
        r = told_now[next_told++];
        return step::result;
    }
    // As many running as there may be.
    while (running.size() < workers && next_task < todo.size()) {
        task &t = todo[next_task];
        if (launch(t)) {
            running_task.push_back(next_task++);
            continue;
        }
        // Not started: told at once.
        t.r.outcome = map_result::failed;
        r = t.r;
        ++next_task;
        return step::result;
    }
    if (running.empty()) {
        remove_empty_folders();
        return step::done;
    }
    std::size_t which = 0;
    sys::worker_end end;
    switch (sys::wait_worker(running, timeout_ms, which, end)) {
    case sys::waited::interrupted: return step::interrupted;
    case sys::waited::timeout: return step::timeout;
    case sys::waited::ended: break;
    }
    task &t = todo[running_task[which]];
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(which));
    running_task.erase(running_task.begin() + static_cast<std::ptrdiff_t>(which));
    finish(t, end);
    r = t.r;
    return step::result;
}

void job::stop()
{
    for (std::size_t i = 0; i < running.size(); ++i) {
        sys::stop_worker(running[i]);
        task &t = todo[running_task[i]];
        sys::remove_file(t.temporary);
        t.temporary.clear();
    }
    running.clear();
    running_task.clear();
    next_task = todo.size();
    next_told = told_now.size();
    remove_empty_folders();
}

void job::remove_empty_folders()
{
    // The folders this run made for grey maps that all failed: the deepest
    // first, each only where it is empty.
    for (auto f = made_folders.rbegin(); f != made_folders.rend(); ++f)
        sys::remove_empty_folder(*f);
    made_folders.clear();
}

} // namespace folder
