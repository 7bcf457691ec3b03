// On Linux a large chunk travels through a kernel pipe with splice(2), so its bytes are
// never copied into user space. A pipe is needed only while a chunk is in flight, so
// pipes are lent from a small cache for one chunk at a time (pipe_cache_posix.h). Where a
// pipe cannot be had (descriptors exhausted, a socket splice refuses) the chunk is copied
// through a buffer instead, which is likewise held for that one chunk.
//
// Small chunks are copied too: for a request or a reply of a few bytes, recv and send
// cost less than two splices, and recv tells the end of stream by itself, where splice
// needs a look past the urgent mark. A direction switches to splice for good once it
// brings a chunk of bulk size.

#include "common/os/chunk_buffer_posix.h"

#include "common/os/sockets.h"

namespace tarvex::net {

ChunkBuffer::Impl::~Impl() {
    leave_scratch();
    if (pending == 0) {
        release_pipe();
    } else {
        pipe.close();  // its bytes are lost with the pair
    }
}

void ChunkBuffer::Impl::release_pipe() noexcept {
    if (!pipe.is_open()) return;
    give_pipe(pipe);
    pipe = {};
}

std::optional<std::size_t> ChunkBuffer::Impl::receive(const Socket& source, std::size_t max_bytes) {
    if (bulk && !splice_refused && !pipe.is_open()) pipe = take_pipe(max_bytes);
    if (pipe.is_open()) return splice_in(fd_of(source), max_bytes);
    return copy_in(fd_of(source), max_bytes);
}

bool ChunkBuffer::Impl::send(const Socket& destination) {
    return pipe.is_open() ? splice_out(fd_of(destination)) : copy_out(fd_of(destination));
}

}  // namespace tarvex::net
