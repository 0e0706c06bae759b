#include "../server_check.h"

namespace vt::discovery {

// libcurl's OpenSSL checks the chain and the host name itself
// (CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST): nothing to add.
void ServerCheck::install(CURL* easy, const std::string& url) {
  easy_ = easy;
  url_ = url;
}

int ServerCheck::before_request(void*, char*, char*, int, int) { return CURL_PREREQFUNC_OK; }

}  // namespace vt::discovery
