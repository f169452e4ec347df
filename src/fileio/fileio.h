// Small file-system helpers shared by the writers of the service's files.
// Files are reached relative to a directory descriptor and never through a
// symbolic link: the directories the service writes into may be writable by
// others (a basedir under /tmp), who must not make it write elsewhere.
#pragma once

#include <sys/stat.h>

#include <string>

// Replaces name, a file of the directory dirfd, with text: the text goes to
// a temporary file beside it (".{name}.XXXXXX.tmp", a random name created
// exclusively and never through a link: a name that is taken, by a link or
// anything else, is passed over), which is then renamed over name, so a
// reader sees the old file or the new one, never a part of either. A link
// at name itself is replaced, not followed. The file gets mode 0666 less
// the process's umask. On failure (a full disk, a directory that cannot be
// written) the old file stays as it was, the temporary file is removed, and
// false is returned with the reason in *why when why is not null (and in
// errno).
bool write_file_at(int dirfd, const std::string &name, const std::string &text, std::string *why);

// write_file_at for a path: its directory is opened as named (the operator
// chose it; it may be reached through links), its last component is
// written as above.
bool write_file_atomically(const std::string &path, const std::string &text, std::string *why);

// A fresh random temporary name for name (".{name}.XXXXXX.tmp"), drawn from
// GLib's global random generator.
std::string temporary_name_for(const std::string &name);

// Whether entry is a temporary file left by an interrupted write: the form
// above, or the fixed ".{name}.tmp" older versions used.
bool is_temporary_name(const std::string &entry);

// Reads name of the directory dirfd whole; false when it cannot be read or
// is a link (never followed).
bool read_file_at(int dirfd, const std::string &name, std::string *text);

// Opens the directory name of dirfd (AT_FDCWD: name is a path) for use as a
// directory descriptor, refusing a link at its last component. Returns the
// descriptor (close on exec), or -1 with errno set (ELOOP for a link,
// ENOTDIR for anything else that is not a directory).
int open_directory_at(int dirfd, const std::string &name);

// Why the symbolic link name of dirfd (link: its lstat) is not followed to
// a directory, empty when it is: it is followed when it is the operator's
// (owned by root or by this process's user) in a directory no other user
// may write, who could otherwise put a link of their own in its place.
// name may be a path (from AT_FDCWD); its directory is then the parent.
std::string link_refusal_at(int dirfd, const std::string &name, const struct stat &link);

// open_directory_at, but a link at the last component of name is followed
// when link_refusal_at allows it. A refused link fails with ELOOP (why in
// *refusal when refusal is not null); a link changed while it was opened
// fails with EAGAIN.
int open_directory_or_link_at(int dirfd, const std::string &name, std::string *refusal);
