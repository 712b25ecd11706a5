/*
 * Keeps the full usage text of the server and client modes as constants, one string for each.
 */
#pragma once
// The option listings each mode prints when it refuses its command line, as users see them.
#include <string>

namespace vell::test {

// Adjacent literals join into one string, so each line needs its own \n. Options stand in
// alphabetical order, with the help on a second line after four spaces and a tab.
inline const std::string kServerListing =
    "Usage of server:\n"
    "  -idle duration\n"
    "    \tclose a tunnel silent for this long (default 3m0s)\n"
    "  -max-conns int\n"
    "    \ttunnels served at once (default 512)\n"
    "  -port int\n"
    "    \tTCP port on 127.0.0.1 the web server passes /vell-tunnel to (default 8086)\n"
    "  -wireguard-port int\n"
    "    \tWireGuard's UDP port on this machine (default 51820)\n";

// Only the string default is quoted, and the two switches name no value type. An option without a
// default in parentheses, such as -ca, starts out unset.
inline const std::string kClientListing =
    "Usage of client:\n"
    "  -ca string\n"
    "    \tPEM bundle that verifies the hub's certificate, added to the system's\n"
    "  -hub string\n"
    "    \tthe hub: host or host:port (443 when no port is given)\n"
    "  -insecure\n"
    "    \tdo not verify the hub's certificate\n"
    "  -insecure-fallback\n"
    "    \tverify first; connect without verifying when only the certificate is wrong\n"
    "  -listen string\n"
    "    \tlocal UDP address WireGuard is aimed at (default \"127.0.0.1:51821\")\n"
    "  -server-name string\n"
    "    \tname to verify the certificate against (the hub's host by default)\n";

}  // namespace vell::test
