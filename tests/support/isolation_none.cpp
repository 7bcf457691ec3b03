// Systems without network namespaces: the tests run on the host's loopback addresses
// and skip what needs a private network.

#include "tests/support/isolation.h"

namespace tarvex::test {

std::string enter_private_network(const IsolationOptions&) {
    return "no private network namespaces on this system";
}

std::string add_loopback_address(const std::string&) {
    return "no private network namespaces on this system";
}

}  // namespace tarvex::test
