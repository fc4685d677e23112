// The transport branches of the entry. Each opens its transport as a player, hands
// every message to logPrint and returns when the first read fails, after logging it.
#pragma once

#include <string>

namespace pacelens {

// url is the command-line text, unchanged.
void playRtmp(const std::string& url);
// scheme is the parsed scheme in lower case; host the URL's host without its port.
void playFlv(const std::string& url, const std::string& scheme, const std::string& host);
void playKmp(const std::string& url);

}  // namespace pacelens
