// The bridge loop in-process, with a scripted port scanner, on real loopback sockets.
// The loop runs on its own thread and is driven by refresh() and stop(); what it did is
// read back from its log records (DEBUG, to a file) and from the sockets themselves.

#include "server/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"
#include "tests/support/traffic.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using net::Family;
using test::Record;

// Listings that the test sets and the loop reads at each scan.
class ScriptedScanner {
   public:
    void set(ListeningPorts ports) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_ = std::move(ports);
    }
    ListeningPorts scan() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        return ports_;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

   private:
    std::mutex mutex_;
    ListeningPorts ports_;
    int calls_ = 0;
};

constexpr LocalReach loopback = LocalReach::loopback_listener;
constexpr LocalReach wildcard = LocalReach::wildcard_listener;

ListeningPorts listings(std::vector<int> ipv4, std::vector<int> ipv6, std::map<int, LocalReach> reach) {
    return {std::move(ipv4), std::move(ipv6), std::move(reach)};
}

// A port with nothing listening on it, on either family.
int unused_port() {
    net::Socket probe = net::open_listener(Family::ipv4, "127.0.0.1", 0, 1);
    return net::local_port(probe);
}

std::string p(int port) {
    return std::to_string(port);
}

// A port list as the loop's scan record writes it: "[1, 2]".
std::string list_text(const std::vector<int>& ports) {
    std::string text;
    for (int port : ports) text += (text.empty() ? "" : ", ") + p(port);
    return "[" + text + "]";
}

// What connect_failure gives for a connection that was made.
const std::optional<int> connected;

class Bridge : public testing::Test {
   protected:
    void SetUp() override {
        // Where a private network can be had the loop's listeners live in it; otherwise
        // every bridge here is on ::1 and reachable from this host only.
        isolation_failure_ = test::enter_private_network();
        log::logging_setup("DEBUG", log_.string());
    }

    void TearDown() override {
        stop_loop();
        log::logging_reset();
    }

    void start(ListeningPorts first) {
        scanner_.set(std::move(first));
        int before = scanner_.calls();
        loop_.refresh();  // the first pass scans whatever the clock reads
        done_ = false;
        thread_ = std::thread([this] {
            try {
                loop_.run();
            } catch (...) {
                failure_ = std::current_exception();
            }
            done_ = true;
        });
        ASSERT_TRUE(test::wait_until([&] { return scanner_.calls() > before; }, 5s)) << "the loop never scanned";
    }

    // Sets the listings and waits until a scan has read them. A refresh that arrives
    // while an earlier scan is finishing is served by that scan, so keep asking.
    void scan(ListeningPorts ports) {
        scanner_.set(std::move(ports));
        int before = scanner_.calls();
        ASSERT_TRUE(test::wait_until(
            [&] {
                loop_.refresh();
                return scanner_.calls() > before;
            },
            5s))
            << "no scan";
    }

    // The records of one whole scan of `ports`: from the start of the first scan after
    // the call that read them (its listing record says so) to the start of the next.
    std::vector<Record> records_of_scan(const ListeningPorts& ports) {
        std::size_t before = records().size();
        scan(ports);
        scan(ports);
        std::vector<Record> all = records();
        const std::string scan_start = "scanning for listening port changes";
        const std::string listing = "ipv4: " + list_text(ports.ipv4) + " ipv6: " + list_text(ports.ipv6);
        for (std::size_t first = before; first + 1 < all.size(); ++first) {
            if (all[first].message != scan_start || all[first + 1].message != listing) continue;
            for (std::size_t next = first + 1; next < all.size(); ++next) {
                if (all[next].message == scan_start) {
                    return {all.begin() + static_cast<std::ptrdiff_t>(first),
                            all.begin() + static_cast<std::ptrdiff_t>(next)};
                }
            }
        }
        ADD_FAILURE() << "no whole scan that read \"" << listing << "\"\n" << test::summarize(all);
        return {};
    }

    void stop_loop() {
        if (!thread_.joinable()) return;
        loop_.stop();
        bool ended = test::wait_until([&] { return done_.load(); }, 10s);
        if (!ended) {
            ADD_FAILURE() << "run() did not return after stop()";
            thread_.detach();
            return;
        }
        thread_.join();
        if (failure_) ADD_FAILURE() << "run() failed: " << describe_failure(failure_);
        failure_ = nullptr;
    }

    std::vector<Record> records() { return test::read_records(log_); }
    bool wait_for(std::string_view level, std::string_view message, int count = 1) {
        return test::wait_for_record(log_, level, message, 5s, count);
    }
    int count(std::string_view level, std::string_view message) {
        return test::count_records(records(), level, message);
    }

    std::string isolation_failure_;
    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "bridge.log";
    ScriptedScanner scanner_;
    MainLoop loop_{[this] { return scanner_.scan(); }};
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::exception_ptr failure_;
};

TEST_F(Bridge, PortLife) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = service.port();

    // IPv4-only: a bridge opens and relays to the service.
    start(listings({port}, {}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port))) << test::summarize(records());
    EXPECT_EQ(count("INFO", "found new ipv4-only port " + p(port)), 1);
    EXPECT_EQ(count("DEBUG", "ipv4: [" + p(port) + "] ipv6: []"), 1);
    EXPECT_EQ(count("DEBUG", "ipv4-only: {" + p(port) + "} ipv6-only: {}"), 1);
    net::Socket client = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(client, "hello"));
    EXPECT_TRUE(
        wait_for("INFO", "accept from ('::1', " + p(net::local_port(client)) + ", 0, 0) for socket on port " + p(port)))
        << test::summarize(records());

    // Bridged: the port is in both listings and the scan says nothing about it.
    std::vector<Record> quiet = records_of_scan(listings({port}, {port}, {{port, loopback}}));
    std::vector<std::string> messages;
    for (const Record& record : quiet) messages.push_back(record.level + ": " + record.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"DEBUG: scanning for listening port changes",
                                                  "DEBUG: ipv4: [" + p(port) + "] ipv6: [" + p(port) + "]",
                                                  "DEBUG: ipv4-only: {} ipv6-only: {}"}));

    // The IPv4 service went away: only the bridge is left on the port, which closes;
    // the pair accepted through it goes on.
    scan(listings({}, {port}, {}));
    ASSERT_TRUE(wait_for("INFO", "detected stale ipv6-only port " + p(port))) << test::summarize(records());
    std::optional<int> stale;
    EXPECT_TRUE(test::wait_until(
        [&] {
            stale = test::connect_failure(Family::ipv6, "::1", port);
            return test::is_refused(stale);
        },
        5s))
        << "the stale bridge still accepts, or the connect fails otherwise: " << testing::PrintToString(stale);
    EXPECT_TRUE(test::round_trip(client, "still relayed"));

    // Neither listing has it: nothing to open or close.
    std::vector<Record> gone = records_of_scan(listings({}, {}, {}));
    ASSERT_FALSE(gone.empty());
    for (const Record& record : gone) EXPECT_EQ(record.level, "DEBUG") << record.message;
    EXPECT_EQ(count("INFO", "found new ipv4-only port " + p(port)), 1);
}

TEST_F(Bridge, IgnoreList) {
    // Something else holds [::1]:q and [::1]:r, so the bridges cannot open.
    net::Socket holder_q = net::open_listener(Family::ipv6, "::1", 0, 1);
    net::Socket holder_r = net::open_listener(Family::ipv6, "::1", 0, 1);
    int q = net::local_port(holder_q);
    int r = net::local_port(holder_r);

    start(listings({q, r}, {}, {{q, loopback}, {r, loopback}}));
    for (int port : {q, r}) {
        ASSERT_TRUE(wait_for("ERROR", "bind/listen exception - adding port " + p(port) + " to ignore list"))
            << test::summarize(records());
    }
    int failures_seen = 0;
    for (const Record& record : records()) {
        if (record.message == "bind/listen exception - adding port " + p(q) + " to ignore list") {
            ++failures_seen;
            ASSERT_FALSE(record.trace.empty());
            EXPECT_NE(record.trace[0].find("SystemError"), std::string::npos) << record.trace[0];
            EXPECT_NE(record.trace[0].find("[::1]:" + p(q)), std::string::npos) << record.trace[0];
        }
    }
    EXPECT_EQ(failures_seen, 1) << test::summarize(records());

    // Still IPv4-only: not tried again.
    std::vector<Record> again = records_of_scan(listings({q, r}, {}, {{q, loopback}, {r, loopback}}));
    ASSERT_FALSE(again.empty());
    for (const Record& record : again) EXPECT_EQ(record.level, "DEBUG") << record.message;

    // q is in both listings now: off the ignore list; r stays on it.
    scan(listings({q, r}, {q}, {{q, loopback}, {r, loopback}}));
    ASSERT_TRUE(wait_for("INFO", "port " + p(q) + " no longer ipv4-only, removing from ignore list"));

    // IPv4-only again and free: tried again, and this time it opens.
    holder_q.close();
    scan(listings({q, r}, {}, {{q, loopback}, {r, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(q))) << test::summarize(records());
    EXPECT_EQ(count("INFO", "found new ipv4-only port " + p(q)), 2);
    EXPECT_EQ(count("INFO", "found new ipv4-only port " + p(r)), 1);

    // Both listings empty: the ignore list empties; the open bridge is left alone.
    std::vector<Record> empty = records_of_scan(listings({}, {}, {}));
    std::vector<std::string> notable;
    for (const Record& record : empty) {
        if (record.level != "DEBUG") notable.push_back(record.level + ": " + record.message);
    }
    EXPECT_EQ(notable,
              std::vector<std::string>{"INFO: port " + p(r) + " no longer ipv4-only, removing from ignore list"});
    EXPECT_EQ(test::connect_failure(Family::ipv6, "::1", q), connected) << "the bridge on q was closed";
    EXPECT_EQ(count("INFO", "port " + p(q) + " no longer ipv4-only, removing from ignore list"), 1);
}

TEST_F(Bridge, PortOutsideTheTcpRangeGoesOnTheIgnoreList) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = service.port();
    const std::vector<int> outside{-1, 70000, INT_MAX};
    ListeningPorts ports = listings({-1, port, 70000, INT_MAX}, {}, {{port, LocalReach::loopback_listener}});
    start(ports);
    for (int bad : outside) {
        ASSERT_TRUE(wait_for("ERROR", "bind/listen exception - adding port " + p(bad) + " to ignore list"))
            << test::summarize(records());
    }
    // The scan stands: the port in range has its bridge.
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port))) << test::summarize(records());
    net::Socket client = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(client, "in range"));
    for (const Record& record : records()) {
        if (record.message == "bind/listen exception - adding port 70000 to ignore list") {
            ASSERT_FALSE(record.trace.empty());
            EXPECT_NE(record.trace[0].find(":70000: port must be 0-65535"), std::string::npos) << record.trace[0];
        }
    }
    // On the ignore list: not tried again while the listing has them.
    for (const Record& record : records_of_scan(ports)) EXPECT_EQ(record.level, "DEBUG") << record.message;
}

TEST_F(Bridge, RefusedLocalConnectEndsThatConnectionOnly) {
    int port = unused_port();
    std::optional<int> refused = test::connect_failure(Family::ipv4, "127.0.0.1", port);
    ASSERT_TRUE(test::is_refused(refused)) << testing::PrintToString(refused);
    std::string expected = "failed to connect to local ipv4 socket. errno is " + std::to_string(*refused);

    start(listings({port}, {}, {}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port)));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        int scans = scanner_.calls();
        net::Socket client = net::connect_ipv6_host("::1", port);
        test::Received got = test::receive_to_end(client, 5s);
        EXPECT_TRUE(got.ended()) << "the IPv6 peer's connection was not ended";
        EXPECT_EQ(got.digest.size(), 0u);
        ASSERT_TRUE(wait_for("ERROR", expected, attempt)) << test::summarize(records());
        // The service has gone: the refusal asks for a scan (the scripted one is due
        // only every 60 s, and nothing else refreshes here).
        EXPECT_TRUE(test::wait_until([&] { return scanner_.calls() > scans; }, 5s)) << "no scan after the refusal";
    }
    int seen = 0;
    for (const Record& record : records()) {
        if (record.message == expected) {
            ++seen;
            EXPECT_TRUE(record.trace.empty()) << "the record carries a trace";
        }
    }
    EXPECT_EQ(seen, 2) << test::summarize(records());
}

TEST_F(Bridge, LoopbackOnlyServiceIsBridgedOnLoopbackOnly) {
    if (!isolation_failure_.empty()) GTEST_SKIP() << "needs a private network: " << isolation_failure_;
    std::string added = test::add_loopback_address("fd00::1");
    if (!added.empty()) GTEST_SKIP() << "needs a second IPv6 address: " << added;

    test::Service loopback_service(Family::ipv4, "127.0.0.1", 0, test::echo());
    test::Service open_service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int local = loopback_service.port();
    int open = open_service.port();
    start(listings({local, open}, {}, {{local, loopback}, {open, wildcard}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(local)));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(open)));

    std::optional<int> from_outside = test::connect_failure(Family::ipv6, "fd00::1", local);
    EXPECT_TRUE(test::is_refused(from_outside))
        << "[fd00::1]:" << local << ": " << testing::PrintToString(from_outside);
    for (auto [host, port] : {std::pair{"::1", local}, std::pair{"::1", open}, std::pair{"fd00::1", open}}) {
        net::Socket client = net::connect_ipv6_host(host, port);
        EXPECT_TRUE(test::round_trip(client, "via " + std::string(host))) << host << " port " << port;
        EXPECT_TRUE(wait_for("INFO", "accept from ('" + std::string(host) + "', " + p(net::local_port(client)) +
                                         ", 0, 0) for socket on port " + p(port)));
    }
}

TEST_F(Bridge, BridgeFollowsItsServiceBetweenLoopbackAndAllAddresses) {
    if (!isolation_failure_.empty()) GTEST_SKIP() << "needs a private network: " << isolation_failure_;
    std::string added = test::add_loopback_address("fd00::1");
    if (!added.empty()) GTEST_SKIP() << "needs a second IPv6 address: " << added;
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = service.port();
    // fd00::1 stands for the host's other addresses: a connect there that the bridge
    // does not take must be refused, not fail in some other way.
    auto from_outside = [&] { return test::connect_failure(Family::ipv6, "fd00::1", port); };

    // The service listens on all addresses: so does the bridge.
    start(listings({port}, {}, {{port, wildcard}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port)));
    ASSERT_EQ(from_outside(), connected);
    net::Socket before = net::connect_ipv6_host("fd00::1", port);
    ASSERT_TRUE(test::round_trip(before, "before"));

    // The service moved to loopback only (the bridge's own listener is in the IPv6
    // listing): the bridge must not keep it reachable from other hosts.
    scan(listings({port}, {port}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("INFO", "port " + p(port) + " changed scope - reopening its bridge"))
        << test::summarize(records());
    scan(listings({port}, {}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port), 2)) << test::summarize(records());
    std::optional<int> after_move = from_outside();
    EXPECT_TRUE(test::is_refused(after_move)) << testing::PrintToString(after_move);
    net::Socket local = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(local, "on loopback"));
    EXPECT_TRUE(test::round_trip(before, "a pair goes on")) << "the pair ended with its listener";

    // And back to all addresses.
    scan(listings({port}, {port}, {{port, wildcard}}));
    ASSERT_TRUE(wait_for("INFO", "port " + p(port) + " changed scope - reopening its bridge", 2));
    scan(listings({port}, {}, {{port, wildcard}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port), 3));
    EXPECT_EQ(from_outside(), connected);
}

TEST_F(Bridge, BridgeAddressFollowsWhatLocalConnectsReach) {
    if (!isolation_failure_.empty()) GTEST_SKIP() << "needs a private network: " << isolation_failure_;
    std::string added = test::add_loopback_address("fd00::1");
    if (!added.empty()) GTEST_SKIP() << "needs a second IPv6 address: " << added;

    struct Case {
        const char* name;
        std::optional<LocalReach> reach;  // nullopt: no listener 127.0.0.1 reaches
        bool served_locally;              // a service answers at 127.0.0.1
        bool reachable_from_fd00;
    };
    const Case cases[] = {
        {"listener on 127.0.0.1", loopback, true, false},
        {"listener on all addresses", wildcard, true, true},
        // Only on other addresses (127.0.0.2, an interface): the bridge could only fail
        // its connections, and stays on loopback with whatever is behind it.
        {"no listener that 127.0.0.1 reaches", std::nullopt, false, false},
    };
    std::vector<std::unique_ptr<test::Service>> services;
    std::vector<int> ports;
    std::map<int, LocalReach> reach;
    for (const Case& c : cases) {
        int port = unused_port();
        if (c.served_locally) {
            services.push_back(std::make_unique<test::Service>(Family::ipv4, "127.0.0.1", 0, test::echo()));
            port = services.back()->port();
        }
        ports.push_back(port);
        if (c.reach) reach[port] = *c.reach;
    }
    std::vector<int> ipv4 = ports;
    std::sort(ipv4.begin(), ipv4.end());
    start(listings(ipv4, {}, reach));
    for (int port : ports) ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port))) << test::summarize(records());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        int port = ports[i];
        std::optional<int> from_fd00 = test::connect_failure_once_routed("fd00::1", port);
        if (c.reachable_from_fd00) {
            EXPECT_EQ(from_fd00, std::nullopt);
        } else {
            EXPECT_EQ(from_fd00, ECONNREFUSED);
        }
        // From this host the bridge is there either way.
        net::Socket local = net::connect_ipv6_host("::1", port);
        if (c.served_locally) {
            EXPECT_TRUE(test::round_trip(local, "local"));
        } else {
            EXPECT_TRUE(test::receive_to_end(local, 5s).ended());
            EXPECT_TRUE(wait_for("ERROR", "failed to connect to local ipv4 socket. errno is " + p(ECONNREFUSED)));
        }
    }
}

TEST_F(Bridge, ScopeChangeReopensOnlyWhenTheBridgeAddressChanges) {
    if (!isolation_failure_.empty()) GTEST_SKIP() << "needs a private network: " << isolation_failure_;
    std::string added = test::add_loopback_address("fd00::1");
    if (!added.empty()) GTEST_SKIP() << "needs a second IPv6 address: " << added;

    const std::optional<LocalReach> none;
    struct Case {
        std::optional<LocalReach> from;
        std::optional<LocalReach> to;
        bool reopens;
    };
    const Case cases[] = {
        {loopback, wildcard, true}, {wildcard, loopback, true}, {wildcard, none, true},
        {none, wildcard, true},     {loopback, none, false},    {none, loopback, false},
    };
    auto reach_of = [](int port, std::optional<LocalReach> reach) {
        return reach ? std::map<int, LocalReach>{{port, *reach}} : std::map<int, LocalReach>{};
    };
    auto reach_name = [](std::optional<LocalReach> reach) -> std::string {
        if (!reach) return "no listener";
        return *reach == loopback ? "loopback listener" : "wildcard listener";
    };
    bool started = false;
    for (const Case& c : cases) {
        test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
        int port = service.port();
        SCOPED_TRACE(reach_name(c.from) + " -> " + reach_name(c.to));
        if (!started) {
            start(listings({port}, {}, reach_of(port, c.from)));
            started = true;
        } else {
            scan(listings({port}, {}, reach_of(port, c.from)));
        }
        ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port))) << test::summarize(records());

        // The bridge is in the IPv6 listing now; 127.0.0.1 reaches another listener.
        std::string reopening = "port " + p(port) + " changed scope - reopening its bridge";
        std::vector<Record> changed = records_of_scan(listings({port}, {port}, reach_of(port, c.to)));
        EXPECT_EQ(test::count_records(changed, "INFO", reopening), c.reopens ? 1 : 0) << test::summarize(changed);
        scan(listings({port}, {}, reach_of(port, c.to)));
        ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port), c.reopens ? 2 : 1));
        bool outside = c.to == wildcard;
        EXPECT_EQ(test::connect_failure_once_routed("fd00::1", port),
                  outside ? std::nullopt : std::optional<int>(ECONNREFUSED));
        EXPECT_EQ(test::connect_failure(Family::ipv6, "::1", port), connected);
    }
}

TEST_F(Bridge, EndSequenceClosesListenersAndPairs) {
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::echo());
    int port = service.port();
    start(listings({port}, {}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port)));
    net::Socket client = net::connect_ipv6_host("::1", port);
    ASSERT_TRUE(test::round_trip(client, "before stop"));

    stop_loop();
    std::vector<Record> all = records();
    ASSERT_GE(all.size(), 3u);
    std::vector<std::string> tail;
    for (std::size_t i = all.size() - 3; i < all.size(); ++i) tail.push_back(all[i].level + ": " + all[i].message);
    EXPECT_EQ(tail, (std::vector<std::string>{"DEBUG: exited loop", "INFO: shutting down listening sockets",
                                              "INFO: shutting down socket pairs"}));
    std::optional<int> after_end = test::connect_failure(Family::ipv6, "::1", port);
    EXPECT_TRUE(test::is_refused(after_end)) << "a listener survived the end: " << testing::PrintToString(after_end);
    EXPECT_TRUE(test::receive_to_end(client, 5s).ended()) << "a pair survived the end";

    // run() starts again from empty working state.
    start(listings({port}, {}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port), 2));
    net::Socket again = net::connect_ipv6_host("::1", port);
    EXPECT_TRUE(test::round_trip(again, "after restart"));
}

TEST_F(Bridge, HalfCloseIsCarriedThrough) {
    auto requests = std::make_shared<test::Requests>();
    const std::uint64_t request_size = 1 << 20;
    const std::uint64_t reply_size = 3 << 20;
    test::Service service(Family::ipv4, "127.0.0.1", 0, test::reply_after_end(7, reply_size, requests));
    int port = service.port();
    start(listings({port}, {}, {{port, loopback}}));
    ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port)));

    net::Socket client = net::connect_ipv6_host("::1", port);
    test::send_pattern(client, 3, request_size);
    net::shutdown_send(client);
    test::Received reply = test::receive_to_end(client, 20s);
    EXPECT_TRUE(reply.end_of_stream);
    EXPECT_EQ(reply.digest, test::pattern_digest(7, reply_size));
    ASSERT_TRUE(wait_for("DEBUG", "shutdown2"));
    {
        std::lock_guard<std::mutex> lock(requests->mutex);
        ASSERT_EQ(requests->digests.size(), 1u);
        EXPECT_EQ(requests->digests[0], test::pattern_digest(3, request_size));
    }
    std::vector<std::string> relay;
    for (const Record& record : records()) {
        if (record.message.rfind("shutdown", 0) == 0 || record.level == "ERROR") relay.push_back(record.message);
    }
    EXPECT_EQ(relay, (std::vector<std::string>{"shutdown1", "shutdown2"}));
}

// Sends small chunks until a send fails (at most 5 s); true when one failed.
bool send_until_failure(const net::Socket& socket, const std::function<bool()>& done) {
    const std::string chunk(1000, 'x');
    return test::wait_until(
        [&] {
            if (done()) return true;
            try {
                net::send_all(socket, chunk.data(), chunk.size());
                return false;
            } catch (const SystemError&) {
                return true;
            }
        },
        5s);
}

TEST_F(Bridge, FailedSendEndsThePair) {
    // One side closes at once: the pair is half-closed, and the first bytes relayed to
    // the closed side are answered with a reset, so the next send fails.
    struct Case {
        bool service_closes;  // else the IPv6 client closes
        std::vector<std::string> relay_records;
    };
    const Case cases[] = {
        {true, {"shutdown2", "s2.send() exception"}},
        {false, {"shutdown1", "s1.send() exception"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relay_records[1]);
        log::logging_reset();  // an open file cannot be removed everywhere
        std::filesystem::remove(log_);
        log::logging_setup("DEBUG", log_.string());
        auto failed = [&] { return count("ERROR", c.relay_records[1]) > 0; };
        test::Service service(Family::ipv4, "127.0.0.1", 0, [&](net::Socket& connection) {
            if (c.service_closes) {
                connection.close();
                return;
            }
            char byte;
            while (net::receive_some(connection, &byte, 1) > 0) {
            }
            send_until_failure(connection, failed);
        });
        int port = service.port();
        start(listings({port}, {}, {{port, loopback}}));
        ASSERT_TRUE(wait_for("DEBUG", "listening on port " + p(port)));

        net::Socket client = net::connect_ipv6_host("::1", port);
        if (c.service_closes) {
            EXPECT_TRUE(test::receive_to_end(client, 5s).end_of_stream)
                << "the service's close was not carried through";
            send_until_failure(client, failed);
        } else {
            client.close();
        }
        ASSERT_TRUE(test::wait_until(failed, 5s)) << test::summarize(records());
        std::vector<std::string> relay;
        for (const Record& record : records()) {
            if (record.message.rfind("shutdown", 0) == 0 || record.level == "ERROR") {
                relay.push_back(record.message);
                if (record.level == "ERROR") {
                    ASSERT_FALSE(record.trace.empty()) << record.message;
                    EXPECT_NE(record.trace[0].find("SystemError: send"), std::string::npos) << record.trace[0];
                }
            }
        }
        EXPECT_EQ(relay, c.relay_records);
        // The pair is gone: both of its connections are closed under their peers.
        EXPECT_TRUE(test::wait_until([&] { return service.finished() == service.accepted(); }, 5s));
        if (c.service_closes) {
            EXPECT_TRUE(send_until_failure(client, [] { return false; }));
        }
        stop_loop();
    }
}

}  // namespace
}  // namespace tarvex
