#include "fileio/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string temporary_path(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return "." + path + ".tmp";
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

} // namespace

bool write_file_atomically(const std::string &path, const std::string &text, std::string *why) {
  std::string tmp = temporary_path(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (why != nullptr)
      *why = strerror(errno);
    return false;
  }
  int err = 0;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
    err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    if (why != nullptr)
      *why = strerror(err);
    return false;
  }
  return true;
}
