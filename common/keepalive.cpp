// The keepalive figures of relayed connections, alone in this file so that a test-only
// build of the programs can link its own copy compiled with TARVEX_SHORT_KEEPALIVE:
// figures of seconds, through the same code. The manual pages state the real ones.

#include "common/os/net.h"

namespace tarvex::net {

#ifdef TARVEX_SHORT_KEEPALIVE
const KeepaliveFigures relay_keepalive{1, 1, 2};
#else
// Two minutes of silence, then four probes 15 seconds apart: a pair whose peer has
// vanished ends within three minutes.
const KeepaliveFigures relay_keepalive{120, 15, 4};
#endif

}  // namespace tarvex::net
