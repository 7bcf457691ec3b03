// Windows: no word of listeners that end; the scans alone follow the services.

#include "server/listener_events.h"

namespace tarvex {

std::unique_ptr<ListenerEvents> system_listener_events() {
    return nullptr;
}

}  // namespace tarvex
