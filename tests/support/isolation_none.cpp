// Systems without network namespaces: the tests run on the host's loopback addresses
// and skip what needs a private network, unless their runner started them in one.

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/isolation.h"

namespace tarvex::test {

std::string enter_private_network(const IsolationOptions&) {
    return "no private network namespaces on this system";
}

std::string add_loopback_address(const std::string&) {
    return "no private network namespaces on this system";
}

std::string private_network_with_addresses(const std::vector<std::string>& ipv6_addresses) {
    const char* announced = std::getenv("TARVEX_TEST_PRIVATE_NETWORK");
    std::vector<std::string> carried;
    std::istringstream words(announced ? announced : "");
    for (std::string word; words >> word;) carried.push_back(word);
    for (const std::string& address : ipv6_addresses) {
        if (std::find(carried.begin(), carried.end(), address) == carried.end()) {
            return "not started in a private network carrying " + address + " (TARVEX_TEST_PRIVATE_NETWORK)";
        }
    }
    return {};
}

}  // namespace tarvex::test
