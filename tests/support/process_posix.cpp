#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace tarvex::test {

struct Process::Impl {
    pid_t pid = -1;
    std::optional<int> status;
    std::filesystem::path directory;

    // Reaps the child if it has ended; true once it has.
    bool reap(bool block) {
        if (status) return true;
        int raw = 0;
        pid_t done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
        if (done != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
};

Process::Process(const std::string& program, const std::vector<std::string>& arguments, const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->directory = options.working_directory;
    // Everything the child needs is prepared before fork: after it, in a process that
    // has other threads, only async-signal-safe calls are allowed.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string directory = options.working_directory.string();
    std::string out_path = stdout_path().string();
    std::string err_path = stderr_path().string();
    rlimit limit{};
    bool set_limit = options.descriptor_limit.has_value();
    if (set_limit) limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*options.descriptor_limit);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
        // Nothing of the test process (sockets, files) leaks into the program.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        if (::chdir(directory.c_str()) != 0) _exit(126);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        if (set_limit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    impl_->pid = pid;
}

Process::~Process() {
    if (!impl_->reap(false)) {
        ::kill(impl_->pid, SIGKILL);
        impl_->reap(true);
    }
}

std::optional<int> Process::wait_for_exit(Milliseconds timeout) {
    wait_until([this] { return impl_->reap(false); }, timeout);
    return impl_->status;
}

bool Process::running() {
    return !impl_->reap(false);
}

long Process::id() const {
    return impl_->pid;
}

void Process::interrupt() {
    if (running()) ::kill(impl_->pid, SIGINT);
}

void Process::terminate() {
    if (running()) ::kill(impl_->pid, SIGTERM);
}

std::filesystem::path Process::stdout_path() const {
    return impl_->directory / "stdout.txt";
}
std::filesystem::path Process::stderr_path() const {
    return impl_->directory / "stderr.txt";
}

}  // namespace tarvex::test
