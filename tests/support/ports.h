#pragma once
// Loopback ports for tests.

namespace tavik::testing {

// A loopback port nobody listens on right now.
int freePort();
// Whether something accepts connections on the loopback port.
bool canConnect(int port);

}  // namespace tavik::testing
