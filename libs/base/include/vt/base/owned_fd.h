#pragma once
// `OwnedFd`: the one owner of a file or socket descriptor; closes it when
// destroyed. Move-only. Not synchronised: one owner at a time.
#include <unistd.h>

#include <utility>

namespace vt::base {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes `fd` over (a negative value means none, as the system calls return on failure).
  explicit OwnedFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` over.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }
  // Closes the descriptor now and reports what close said (0, or -1 with
  // errno set), for writers that must know whether the data reached the file.
  int close() {
    int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vt::base
