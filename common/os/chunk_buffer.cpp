// The chunk buffer's face, portable; each OS keeps the chunk its own way (splice or a
// copy on Linux, a copy on Windows).

#ifdef _WIN32
#include "common/os/chunk_buffer_windows.h"
#else
#include "common/os/chunk_buffer_posix.h"
#endif

namespace tarvex::net {

ChunkBuffer::ChunkBuffer() = default;
ChunkBuffer::~ChunkBuffer() = default;
ChunkBuffer::ChunkBuffer(ChunkBuffer&&) noexcept = default;
ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&&) noexcept = default;

std::optional<std::size_t> ChunkBuffer::receive_from(const Socket& source, std::size_t max_bytes) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return impl_->receive(source, max_bytes);
}

bool ChunkBuffer::send_to(const Socket& destination) {
    if (!impl_ || impl_->pending == 0) return true;
    return impl_->send(destination);
}

std::size_t ChunkBuffer::pending() const noexcept {
    return impl_ ? impl_->pending : 0;
}

}  // namespace tarvex::net
