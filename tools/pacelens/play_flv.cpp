#include "tools/pacelens/play.h"

namespace pacelens {

// Not wired in yet: the program ends silently after the banner.
void playFlv(const std::string&, const std::string&, const std::string&) {}

}  // namespace pacelens
