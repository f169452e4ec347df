/*
 * Cuts an fmtp value into trimmed pairs under lower-case keys and looks them up, so lookups must
 * use lower case.
 */
#include "rtp/fmtp.h"

#include <cctype>

namespace {

std::string trim(const std::string &s) {
  size_t from = 0;
  size_t to = s.size();
  while (from < to && std::isspace(static_cast<unsigned char>(s[from])) != 0)
    from++;
  while (to > from && std::isspace(static_cast<unsigned char>(s[to - 1])) != 0)
    to--;
  return s.substr(from, to - from);
}

} // namespace

std::map<std::string, std::string> rtp_fmtp_parse(const std::string &fmtp) {
  std::map<std::string, std::string> params;
  std::string text = trim(fmtp);
  // A leading payload type.
  size_t digits = 0;
  // Digits count as a payload type only when a space follows: "96 a=1" loses the 96, while "96a=1"
  // keeps it as part of the key.
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0)
    digits++;
  if (digits > 0 && digits < text.size() && std::isspace(static_cast<unsigned char>(text[digits])) != 0)
    text = text.substr(digits);
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(';', from);
    if (end == std::string::npos)
      end = text.size();
    const std::string item = text.substr(from, end - from);
    from = end + 1;
    // Only the first "=" divides, so a value may contain more of them. A repeated key keeps its
    // last value.
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
      continue;
    std::string key = trim(item.substr(0, eq));
    for (char &c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!key.empty())
      params[key] = trim(item.substr(eq + 1));
  }
  return params;
}

std::string rtp_fmtp_get(const std::map<std::string, std::string> &params, const std::string &key,
                         const std::string &fallback) {
  // A key present with an empty value returns the empty string, not the fallback.
  auto it = params.find(key);
  return it == params.end() ? fallback : it->second;
}
