// The proxy selection over arbitrary HTTPS_PROXY and NO_PROXY values and hub texts, after the
// hub address completion. The selection answers every hub without an error, picks nothing when
// no proxy is set, and a password never shows in what names the proxy in error texts.
#include "client/client.hpp"
#include "client/proxy.hpp"
#include "text/quote.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A password that the input marks as one: it stands before an "@" of the setting.
constexpr std::string_view kSecret = "S3cr3tMark";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = input;
  // HTTPS_PROXY, NO_PROXY and the hub, separated by NUL bytes.
  std::string_view parts[3];
  for (auto& part : parts) {
    auto end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  auto [setting, noProxy, hubText] = parts;

  // Completion gives a host:port that stays as it is, unless brackets stand inside the text,
  // which nothing can make a host of (the dial then says so).
  std::string hub = vell::completeHub(hubText);
  auto inner = hubText.substr(hubText.find_first_not_of("[]") == std::string_view::npos
                                  ? hubText.size()
                                  : hubText.find_first_not_of("[]"));
  inner = inner.substr(0, inner.find_last_not_of("[]") + 1);
  if (inner.find_first_of("[]") == std::string_view::npos && !vell::splitHostPort(hubText)) {
    check(vell::completeHub(hub) == hub);
    check(vell::splitHostPort(hub).has_value());
  }

  vell::ProxySelection selection(
      vell::ProxyEnvironment{std::string(setting), std::string(noProxy)});
  auto selected = selection.select("https://" + hub);
  check(selected.has_value());
  const std::optional<vell::ProxyURL>& proxy = *selected;
  if (!proxy) return 0;
  check(!setting.empty());

  // Only a marker that stands nowhere else in the input is a secret to look for.
  auto at = setting.find(kSecret);
  bool secret = at != std::string_view::npos && whole.find(kSecret) == whole.rfind(kSecret) &&
                setting.find('@', at) != std::string_view::npos &&
                proxy->password.find(kSecret) != std::string::npos;
  if (secret) {
    check(vell::proxyAddress(*proxy).find(kSecret) == std::string::npos);
    check(proxy->host.find(kSecret) == std::string::npos);
    check(vell::quote(proxy->scheme).find(kSecret) == std::string::npos);
  }
  // The request names the hub and carries the credentials only in Base64.
  std::string request = vell::connectRequest(*proxy, hub);
  check(request.starts_with("CONNECT " + hub + " HTTP/1.1\r\nHost: " + hub + "\r\n"));
  check(request.ends_with("\r\n\r\n"));
  if (secret) check(request.find(kSecret) == std::string::npos);
  return 0;
}
