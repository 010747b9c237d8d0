#include "bypass/curl.h"

namespace tavik::bypass {

int CurlSockopt(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* dialer = static_cast<const Dialer*>(clientp);
  if (!dialer || !dialer->Control(fd)) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

base::Status ApplyToCurl(CURL* curl, const Dialer& dialer) {
  if (!curl) return base::fail("bypass: no curl handle");
  if (curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &CurlSockopt) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, static_cast<void*>(const_cast<Dialer*>(&dialer))) != CURLE_OK)
    return base::fail("bypass: the curl handle refused the socket hook");
  if (dialer.timeout() > std::chrono::milliseconds::zero() &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dialer.timeout().count())) != CURLE_OK)
    return base::fail("bypass: the curl handle refused the connect time-out");
  return base::ok();
}

}  // namespace tavik::bypass
