#pragma once
// Readiness and status for the service manager (a systemd unit of Type=notify). Each call sends
// one message to the socket named by NOTIFY_SOCKET; without that variable nothing happens.
// Safe from any thread; failures to send are ignored, as the service runs on regardless.
#include <string_view>

namespace vell {

// The service is up: READY=1, with the status line shown by `systemctl status`.
void notifyReady(std::string_view status);
// The status line changed: STATUS=...
void notifyStatus(std::string_view status);
// The orderly stop has begun: STOPPING=1.
void notifyStopping();
// Whether a service manager listens at all, so callers can skip work done only for it.
bool notifyWanted();

}  // namespace vell
