// Linux: a chunk spliced from the source socket into a lent pipe, and from the pipe into
// the destination socket, never copied into user space.

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/error.h"
#include "common/os/chunk_buffer_posix.h"
#include "common/os/interrupt_posix.h"
#include "common/os/sockets.h"

namespace tarvex::net {

namespace {

using sys::resume_interrupted;

// True when recv, which reads past the urgent mark, finds nothing before the end of
// stream. A failure is left for the copy's own recv to report.
bool ends_here(int source) {
    char next;
    return resume_interrupted([&] { return ::recv(source, &next, 1, MSG_PEEK | MSG_DONTWAIT); }) == 0;
}

}  // namespace

std::optional<std::size_t> ChunkBuffer::Impl::splice_in(int source, std::size_t max_bytes) {
    ssize_t got = resume_interrupted([&] {
        return ::splice(source, nullptr, pipe.write_end, nullptr, max_bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
    if (got <= 0) {
        int error_number = errno;
        release_pipe();
        // splice never reads past the urgent mark; recv does. At the mark splice
        // reports 0 once the peer's end has arrived, with bytes still queued behind
        // it, so only recv may tell the end of stream.
        if (got == 0) return ends_here(source) ? std::optional<std::size_t>(0) : copy_in(source, max_bytes);
        if (would_block(error_number)) return ::sockatmark(source) == 1 ? copy_in(source, max_bytes) : std::nullopt;
        if (error_number == EINVAL || error_number == ENOSYS) {
            splice_refused = true;
            return copy_in(source, max_bytes);
        }
        throw SystemError("recv", error_number);
    }
    pending = static_cast<std::size_t>(got);
    return pending;
}

bool ChunkBuffer::Impl::splice_out(int destination) {
    while (pending > 0) {
        ssize_t sent = resume_interrupted([&] {
            return ::splice(pipe.read_end, nullptr, destination, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        });
        if (sent < 0) {
            if (would_block(errno)) return false;
            throw SystemError("send", errno);
        }
        pending -= static_cast<std::size_t>(sent);
    }
    release_pipe();
    return true;
}

}  // namespace tarvex::net
