/*
 * Starts a program under test with fork and execve, and learns its end through waitpid. The
 * constructor prepares argv, the environment, the paths and the descriptor limit before fork. The
 * child then puts /dev/null on standard input and files, or the unread pipe, on standard output
 * and error. It closes every other descriptor, resets signal handling and runs the program.
 * Impl::reap keeps the status once waitpid has given it. running(), wait_for_exit(), the signal
 * senders and the destructor all go through reap, so the child is reaped only once.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace tarvex::test {

namespace {

// The test process's environment with `extra` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    // The name is the text before the first '='; an entry without one is all name.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        // An inherited entry is dropped when any extra entry has the same name.
        for (const std::string& override_entry : extra) replaced = replaced || name_of(override_entry) == name_of(text);
        if (!replaced) entries.push_back(std::move(text));
    }
    // Extras follow the inherited entries in the order given, duplicates among them included.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

}  // namespace

struct Process::Impl {
    pid_t pid = -1;
    std::optional<int> status;
    std::filesystem::path directory;

    // Reaps the child if it has ended; true once it has.
    bool reap(bool block) {
        // Once the status is kept, waitpid is not called again, because the pid has already been
        // reaped.
        if (status) return true;
        int raw = 0;
        pid_t done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
        // With WNOHANG, waitpid returns 0 while the child runs and -1 on error; both count as not
        // ended.
        if (done != pid) return false;
        // Example: exit(3) gives 3, and an end by SIGKILL (9) gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
};

Process::Process(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
    // Set first, because stdout_path() and stderr_path() below are built from it.
    impl_->directory = options.working_directory;
    // Everything the child needs is prepared before fork: after it, in a process that
    // has other threads, only async-signal-safe calls are allowed.
    std::vector<std::string> argv_text{program};
    std::vector<std::string> given = with_test_loops(program, arguments);
    argv_text.insert(argv_text.end(), given.begin(), given.end());
    std::vector<char*> argv;
    // The pointers point into argv_text, which lives until the constructor returns, after the
    // child has called execve.
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_text = environment_with(options.environment);
    std::vector<char*> envp;
    for (std::string& text : environment_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string directory = options.working_directory.string();
    std::string out_path = stdout_path().string();
    std::string err_path = stderr_path().string();
    rlimit limit{};
    bool set_limit = options.descriptor_limit.has_value();
    // Soft and hard limits are both set to the same value.
    if (set_limit) limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*options.descriptor_limit);

    int unread_pipe[2] = {-1, -1};
    // The write end is duplicated onto descriptor 2 in the child; dup2 clears close-on-exec on the
    // copy, so only that copy reaches the program.
    if (options.standard_error_unread && ::pipe2(unread_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = unread_pipe[1] >= 0 ? unread_pipe[1] : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit status 126 marks a failure in the child before exec; reap reports it like any exit.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
        // Nothing of the test process (sockets, files) leaks into the program.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // The output files are opened before chdir, so a relative working directory and the paths
        // built from it resolve from the same place.
        if (::chdir(directory.c_str()) != 0) _exit(126);
        // The signal mask and ignored dispositions survive execve, so both are reset here to the
        // defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // When the limit is above the current hard limit and the process may not raise it, the
        // child ends with 126.
        if (set_limit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    impl_->pid = pid;
    // With both ends closed here, the child holds the only end: nobody reads.
    if (unread_pipe[0] >= 0) {
        ::close(unread_pipe[0]);
        ::close(unread_pipe[1]);
    }
}

Process::~Process() {
    // The child is killed only if it has not yet been reaped; the blocking reap that follows
    // leaves no zombie.
    if (!impl_->reap(false)) {
        ::kill(impl_->pid, SIGKILL);
        impl_->reap(true);
    }
}

std::optional<int> Process::wait_for_exit(Milliseconds timeout) {
    // wait_until checks reap(false) until it is true or the time runs out; on a time-out the
    // status stays empty.
    wait_until([this] { return impl_->reap(false); }, timeout);
    return impl_->status;
}

bool Process::running() {
    return !impl_->reap(false);
}

long long Process::id() const noexcept {
    return impl_->pid;
}

void Process::interrupt() {
    // running() reaps first, so no signal goes to a pid that has already been reaped.
    if (running()) ::kill(impl_->pid, SIGINT);
}

void Process::terminate() {
    if (running()) ::kill(impl_->pid, SIGTERM);
}

void Process::hang_up() {
    if (running()) ::kill(impl_->pid, SIGHUP);
}

std::filesystem::path Process::stdout_path() const {
    return impl_->directory / "stdout.txt";
}
std::filesystem::path Process::stderr_path() const {
    return impl_->directory / "stderr.txt";
}

}  // namespace tarvex::test
