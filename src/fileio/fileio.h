// Small file-system helpers shared by the writers of the service's files.
#pragma once

#include <string>

// Replaces path with text: the text goes to a temporary file beside it
// ({dir}/.{name}.tmp), which is then renamed over path, so a reader sees the
// old file or the new one, never a part of either. On failure (a full disk,
// a directory that cannot be written) the old file stays as it was, the
// temporary file is removed, and false is returned with the reason in *why
// when why is not null.
bool write_file_atomically(const std::string &path, const std::string &text, std::string *why);
