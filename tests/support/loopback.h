// Plain loopback TCP connections for the test peers and proxies.
#pragma once

namespace testsupport {

// A socket connected to 127.0.0.1:port; with sendBuffer > 0 its send
// buffer is set to that many bytes before connecting (which also keeps the
// kernel from growing it). -1 on failure.
int ConnectLoopback(int port, int sendBuffer = 0);

}  // namespace testsupport
