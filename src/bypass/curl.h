#pragma once
// libcurl transfers that leave next to the tunnel: the dialer's socket hook as
// CURLOPT_SOCKOPTFUNCTION, so every socket libcurl opens for the transfer is
// bound to the dialer's interface before it connects.

#include <curl/curl.h>

#include "base/error.h"
#include "bypass/bypass.h"

namespace tavik::bypass {

// CURLOPT_SOCKOPTFUNCTION callback; `clientp` is a `const Dialer*`. A socket
// that cannot be bound aborts the connection attempt.
int CurlSockopt(void* clientp, curl_socket_t fd, curlsocktype purpose);

// Sets the hook and the dialer's time-out as the connect time-out on `curl`.
// The dialer must outlive every transfer made with the handle.
base::Status ApplyToCurl(CURL* curl, const Dialer& dialer);

}  // namespace tavik::bypass
