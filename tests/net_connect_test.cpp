// Connects of the platform layer, on every target: those that finish in the readiness
// wait (refused ones included, which Winsock's poll does not report by itself), from a
// source address, with keepalive where the peer is another host, and the zone of an
// address.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/connection/relay.h"
#include "common/error.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "tests/support/isolation.h"
#include "tests/support/socket_options.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Interest connect_interest{false, false, false, true};

using test::closed_port;

using test::wait_for;

TEST(Connecting, CompletesInTheWaitAndRelaysOnceConnected) {
    test::Service service(net::Family::ipv4, "127.0.0.1", 0, test::echo());
    net::Connecting connecting =
        net::start_connect(net::numeric_address(net::Family::ipv4, "127.0.0.1", service.port()), "connect service");
    if (!connecting.connected) {
        Poller poller;
        test::Mark connect;
        poller.watch(connecting.socket, connect, connect_interest);
        std::optional<Readiness> ready = wait_for(poller, connect, 5000ms);
        ASSERT_TRUE(ready && ready->writable) << "the connect never completed";
        EXPECT_FALSE(ready->failed);
        net::finish_connect(connecting.socket, ready->failed, "connect");
    }
    // The socket came ready for the relay: non-blocking, so a receive with nothing there
    // reports nothing instead of waiting.
    net::ChunkBuffer chunk;
    EXPECT_EQ(chunk.receive_from(connecting.socket, max_chunk), std::nullopt);
}

TEST(Connecting, RefusedConnectIsReportedAsFailedWithItsError) {
    net::Address target = net::numeric_address(net::Family::ipv4, "127.0.0.1", closed_port());
    std::optional<SystemError> refused;
    try {
        net::Connecting connecting = net::start_connect(target, "connect closed port");
        ASSERT_FALSE(connecting.connected);
        Poller poller;
        test::Mark connect;
        poller.watch(connecting.socket, connect, connect_interest);
        std::optional<Readiness> ready = wait_for(poller, connect, 5000ms);
        ASSERT_TRUE(ready) << "a refused connect was never reported";
        EXPECT_TRUE(ready->failed);
        net::finish_connect(connecting.socket, ready->failed, "connect");
        ADD_FAILURE() << "finish_connect took a refused connect for a connection";
    } catch (const SystemError& failure) {
        refused = failure;
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(net::is_connection_refused(*refused)) << refused->what() << ", error " << refused->system_error();
}

// Keepalive goes where a peer can vanish without a word: on accepted connections and on
// connects to other hosts, not on a connect to this host, whose kernel ends the
// connection itself when its peer goes. Both OSes alike.
void expect_keepalive_of_connect_to(net::Family family, const std::string& host, bool keepalive) {
    SCOPED_TRACE(host);
    net::Socket listener = net::open_relay_listener(family, host, 0);
    net::Connecting connecting =
        net::start_connect(net::numeric_address(family, host, net::local_port(listener)), "connect " + host);
    EXPECT_EQ(test::keepalive_on(connecting.socket), keepalive) << "the connecting side";
    std::optional<net::Accepted> accepted;
    ASSERT_TRUE(test::wait_until([&] { return (accepted = net::accept_waiting(listener)).has_value(); }, 5000ms));
    EXPECT_TRUE(test::keepalive_on(accepted->connection)) << "the accepted side";
}

// An IPv6 literal's zone becomes its scope id through the system's numeric parsing, on
// both OSes (Windows takes the interface's number); nothing else gets one.
TEST(NumericAddress, ZoneBecomesTheScopeId) {
    EXPECT_EQ(net::numeric_address(net::Family::ipv6, "fe80::1%1", 80).text(), "[fe80::1%1]:80");
    EXPECT_EQ(net::numeric_address(net::Family::ipv6, "fe80::1%7", 0).text(), "[fe80::1%7]:0");
    EXPECT_EQ(net::numeric_address(net::Family::ipv6, "2001:db8::1", 443).text(), "[2001:db8::1]:443");
    for (const char* text : {"localhost%1", "fe80::1%1%1", "192.0.2.1%1", "%1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(net::numeric_address(net::Family::ipv6, text, 80), SystemError);
    }
}

TEST(Keepalive, NotOnAConnectToThisHost) {
    expect_keepalive_of_connect_to(net::Family::ipv4, "127.0.0.1", false);
    expect_keepalive_of_connect_to(net::Family::ipv6, "::1", false);
}

TEST(Keepalive, OnAConnectToAnotherHost) {
    // An address of another host is had only inside a private network: one added to its
    // loopback interface is not a loopback address.
    std::string isolation = test::enter_private_network();
    if (isolation.empty()) isolation = test::add_loopback_address("fd00::1");
    if (!isolation.empty()) GTEST_SKIP() << "a connect to another host needs a private network: " << isolation;
    expect_keepalive_of_connect_to(net::Family::ipv6, "fd00::1", true);
}

// A connection from `source` to the listener, both ends.
struct SourcedPair {
    net::Socket client;
    net::Accepted accepted;
};
SourcedPair connect_from(const net::Socket& listener, const net::Address& source) {
    net::Address target = net::numeric_address(net::Family::ipv4, "127.0.0.1", net::local_port(listener));
    net::Connecting connecting = net::start_connect(target, "connect from a source", &source);
    if (!connecting.connected) {
        Poller poller;
        test::Mark connect;
        poller.watch(connecting.socket, connect, connect_interest);
        std::optional<Readiness> ready = wait_for(poller, connect, 5000ms);
        EXPECT_TRUE(ready && ready->writable && !ready->failed) << "the connect never completed";
        poller.forget(connecting.socket);
    }
    return {std::move(connecting.socket), net::accept_connection(listener)};
}

TEST(Connecting, FromASourceAddressTheServiceSeesThatAddressAndAPortOfTheConnects) {
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 8);
    for (const net::Address& source :
         {net::ipv4_address({127, 219, 59, 61}, 0), net::ipv4_address({127, 255, 255, 254}, 0)}) {
        std::string expected = source.text().substr(0, source.text().rfind(':'));
        SourcedPair first = connect_from(listener, source);
        SourcedPair second = connect_from(listener, source);
        EXPECT_EQ(first.accepted.peer.host, expected);
        EXPECT_EQ(second.accepted.peer.host, expected);
        EXPECT_NE(first.accepted.peer.port, 0);
        EXPECT_NE(first.accepted.peer.port, second.accepted.peer.port) << "two live connections share a port";
    }
}

TEST(Connecting, SourceAddressThatCannotBeBoundIsAFailedConnect) {
    // 192.0.2.1 (TEST-NET-1) is no address of this host; nothing is sent to it.
    net::Address source = net::ipv4_address({192, 0, 2, 1}, 0);
    net::Address target = net::numeric_address(net::Family::ipv4, "127.0.0.1", closed_port());
    try {
        net::start_connect(target, "connect closed port", &source);
        ADD_FAILURE() << "bound to an address that this host does not have";
    } catch (const SystemError& failure) {
        EXPECT_NE(std::string(failure.what()).find("connect closed port: bind 192.0.2.1:0"), std::string::npos)
            << failure.what();
        EXPECT_FALSE(net::is_connection_refused(failure)) << failure.system_error();
    }
}

}  // namespace
}  // namespace tarvex
