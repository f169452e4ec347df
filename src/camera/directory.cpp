#include "camera/directory.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fdbudget/fdbudget.h"
#include "fileio/fileio.h"

namespace {

const char *const LOCK_NAME = ".lock";
// Written by the instance of a camera's own shard while another holds the
// lock: it wants the camera back.
const char *const CLAIM_NAME = ".claim";

// Whether name (in dirfd, not followed) is the very file fd has open.
bool same_file(int fd, int dirfd, const char *name) {
  struct stat held {};
  struct stat now {};
  return fd >= 0 && fstat(fd, &held) == 0 && fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Whether path is a link to be followed to a directory; its lstat in link.
bool followed_link(const std::string &path, struct stat *link) {
  return lstat(path.c_str(), link) == 0 && S_ISLNK(link->st_mode) &&
         link_refusal_at(AT_FDCWD, path, *link).empty();
}

// Whether path names the very directory fd has open: not through a link,
// but for a link that is followed.
bool names_directory(int fd, const std::string &path) {
  if (same_file(fd, AT_FDCWD, path.c_str()))
    return true;
  struct stat link {};
  struct stat held {};
  struct stat now {};
  return fd >= 0 && followed_link(path, &link) && fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Opens the camera's directory at path, never through a link but one that
// is followed (operators spread cameras over disks with links in basedir:
// see link_refusal_at); when it is refused, errno is ELOOP and why in
// *refusal.
int open_camera_directory(const std::string &path, std::string *refusal = nullptr) {
  return open_directory_or_link_at(AT_FDCWD, path, refusal);
}

// What makes the camera's path unusable, for a failure err of opening it as
// a directory (refusal: why a link is not followed).
std::string directory_problem(const std::string &dir, int err, const std::string &refusal) {
  if (err == ELOOP)
    return dir + " is a symbolic link, which is not followed" + (refusal.empty() ? "" : ": " + refusal) +
           "; trying again every 5 s";
  return "cannot write into " + dir + ": " + g_strerror(err);
}

// Reports a problem of the directory once per change.
void say_fault(camera_dir_t *dir, const std::string &text) {
  if (dir_fault(dir, text))
    g_message("camera %s: %s", dir->name.c_str(), text.c_str());
}

// Whether the lock file in the directory is held by someone: a lock taken
// for the look only, never kept. The file is opened for writing, as an
// exclusive lock on a network file system needs; never created here, nor
// followed through a link.
dir_status_t peek_lock(int dir_fd) {
  int fd = openat(dir_fd, LOCK_NAME, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? dir_status_t::unlocked : dir_status_t::failed;
  dir_status_t status = dir_status_t::failed;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    status = dir_status_t::unlocked;
  else if (errno == EWOULDBLOCK)
    status = dir_status_t::held;
  // Closing the file lets go of a lock just taken.
  close(fd);
  return status;
}

bool held_by_another(int dir_fd) {
  return dir_fd >= 0 && peek_lock(dir_fd) == dir_status_t::held;
}

} // namespace

bool dir_holds(const camera_dir_t *dir, const std::string &path) {
  return dir->dir_fd >= 0 && path == dir->path && names_directory(dir->dir_fd, path) &&
         same_file(dir->lock_fd, dir->dir_fd, LOCK_NAME);
}

bool dir_still_linked(const camera_dir_t *dir) {
  struct stat st {};
  return dir->dir_fd >= 0 && fstat(dir->dir_fd, &st) == 0 && st.st_nlink > 0;
}

dir_status_t dir_peek(const std::string &path) {
  if (!fd_budget_take(FDS_PER_DIRECTORY))
    return dir_status_t::failed;
  dir_status_t status = dir_status_t::failed;
  int dir_fd = open_camera_directory(path);
  if (dir_fd < 0) {
    if (errno == ENOENT)
      status = dir_status_t::unlocked;
  } else {
    status = peek_lock(dir_fd);
    close(dir_fd);
  }
  fd_budget_give(FDS_PER_DIRECTORY);
  return status;
}

std::string dir_read_claim(const camera_dir_t *dir, const std::string &path) {
  std::string text;
  if (path.empty()) {
    if (dir->dir_fd < 0 || !read_file_at(dir->dir_fd, CLAIM_NAME, &text))
      text.clear();
    return text;
  }
  int dir_fd = open_camera_directory(path);
  if (dir_fd < 0)
    return text;
  if (!read_file_at(dir_fd, CLAIM_NAME, &text))
    text.clear();
  close(dir_fd);
  return text;
}

bool dir_write_claim(const std::string &path, const std::string &text, std::string *why) {
  int dir_fd = open_camera_directory(path);
  if (dir_fd < 0) {
    *why = "cannot open " + path + ": " + g_strerror(errno);
    return false;
  }
  std::string reason;
  bool written = write_file_at(dir_fd, CLAIM_NAME, text, &reason);
  close(dir_fd);
  if (!written)
    *why = "cannot write " + path + "/" + CLAIM_NAME + ": " + reason;
  return written;
}

void dir_drop_claim(const camera_dir_t *dir) {
  if (dir->dir_fd >= 0)
    unlinkat(dir->dir_fd, CLAIM_NAME, 0);
}

void dir_close(camera_dir_t *dir) {
  if (dir->dir_fd < 0)
    return;
  if (dir->lock_fd >= 0)
    close(dir->lock_fd);
  close(dir->dir_fd);
  dir->lock_fd = -1;
  dir->dir_fd = -1;
  dir->store.dirfd = -1;
  fd_budget_give(FDS_PER_DIRECTORY);
}

dir_status_t dir_take(camera_dir_t *dir, const std::string &path) {
  if (dir_holds(dir, path))
    return dir_status_t::ready;
  dir_close(dir);
  dir->path = path;
  std::string lock_path = path + "/" + LOCK_NAME;
  if (g_mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    say_fault(dir, "cannot create " + path + ": " + g_strerror(errno));
    return dir_status_t::failed;
  }
  // The directory's descriptor and the lock file.
  if (!fd_budget_take(FDS_PER_DIRECTORY)) {
    say_fault(dir, "no file descriptor to spare for " + lock_path);
    return dir_status_t::failed;
  }
  std::string refusal;
  int dir_fd = open_camera_directory(path, &refusal);
  if (dir_fd < 0) {
    int err = errno;
    fd_budget_give(FDS_PER_DIRECTORY);
    say_fault(dir, directory_problem(path, err, refusal));
    return dir_status_t::failed;
  }
  auto refuse = [&](const std::string &text) {
    close(dir_fd);
    fd_budget_give(FDS_PER_DIRECTORY);
    say_fault(dir, text);
    return dir_status_t::failed;
  };
  // The lock file is written (the process id) but never created through a
  // link, nor opened when it is anything but a file of its own.
  int fd = openat(dir_fd, LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (fstatat(dir_fd, LOCK_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return refuse("cannot write into " + path + ": " + g_strerror(err));
    if (S_ISLNK(st.st_mode))
      return refuse("cannot open " + lock_path +
                    ": it is a symbolic link, which is never followed; trying again every 5 s");
    return refuse("cannot open " + lock_path + ": " + g_strerror(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return refuse("cannot open " + lock_path + ": not a file of its own (" +
                  (S_ISREG(st.st_mode) ? "it has other hard links" : "not a regular file") +
                  "); trying again every 5 s");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder(32, '\0');
    ssize_t n = pread(fd, holder.data(), holder.size(), 0);
    holder.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && g_ascii_isspace(holder.back()))
      holder.pop_back();
    close(fd);
    if (err == EWOULDBLOCK) {
      refuse(path + " is in use by process " + (holder.empty() ? "?" : holder) +
             " (another vidstow); trying again every 5 s");
      return dir_status_t::held;
    }
    return refuse("cannot lock " + lock_path + ": " + g_strerror(err));
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    g_debug("camera %s: cannot write the process id into %s", dir->name.c_str(), lock_path.c_str());
  dir->dir_fd = dir_fd;
  dir->lock_fd = fd;
  dir_usable(dir);
  return dir_status_t::ready;
}

bool dir_in_place(camera_dir_t *dir) {
  if (dir->dir_fd < 0)
    return true;
  struct stat st {};
  std::string text;
  const std::string &path = dir->path;
  if (names_directory(dir->dir_fd, path)) {
    if (same_file(dir->lock_fd, dir->dir_fd, LOCK_NAME))
      return true;
    // Without its lock file the directory is free for another vidstow.
    text = path + "/" + LOCK_NAME + " was removed or replaced; the camera starts again, taking its lock anew";
  } else if (lstat(path.c_str(), &st) != 0)
    text = path + " has disappeared; trying again every 5 s";
  else if (S_ISLNK(st.st_mode) && !link_refusal_at(AT_FDCWD, path, st).empty())
    text = directory_problem(path, ELOOP, link_refusal_at(AT_FDCWD, path, st));
  else if (S_ISLNK(st.st_mode))
    text = path + " now links to another directory; the camera starts again in it";
  else if (!S_ISDIR(st.st_mode))
    text = directory_problem(path, ENOTDIR, "");
  else
    text = path + " was replaced by another directory; the camera starts again in it";
  say_fault(dir, text);
  return false;
}

bool dir_fault(camera_dir_t *dir, const std::string &text) {
  bool changed = dir->fault != text;
  dir->fault = text;
  return changed;
}

void dir_usable(camera_dir_t *dir) {
  if (!dir->fault.empty())
    g_message("camera %s: %s is usable again", dir->name.c_str(), dir->path.c_str());
  dir->fault.clear();
}

void dir_write_state(camera_dir_t *dir, const std::string &fallback, const char *word) {
  // The directory held; without one (it could not be taken), the camera's
  // path, opened for this write only and never through a link.
  std::string where = dir->path.empty() ? fallback : dir->path;
  std::string path = where + "/state";
  int dir_fd = dir->dir_fd;
  int opened = -1;
  if (dir_fd < 0)
    dir_fd = opened = open_camera_directory(where);
  // A directory whose lock file is another than the one held may be another
  // vidstow's by now: its state file is that one's to write. So is that of
  // a directory this one could not take while another process holds it.
  struct stat lock {};
  bool own = dir->lock_fd < 0
                 ? !held_by_another(dir_fd)
                 : same_file(dir->lock_fd, dir_fd, LOCK_NAME) ||
                       (fstatat(dir_fd, LOCK_NAME, &lock, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
  bool written = !own || (dir_fd >= 0 && write_file_at(dir_fd, "state", std::string(word) + "\n", nullptr));
  if (opened >= 0)
    close(opened);
  if (written) {
    dir->state_fault.clear();
  } else if (dir->state_fault != path) {
    // Said once, until a write succeeds again.
    fprintf(stderr, "camera %s: %s: cannot open %s\n", dir->name.c_str(), "camera_set_state", path.c_str());
    dir->state_fault = path;
  }
}

// Whether the playlist in the directory has gone on past the store's: the
// directory was let go of, and another instance has written it since (a
// camera taken over, given back, and taken over again).
bool written_since(const camera_dir_t *dir) {
  std::string text;
  playlist_t found;
  std::string why;
  return read_file_at(dir->dir_fd, "playlist.m3u8", &text) && playlist_parse(text, &found, &why) &&
         found.next_sequence > dir->store.playlist.next_sequence;
}

void dir_open_store(camera_dir_t *dir, int target_duration, int window) {
  gint64 now = g_get_real_time();
  if (dir->store.dir != dir->path || written_since(dir)) {
    for (const auto &note :
         store_open(&dir->store, dir->dir_fd, dir->path, target_duration, window, now, true))
      g_message("camera %s: %s", dir->name.c_str(), note.c_str());
  } else {
    // The same path, not written by another since: the playlist goes on,
    // in the directory now held (it may have been made again).
    dir->store.dirfd = dir->dir_fd;
    store_configure(&dir->store, target_duration, window);
  }
  if (dir->store.dirty) {
    std::string why;
    if (!store_write(&dir->store, &why, g_get_real_time()))
      g_message("camera %s: cannot write %s/playlist.m3u8: %s", dir->name.c_str(), dir->path.c_str(),
                why.c_str());
  }
}
