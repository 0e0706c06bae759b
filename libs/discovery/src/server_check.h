#pragma once
// A check of the HTTPS server's certificate of our own, beside the TLS
// library's, where the system's TLS cannot be relied on to make it: set on a
// transfer before it runs; once it has run, what it found wrong (empty when
// nothing, or when this system needs no check of its own). The transfer ends
// before a byte of the request is sent when the check fails.
#include <curl/curl.h>

#include <string>

namespace vt::discovery {

class ServerCheck {
 public:
  ServerCheck() = default;
  ServerCheck(const ServerCheck&) = delete;
  ServerCheck& operator=(const ServerCheck&) = delete;

  // `easy` must outlive the transfer; so must this object.
  void install(CURL* easy, const std::string& url);
  const std::string& failure() const { return failure_; }

 private:
  static int before_request(void* self, char*, char*, int, int);
  CURL* easy_ = nullptr;
  std::string url_;
  std::string failure_;
};

}  // namespace vt::discovery
