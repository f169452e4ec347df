// The parameters of an SDP fmtp attribute value: "key=value" items
// separated by semicolons, possibly after the payload type ("96 a=1;b=2").
#pragma once

#include <map>
#include <string>

// Keys in lower case, values as written, spaces around both taken off.
// Items without "=" are passed over.
std::map<std::string, std::string> rtp_fmtp_parse(const std::string &fmtp);

// Value of key (lower case), or fallback when absent.
std::string rtp_fmtp_get(const std::map<std::string, std::string> &params, const std::string &key,
                         const std::string &fallback = "");
