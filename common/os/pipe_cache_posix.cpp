#include "common/os/pipe_cache_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace tarvex::net {

namespace {

// Empty pipes waiting for their next chunk. Never destroyed: buffers may give pipes back
// while the process ends; the descriptors end with it.
class PipeCache {
   public:
    Pipe take(std::size_t capacity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                Pipe pipe = idle_.back();
                idle_.pop_back();
                return pipe;
            }
        }
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return {};
        // A bigger pipe lets one splice take a whole chunk; the default size also works.
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
        return {ends[0], ends[1]};
    }

    void give(Pipe pipe) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.size() < kept) {
                idle_.push_back(pipe);
                return;
            }
        }
        pipe.close();
    }

   private:
    static constexpr std::size_t kept = 8;
    std::mutex mutex_;
    std::vector<Pipe> idle_;
};

PipeCache& pipe_cache() {
    static PipeCache& cache = *new PipeCache;
    return cache;
}

}  // namespace

void Pipe::close() noexcept {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    read_end = write_end = -1;
}

Pipe take_pipe(std::size_t capacity) {
    return pipe_cache().take(capacity);
}

void give_pipe(Pipe pipe) noexcept {
    pipe_cache().give(pipe);
}

}  // namespace tarvex::net
