/*
 * Wraps a POSIX UDP socket descriptor in a move-only object that returns error results instead of
 * throwing. bind creates a close-on-exec datagram socket of the address's family and binds it.
 * connect fixes the peer, so send and receive need no address. clone duplicates the descriptor
 * into a second object on the same socket. Every send and receive call retries when a signal
 * interrupts it and turns any other errno into a SocketError, and is_timeout recognises the errors
 * of an expired read time-out. The descriptor is closed by close, destruction or move-assignment,
 * and -1 marks an object that holds none.
 */
#include "quorvel/client/udp_socket.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::client {

namespace {

Error os_error(int code) {
  return Error(os_error_text(code));
}

} // namespace

bool SocketError::is_timeout() const {
  // recv reports an expired SO_RCVTIMEO as EAGAIN or EWOULDBLOCK; ETIMEDOUT is counted as a
  // time-out as well.
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

std::string SocketError::text() const {
  return os_error_text(code);
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(local, storage);
  // SOCK_CLOEXEC sets close-on-exec at creation, so there is no window in which an exec'd child
  // could inherit the descriptor.
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  // Wrapping before bind means a failed bind still closes the descriptor through the destructor.
  UdpSocket socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(os_error(errno));
  }
  return socket;
}

Result<void> UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(remote, storage);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

Result<void> UdpSocket::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds. Example: 2500 ms gives 2 s and 500000 µs. A
  // zero timeval means no time-out, so receive blocks indefinitely.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

Result<UdpSocket> UdpSocket::clone() const {
  // Takes the lowest free descriptor at or above 0, with close-on-exec set. Both objects refer to
  // one open socket, so options such as the read time-out are shared.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  return UdpSocket(fd);
}

Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return fail(os_error(errno));
  }
  auto address = from_sockaddr(storage, length);
  if (!address) {
    // An address family that from_sockaddr cannot represent is reported as EAFNOSUPPORT.
    return fail(os_error(EAFNOSUPPORT));
  }
  return *address;
}

tl::expected<size_t, SocketError> UdpSocket::send(std::span<const uint8_t> bytes) {
  while (true) {
    // MSG_NOSIGNAL keeps the call from raising SIGPIPE. The byte count is returned as the kernel
    // gave it.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    // EINTR loops back to retry; every other errno ends the call with an error.
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<size_t, SocketError> UdpSocket::send_to(std::span<const uint8_t> bytes,
                                                     const SocketAddress& to) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(to, storage);
  while (true) {
    const ssize_t n = ::sendto(fd_,
                               bytes.data(),
                               bytes.size(),
                               MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&storage),
                               length);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<size_t, SocketError> UdpSocket::receive(std::span<uint8_t> buffer) {
  // A signal interrupts a receive with a read time-out even under SA_RESTART.
  while (true) {
    // A zero-length datagram returns 0, which counts as success here and not as end of stream.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

tl::expected<std::pair<size_t, SocketAddress>, SocketError>
UdpSocket::receive_from(std::span<uint8_t> buffer) {
  while (true) {
    // Storage and length are reset on each attempt because recvfrom overwrites length.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const ssize_t n = ::recvfrom(
        fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
    if (n >= 0) {
      auto from = from_sockaddr(storage, length);
      if (!from) {
        return tl::unexpected(SocketError{EAFNOSUPPORT});
      }
      return std::pair{static_cast<size_t>(n), *from};
    }
    if (errno != EINTR) {
      return tl::unexpected(SocketError{errno});
    }
  }
}

void UdpSocket::close() {
  // Safe to call repeatedly, since -1 marks a descriptor that is already closed.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep the -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  close();
}

} // namespace quorvel::client
