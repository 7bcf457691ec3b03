// POSIX: a chunk copied with recv and send through one scratch buffer per thread (the
// relay of a loop runs on that loop's thread). A chunk that the destination takes at
// once costs no buffer of its own; only its unsent bytes move into one.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/os/chunk_buffer_posix.h"
#include "common/os/interrupt_posix.h"
#include "common/os/sockets.h"

namespace tarvex::net {

using sys::resume_interrupted;

ChunkBuffer::Impl::Scratch& ChunkBuffer::Impl::scratch() {
    thread_local Scratch buffer;
    return buffer;
}

char* ChunkBuffer::Impl::take_scratch(std::size_t size) {
    Scratch& buffer = scratch();
    if (buffer.holder != nullptr) buffer.holder->keep_unsent_bytes();
    if (buffer.size < size) {
        buffer.bytes = std::make_unique_for_overwrite<char[]>(size);
        buffer.size = size;
    }
    return buffer.bytes.get();
}

void ChunkBuffer::Impl::leave_scratch() noexcept {
    if (scratch().holder == this) scratch().holder = nullptr;
}

void ChunkBuffer::Impl::keep_unsent_bytes() {
    leave_scratch();
    if (bytes || pending == 0) return;
    bytes = std::make_unique_for_overwrite<char[]>(pending);
    std::memcpy(bytes.get(), data + offset, pending);
    data = bytes.get();
    offset = 0;
}

std::optional<std::size_t> ChunkBuffer::Impl::copy_in(int source, std::size_t max_bytes) {
    char* into = take_scratch(max_bytes);
    ssize_t got = resume_interrupted([&] { return ::recv(source, into, max_bytes, MSG_DONTWAIT); });
    if (got < 0) {
        if (would_block(errno)) return std::nullopt;
        throw SystemError("recv", errno);
    }
    data = into;
    offset = 0;
    pending = static_cast<std::size_t>(got);
    if (pending > 0) scratch().holder = this;
    if (pending >= splice_from_bytes) bulk = true;
    return pending;
}

bool ChunkBuffer::Impl::copy_out(int destination) {
    while (pending > 0) {
        ssize_t sent = resume_interrupted(
            [&] { return ::send(destination, data + offset, pending, MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (sent < 0) {
            if (!would_block(errno)) throw SystemError("send", errno);
            keep_unsent_bytes();
            return false;
        }
        offset += static_cast<std::size_t>(sent);
        pending -= static_cast<std::size_t>(sent);
    }
    bytes.reset();
    data = nullptr;
    leave_scratch();
    return true;
}

}  // namespace tarvex::net
