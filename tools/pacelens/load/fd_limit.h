// File descriptors for a load: each player holds a connection (and briefly a second one
// while it dials or looks up a name), so a thousand players need more than the usual
// soft limit of 1024.
#pragma once

#include <cstdint>

#include "utils/error.h"

namespace pacelens::load {

// What n players need: two a player and a margin for the loops, the log and --metrics.
uint64_t DescriptorsFor(int64_t players);

// The soft limit to set for need under the limits (soft, hard), or 0 when the hard limit
// is too low. A soft limit that is already enough stays.
uint64_t SoftLimitFor(uint64_t need, uint64_t soft, uint64_t hard);

// Raises the process's soft RLIMIT_NOFILE to need, or fails with an error that names the
// limit and what it would take.
Error RaiseDescriptorLimit(uint64_t need);

}  // namespace pacelens::load
