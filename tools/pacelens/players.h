// The per-transport players behind NewPlayer (private to tools/pacelens).
#pragma once

#include <memory>

#include "tools/pacelens/player.h"

namespace pacelens {

std::unique_ptr<Player> NewRtmpPlayer(const PlayTarget& target, const PlayOptions& options,
                                      PlayObserver* observer);
// HTTP(S)-FLV or WebSocket-FLV, as the target's transport carries it.
std::unique_ptr<Player> NewFlvPlayer(const PlayTarget& target, const PlayOptions& options,
                                     PlayObserver* observer);
std::unique_ptr<Player> NewKmpPlayer(const PlayTarget& target, const PlayOptions& options,
                                     PlayObserver* observer);

}  // namespace pacelens
