// A blocking call cut short by a signal: resumed, unless the signal was the console
// interrupt, which leaves as ConsoleInterrupt; a blocking connect that a signal cut
// short, which goes on to its own outcome; and the server's scan, whose netlink
// calls keep that rule, so that an interrupt during a scan ends the loop as an
// interrupt and not as a failure. The readiness wait takes the console interrupt as
// an event: it wakes, whichever thread the signal reached, and the loop's pass ends
// there, leaving the loop without its end sequence.

#include "common/os/interrupt_posix.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "client/forward_argument.h"
#include "client/forward_loop.h"
#include "common/error.h"
#include "common/log.h"
#include "common/os/blocking.h"
#include "common/os/net.h"
#include "common/os/poller.h"
#include "common/os/system.h"
#include "server/main_loop.h"
#include "tests/support/files.h"
#include "tests/support/isolation.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// The programs' console interrupt handler for the length of a test; the test process's
// own handling of SIGINT and SIGTERM comes back afterwards.
class ConsoleInterruptHandler {
   public:
    ConsoleInterruptHandler() {
        ::sigaction(SIGINT, nullptr, &old_interrupt_);
        ::sigaction(SIGTERM, nullptr, &old_terminate_);
        sys::install_console_interrupt_handler();
    }
    ~ConsoleInterruptHandler() {
        ::sigaction(SIGINT, &old_interrupt_, nullptr);
        ::sigaction(SIGTERM, &old_terminate_, nullptr);
        sys::clear_console_interrupt();
    }
    ConsoleInterruptHandler(const ConsoleInterruptHandler&) = delete;
    ConsoleInterruptHandler& operator=(const ConsoleInterruptHandler&) = delete;

   private:
    struct sigaction old_interrupt_ {};
    struct sigaction old_terminate_ {};
};

TEST(ResumeInterrupted, ResumesUntilDoneUnlessTheConsoleInterruptCame) {
    ConsoleInterruptHandler handler;
    struct Case {
        const char* name;
        bool console_interrupt;
        int interruptions;  // EINTR results before the call's own result
        int final_errno;    // 0: the call succeeds with 7
        int expected_calls;
        bool throws;
    };
    const Case cases[] = {
        {"never interrupted", false, 0, 0, 1, false},
        {"interrupted by another signal", false, 2, 0, 3, false},
        {"other failure returned as it is", false, 1, EBADF, 2, false},
        {"console interrupt", true, 1, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::clear_console_interrupt();
        if (c.console_interrupt) {
            ASSERT_EQ(::raise(SIGINT), 0);
        }
        int calls = 0;
        auto call = [&] {
            if (calls++ < c.interruptions) {
                errno = EINTR;
                return -1;
            }
            errno = c.final_errno;
            return c.final_errno ? -1 : 7;
        };
        if (c.throws) {
            EXPECT_THROW(sys::resume_interrupted(call), ConsoleInterrupt);
        } else {
            int result = sys::resume_interrupted(call);
            EXPECT_EQ(result, c.final_errno ? -1 : 7);
            EXPECT_EQ(errno, c.final_errno);
        }
        EXPECT_EQ(calls, c.expected_calls);
    }
}

// The programs' log reopen handler (SIGHUP, without SA_RESTART) for the length of a
// test; the test process's own handling comes back afterwards.
class LogReopenHandler {
   public:
    LogReopenHandler() {
        ::sigaction(SIGHUP, nullptr, &old_hangup_);
        sys::install_log_reopen_handler();
    }
    ~LogReopenHandler() {
        ::sigaction(SIGHUP, &old_hangup_, nullptr);
        sys::take_log_reopen_request();
    }
    LogReopenHandler(const LogReopenHandler&) = delete;
    LogReopenHandler& operator=(const LogReopenHandler&) = delete;

   private:
    struct sigaction old_hangup_ {};
};

// A connect held up by a full accept queue (the kernel drops its SYN and sends it again
// a second later) is cut short by SIGHUP again and again; room is then made in the
// queue, and the connect completes in the kernel. The caller gets a connected socket,
// not a failure.
TEST(BlockingConnect, InterruptedBySignalsThenCompletingReturnsTheConnection) {
    LogReopenHandler handler;
    net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 0);
    int port = net::local_port(listener);
    // A backlog of 0 holds one connection: the next SYN finds the queue full.
    net::Socket queued = net::connect_ipv4("127.0.0.1", port);

    std::atomic<bool> done{false};
    std::optional<net::Socket> connected;
    std::exception_ptr failure;
    std::thread connector([&] {
        try {
            connected = net::connect_ipv4("127.0.0.1", port);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    int signals = 0;
    std::optional<net::Accepted> made_room;
    while (!done) {
        ::pthread_kill(connector.native_handle(), SIGHUP);
        ++signals;
        // After a few signals the connect has surely begun: let its next SYN in.
        if (signals == 10) made_room = net::accept_connection(listener);
        sys::sleep_seconds(0.02);
    }
    connector.join();
    ASSERT_TRUE(made_room) << "the connect ended before the queue had room";
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            FAIL() << "the interrupted connect failed: " << describe_failure(error);
        }
    }
    ASSERT_TRUE(connected);
    // The connection is a real one: a byte goes through it.
    net::Accepted peer = net::accept_connection(listener);
    const char byte = 'x';
    net::send_all(*connected, &byte, 1);
    char got = 0;
    ASSERT_EQ(net::receive_some(peer.connection, &got, 1), 1u);
    EXPECT_EQ(got, byte);
}

// Makes one system call of the calling thread (only) fail with EINTR from now on, as
// a signal that arrived while it blocked would. Returns false when the kernel refuses.
bool interrupt_every(long system_call) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
#elif defined(__aarch64__)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
#else
#error "no seccomp architecture check for this target"
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(system_call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINTR),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without TSYNC the filter binds this thread alone, and ends with it.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

TEST(ScanInterrupted, ConsoleInterruptDuringTheScanLeavesTheLoopAsAnInterrupt) {
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "the bridge loop runs only in a private network namespace: " << isolation;
    ConsoleInterruptHandler handler;
    // The scan asks the kernel (sendto) and reads its reply (recv, a recvfrom call).
    const struct {
        const char* name;
        long system_call;
    } cases[] = {{"request", SYS_sendto}, {"reply", SYS_recvfrom}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::clear_console_interrupt();
        bool filtered = false;
        int refusal = 0;
        std::exception_ptr left_with;
        std::thread scanning([&] {
            // The interrupt has come while the scan's call was blocked: the call returns
            // EINTR and the flag is set.
            ::raise(SIGINT);
            filtered = interrupt_every(c.system_call);
            if (!filtered) {
                refusal = errno;
                return;
            }
            MainLoop loop;
            loop.refresh();
            try {
                loop.run();
            } catch (...) {
                left_with = std::current_exception();
            }
        });
        scanning.join();
        if (!filtered) GTEST_SKIP() << "seccomp filters are not available: " << std::strerror(refusal);
        ASSERT_TRUE(left_with) << "the loop ended without the interrupt";
        try {
            std::rethrow_exception(left_with);
        } catch (const ConsoleInterrupt&) {
        } catch (const std::exception& other) {
            ADD_FAILURE() << "left as " << describe_failure(other);
        }
    }
}

// True while thread `tid` of this process is blocked in the readiness wait's system call.
bool blocked_in_epoll_wait(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
    if (number == SYS_epoll_pwait2) return true;
#endif
    return number == SYS_epoll_pwait;
}

// Counts what the wait hands out.
class CountingHandler final : public ReadyHandler {
   public:
    void ready(const Readiness&) override { ++handed; }
    int handed = 0;
};

// The wait is woken by the interrupt however it is delivered: to the waiting thread (its
// epoll_wait returns EINTR), to another thread of the process (only the interrupt's
// descriptor can wake it then), or before the wait began (the descriptor stays
// readable). It hands out nothing, not even a socket that is ready, and says it was
// interrupted; once the interrupt is cleared the next wait is not.
TEST(InterruptedWait, ConsoleInterruptWakesTheWaitWhereverTheSignalLands) {
    ConsoleInterruptHandler handler;
    enum class Delivery { to_waiting_thread, to_another_thread, before_the_wait };
    const struct {
        const char* name;
        Delivery delivery;
    } cases[] = {
        {"signal to the waiting thread", Delivery::to_waiting_thread},
        {"signal to another thread", Delivery::to_another_thread},
        {"requested before the wait, with a socket ready", Delivery::before_the_wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::clear_console_interrupt();
        Poller poller;
        CountingHandler counted;
        net::Socket listener = net::open_listener(net::Family::ipv4, "127.0.0.1", 0, 1);
        std::optional<net::Socket> waiting_connection;
        poller.watch(listener, counted, Interest{.read = true});
        if (c.delivery == Delivery::before_the_wait) {
            waiting_connection = net::connect_ipv4("127.0.0.1", net::local_port(listener));
            sys::request_console_interrupt();
        }
        std::atomic<pid_t> waiter_tid{0};
        std::atomic<bool> done{false};
        std::thread waiting([&] {
            waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            poller.wait(30.0);
            done = true;
        });
        if (c.delivery != Delivery::before_the_wait) {
            ASSERT_TRUE(test::wait_until([&] { return waiter_tid != 0 && blocked_in_epoll_wait(waiter_tid); }, 10s))
                << "the wait did not block";
            if (c.delivery == Delivery::to_waiting_thread) {
                ASSERT_EQ(::pthread_kill(waiting.native_handle(), SIGINT), 0);
            } else {
                ASSERT_EQ(::raise(SIGTERM), 0);  // to this thread alone
            }
        }
        // Far less than the wait's own 30 seconds.
        bool woken = test::wait_until([&] { return done.load(); }, 5s);
        if (!woken) sys::request_console_interrupt();  // a slow wake still lets the thread end
        waiting.join();
        EXPECT_TRUE(woken) << "the interrupt did not wake the wait";
        EXPECT_TRUE(poller.interrupted());
        EXPECT_EQ(counted.handed, 0) << "an interrupted wait handed out readiness";

        sys::clear_console_interrupt();
        poller.wait(0);
        EXPECT_FALSE(poller.interrupted()) << "the interrupt outlived its clearing";
    }
}

// Both programs' loops, each waiting in its pass, end when the console interrupt reaches
// the process: run leaves as ConsoleInterrupt, without the end sequence's records.
TEST(InterruptedLoop, ConsoleInterruptEndsTheWaitingPassWithoutTheEndSequence) {
    std::string isolation = test::enter_private_network();
    if (!isolation.empty()) GTEST_SKIP() << "the bridge loop runs only in a private network namespace: " << isolation;
    ConsoleInterruptHandler handler;
    test::TempDir dir;
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"server",
         [] {
             MainLoop loop([] { return ListeningPorts{}; });
             loop.refresh();
             loop.run();
         }},
        // Port 0: a listener on a port the system chooses; nothing connects to it.
        {"client", [] { run_forwarding(parse_forward_argument("0:[::1]:9")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::clear_console_interrupt();
        std::filesystem::path log_file = dir / (std::string(c.name) + ".log");
        log::logging_setup("DEBUG", log_file.string());
        std::atomic<pid_t> loop_tid{0};
        std::atomic<bool> done{false};
        std::exception_ptr left_with;
        std::thread looping([&] {
            loop_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            try {
                c.run();
            } catch (...) {
                left_with = std::current_exception();
            }
            done = true;
        });
        bool waited = test::wait_until([&] { return loop_tid != 0 && blocked_in_epoll_wait(loop_tid); }, 10s);
        // To the process: whichever thread takes it, the loop's wait wakes.
        ::kill(::getpid(), SIGTERM);
        bool ended = test::wait_until([&] { return done.load(); }, 5s);
        if (!ended) sys::request_console_interrupt();
        looping.join();
        log::logging_reset();
        EXPECT_TRUE(waited) << "the loop never waited";
        EXPECT_TRUE(ended) << "the interrupt did not end the waiting pass";
        ASSERT_TRUE(left_with) << "the loop returned instead of leaving as an interrupt";
        try {
            std::rethrow_exception(left_with);
        } catch (const ConsoleInterrupt&) {
        } catch (const std::exception& other) {
            ADD_FAILURE() << "left as " << describe_failure(other);
        }
        std::vector<test::Record> records = test::read_records(log_file);
        EXPECT_EQ(test::count_records(records, "DEBUG", "exited loop"), 0);
        EXPECT_EQ(test::count_records(records, "INFO", "shutting down listening sockets"), 0);
        EXPECT_EQ(test::count_records(records, "INFO", "shutting down socket pairs"), 0);
    }
}

}  // namespace
}  // namespace tarvex
