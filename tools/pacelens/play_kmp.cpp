#include "tools/pacelens/play.h"

namespace pacelens {

// Not wired in yet: the program ends silently after the banner.
void playKmp(const std::string&) {}

}  // namespace pacelens
