#include "playlist/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "fileio/fileio.h"

namespace {

const char *const PLAYLIST_NAME = "playlist.m3u8";

std::string path_in(const playlist_store_t *store, const std::string &name) {
  return store->dir + "/" + name;
}

// Removes a file of the directory (a link is removed, not followed); true
// when it is gone.
bool remove_file(const playlist_store_t *store, const std::string &name) {
  return unlinkat(store->dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Whether the directory holds name (a link counts, and is not followed).
bool holds(const playlist_store_t *store, const std::string &name) {
  struct stat st {};
  return fstatat(store->dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Seconds of media the window lists.
double window_seconds(const playlist_t &playlist) {
  double total = 0;
  for (const auto &entry : playlist.entries)
    total += entry.duration;
  return total;
}

// A segment leaving the window stays on disk for its own duration plus the
// duration of the playlist that listed it last, counted from the moment a
// playlist without it replaces that one: a player that loaded the last
// playlist listing it has fetched it by then. Until that write its time is
// not set (see store_write). A segment that no playlist file has listed
// (they could not be written meanwhile) was never offered to a player: it
// goes at once, so that a playlist that cannot be replaced does not keep
// every segment written until it can. With keep_files the grace is only
// kept track of (see store_in_use): the recording deletes the files.
void retire(playlist_store_t *store, const std::vector<playlist_entry_t> &gone) {
  for (const auto &entry : gone)
    store->retired.push_back({entry.uri, entry.sequence < store->listed_until ? -1 : 0, entry.duration});
}

} // namespace

std::vector<std::string> store_open(playlist_store_t *store, int dirfd, const std::string &dir,
                                    int target_duration, int max_files, gint64 now, bool keep_files) {
  std::vector<std::string> notes;
  *store = playlist_store_t{};
  store->keep_files = keep_files;
  store->dir = dir;
  store->dirfd = dirfd;

  playlist_t found;
  std::string why;
  std::string text;
  if (!read_file_at(dirfd, PLAYLIST_NAME, &text))
    text.clear();
  bool continued = false;
  if (!text.empty()) {
    if (playlist_parse(text, &found, &why)) {
      continued = true;
    } else {
      notes.push_back("ignoring " + path_in(store, PLAYLIST_NAME) + ": " + why +
                      "; numbering continues after the segment files present");
    }
  }

  // Every segment file present, listed or not.
  std::set<uint64_t> present;
  std::vector<std::string> names;
  // A listing of its own: the directory's descriptor keeps its offset.
  int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR *d = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const struct dirent *entry = readdir(d)) {
      const char *name = entry->d_name;
      uint64_t number = 0;
      if (parse_segment_name(name, &number)) {
        present.insert(number);
        names.emplace_back(name);
      } else if (is_temporary_name(name)) {
        // Left by a write that was cut short (or planted: a link is
        // removed, never followed).
        unlinkat(dirfd, name, 0);
      }
    }
    closedir(d);
  } else if (listing >= 0) {
    close(listing);
  }

  std::set<std::string> listed;
  // The file numbers of the first and last segments listed.
  uint64_t first_listed = UINT64_MAX;
  uint64_t last_listed = 0;
  if (continued) {
    store->playlist.entries = found.entries;
    store->playlist.next_sequence = found.next_sequence;
    store->playlist.discontinuity_sequence = found.discontinuity_sequence;
    for (const auto &entry : found.entries)
      listed.insert(entry.uri);
    if (!found.entries.empty()) {
      parse_segment_name(found.entries.front().uri, &first_listed);
      parse_segment_name(found.entries.back().uri, &last_listed);
    }
  }
  uint64_t next_file = present.empty() ? 0 : *present.rbegin() + 1;
  for (const auto &uri : listed) {
    uint64_t number = 0;
    if (parse_segment_name(uri, &number))
      next_file = std::max(next_file, number + 1);
  }
  store->next_file = next_file;
  store->written_seconds = window_seconds(store->playlist);
  // The media sequence never goes back, even after a damaged playlist: each
  // segment file took one number at most.
  store->playlist.next_sequence = std::max(store->playlist.next_sequence, continued ? 0 : next_file);
  if (continued && store->playlist.entries.empty())
    store->playlist.next_sequence = std::max(store->playlist.next_sequence, next_file);
  // A segment file numbered after the last one listed was being written when
  // the service stopped short (a crash, a kill): the low-latency playlist may
  // have shown its parts under the next media sequence number. Each such file
  // number keeps the sequence number it may have had (see store_add).
  if (continued && !store->playlist.entries.empty() && next_file > last_listed + 1)
    store->lost = next_file - last_listed - 1;

  // The target duration never goes down within a playlist's life: the one on
  // disk stays (raised, below, to the setting), even when the segments that
  // raised it have left the window.
  store->playlist.target_duration = continued ? found.target_duration : 1;
  int target = std::max(store->playlist.target_duration, target_duration);

  if (continued && !found.entries.empty()) {
    // A file numbered after the last one listed was being written when the
    // service stopped short (a crash): it goes once a playlist has been
    // written past its sequence number. Until then it tells the next start
    // (after another crash) that the number was taken.
    for (const auto &name : names) {
      uint64_t number = 0;
      if (parse_segment_name(name, &number) && number > last_listed && (keep_files || max_files > 0))
        store->cut_short.push_back(name);
    }
  }
  if (keep_files && continued && !found.entries.empty()) {
    // The files that had left the window shortly before (no more than it
    // lists, and one) keep the grace they would have had.
    auto grace = static_cast<gint64>((window_seconds(found) + target) * G_USEC_PER_SEC);
    auto below = present.lower_bound(first_listed);
    for (size_t n = 0; n <= found.entries.size() && below != present.begin(); n++) {
      --below;
      if (listed.count(segment_name(*below)) == 0)
        store->retired.push_back({segment_name(*below), now + grace, 0});
    }
  }
  if (max_files > 0 && !keep_files) {
    // Files older than the playlist's first segment had left it shortly
    // before, and a player may still fetch them: they go after the grace
    // they would have had. Anything else (a segment cut short by a crash,
    // files of another run) goes now.
    auto grace = static_cast<gint64>((window_seconds(found) + target) * G_USEC_PER_SEC);
    for (const auto &name : names) {
      if (listed.count(name) != 0 ||
          std::find(store->cut_short.begin(), store->cut_short.end(), name) != store->cut_short.end())
        continue;
      uint64_t number = 0;
      if (continued && parse_segment_name(name, &number) && number < first_listed) {
        store->retired.push_back({name, now + grace, 0});
        continue;
      }
      if (!remove_file(store, name))
        notes.push_back("cannot remove " + path_in(store, name) + ": " + g_strerror(errno));
    }
  }
  // What the playlist found lists has been offered to players.
  store->listed_until = store->playlist.next_sequence;
  store_configure(store, target_duration, max_files);
  // A new playlist waits for its first segment.
  if (store->playlist.entries.empty())
    store->dirty = false;
  return notes;
}

void store_configure(playlist_store_t *store, int target_duration, int max_files) {
  playlist_t &playlist = store->playlist;
  playlist.max_entries = max_files;
  if (target_duration > playlist.target_duration) {
    playlist.target_duration = target_duration;
    store->dirty = true;
  }
  std::vector<playlist_entry_t> gone = playlist_trim(&playlist);
  if (!gone.empty()) {
    retire(store, gone);
    store->dirty = true;
  }
}

void store_add(playlist_store_t *store, uint64_t number, double duration, gint64 program_date,
               bool discontinuity) {
  if (store->lost > 0) {
    // The numbers that segments cut short may have been shown with are
    // skipped, each counted as a discontinuity, so that none is given to
    // other media; a playlist cannot skip a number between two of its
    // segments, so those listed leave it (keeping their grace).
    std::vector<playlist_entry_t> gone;
    while (!store->playlist.entries.empty())
      gone.push_back(playlist_drop_front(&store->playlist));
    if (store->keep_files || store->playlist.max_entries > 0)
      retire(store, gone);
    store->playlist.next_sequence += store->lost;
    store->playlist.discontinuity_sequence += store->lost;
    store->lost = 0;
  }
  std::vector<playlist_entry_t> gone =
      playlist_add(&store->playlist, segment_name(number), duration, program_date, discontinuity);
  retire(store, gone);
  store->dirty = true;
}

std::vector<std::string> store_collect(playlist_store_t *store, gint64 now) {
  std::vector<std::string> failures;
  auto due =
      std::stable_partition(store->retired.begin(), store->retired.end(), [now](const retired_segment_t &r) {
        return r.remove_after < 0 || r.remove_after > now;
      });
  for (auto it = due; it != store->retired.end() && !store->keep_files; ++it) {
    if (!remove_file(store, it->uri))
      failures.push_back("cannot remove " + path_in(store, it->uri) + ": " + g_strerror(errno));
  }
  store->retired.erase(due, store->retired.end());
  return failures;
}

bool store_write(playlist_store_t *store, std::string *why, gint64 now) {
  playlist_t &playlist = store->playlist;
  // A segment removed from outside (a cleanup job, an operator) is no longer
  // listed. Only the front can go: every other entry keeps its number.
  while (!playlist.entries.empty() && !holds(store, playlist.entries.front().uri)) {
    playlist_drop_front(&playlist);
    store->dirty = true;
  }
  if (!store->dirty)
    return true;
  std::string reason;
  if (!write_file_at(store->dirfd, PLAYLIST_NAME, playlist_render(playlist), &reason)) {
    store->write_error = reason;
    if (why != nullptr)
      *why = reason;
    return false;
  }
  store->dirty = false;
  store->write_error.clear();
  store->listed_until = playlist.next_sequence;
  if (store->lost == 0) {
    // The playlist on disk is past their numbers.
    for (const std::string &name : store->cut_short)
      remove_file(store, name);
    store->cut_short.clear();
  }
  // The playlist just replaced was the last to list the segments retired
  // since: their grace starts now.
  for (retired_segment_t &r : store->retired) {
    if (r.remove_after < 0)
      r.remove_after = now + static_cast<gint64>((r.seconds + store->written_seconds) * G_USEC_PER_SEC);
  }
  store->written_seconds = window_seconds(playlist);
  return true;
}

std::vector<in_use_t> store_in_use(const playlist_store_t *store) {
  std::vector<in_use_t> in_use;
  uint64_t number = 0;
  if (!store->playlist.entries.empty() && parse_segment_name(store->playlist.entries.front().uri, &number))
    in_use.push_back({number, -1});
  for (const retired_segment_t &r : store->retired) {
    if (parse_segment_name(r.uri, &number))
      in_use.push_back({number, r.remove_after});
  }
  return in_use;
}
