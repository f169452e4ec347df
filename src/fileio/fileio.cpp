/*
 * Writes, reads and opens files and directories relative to a directory descriptor, reporting
 * failures through errno. A write goes to a randomly named temporary file that is renamed over the
 * target once its data is written and its descriptor closed; the path variant opens the parent
 * directory and hands over to the descriptor one. Directory opening comes in two layers: a strict
 * open that refuses links, and a wrapper that, on ELOOP, checks who controls the link before
 * following it.
 */
#include "fileio/fileio.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Tries before giving up on finding a free temporary name: each name is
// random, so only a directory filled on purpose takes more than one.
constexpr int NAME_ATTEMPTS = 100;

const char *const TEMP_SUFFIX = ".tmp";

bool write_all(int fd, const std::string &text, int *err) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A return of 0 sets no errno, so it is reported as EIO rather than looping forever.
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns false in every case, so callers can return its result directly. errno is set last
// because building the message may change it.
bool failed(int err, std::string *why) {
  if (why != nullptr)
    *why = g_strerror(err);
  errno = err; // for a caller that tells failures apart
  return false;
}

} // namespace

std::string temporary_name_for(const std::string &name) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string random(6, 'X');
  // sizeof counts the terminating NUL: 63 - 1 = 62, an exclusive upper bound, so indexes run from
  // 0 to 61.
  for (char &c : random)
    c = alphabet[g_random_int_range(0, sizeof alphabet - 1)];
  return "." + name + "." + random + TEMP_SUFFIX;
}

bool is_temporary_name(const std::string &entry) {
  // The length test keeps out ".tmp" itself, which has both the dot and the suffix; the shortest
  // match is like ".a.tmp", 6 characters.
  return entry.size() > 5 && entry[0] == '.' && g_str_has_suffix(entry.c_str(), TEMP_SUFFIX);
}

bool write_file_at(int dirfd, const std::string &name, const std::string &text, std::string *why) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; attempt++) {
    tmp = temporary_name_for(name);
    // O_EXCL: a name that exists in any form, a link included, is never
    // opened; O_NOFOLLOW says the same once more.
    fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return failed(errno, why);
  }
  if (fd < 0)
    return failed(EEXIST, why);
  int err = 0;
  write_all(fd, text, &err);
  // close can report a write error that came late; an earlier error is kept, and either one
  // prevents the rename.
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    err = errno;
  if (err != 0) {
    unlinkat(dirfd, tmp.c_str(), 0);
    return failed(err, why);
  }
  return true;
}

bool write_file_atomically(const std::string &path, const std::string &text, std::string *why) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  g_autofree gchar *name = g_path_get_basename(path.c_str());
  int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return failed(errno, why);
  bool ok = write_file_at(dirfd, name, text, why);
  close(dirfd);
  return ok;
}

bool read_file_at(int dirfd, const std::string &name, std::string *text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then turns
  // it away.
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  text->clear();
  char block[16384];
  while (ok) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ok = false;
    if (n <= 0)
      break;
    text->append(block, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

int open_directory_at(int dirfd, const std::string &name) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0)
    return fd;
  // Saved because fstatat may overwrite errno.
  int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    // Which of the two it is, whatever the kernel said.
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  errno = err;
  return -1;
}

std::string link_refusal_at(int dirfd, const std::string &name, const struct stat &link) {
  if (link.st_uid != 0 && link.st_uid != geteuid())
    return "owned by user " + std::to_string(link.st_uid) + ", neither root nor vidstow's user";
  size_t slash = name.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/", and a plain "b" gives ".", which is dirfd itself.
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct stat st {};
  if (fstatat(dirfd, parent.c_str(), &st, 0) != 0)
    return "cannot look at " + parent + ": " + g_strerror(errno);
  // The sticky bit makes no exception: a link directly in a mode 1777 directory is refused.
  if ((st.st_mode & S_IWOTH) != 0)
    return parent + " is writable by other users";
  return "";
}

int open_directory_or_link_at(int dirfd, const std::string &name, std::string *refusal) {
  int fd = open_directory_at(dirfd, name);
  if (fd >= 0 || errno != ELOOP)
    return fd;
  struct stat link {};
  if (fstatat(dirfd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  std::string why = link_refusal_at(dirfd, name, link);
  if (!why.empty()) {
    if (refusal != nullptr)
      *refusal = why;
    errno = ELOOP;
    return -1;
  }
  fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  // Still the link looked at.
  struct stat again {};
  // The open above follows whatever is at name by then, so device and inode must match the link
  // that was checked.
  if (fstatat(dirfd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != link.st_dev ||
      again.st_ino != link.st_ino) {
    close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;
}
