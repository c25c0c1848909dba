/*
 * Makes and checks the short strings the sandbox passes around: random identifiers, UTC times,
 * readable sizes and durations, URL segments, file names from clients and http addresses. The
 * functions stand alone, apart from toLower, through which extensionOf, parseHttpUrl and
 * isLoopbackHost ignore case. The one state that lasts between calls is the generator in randomId,
 * which has its own mutex.
 */
#include "util.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace quillora::sandbox {

std::string randomId(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(length, 'x');
  for (auto& c : id) c = kAlphabet[pick(rng)];
  return id;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string humanSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  // Starts below the first unit, as plain bytes have returned above. 1500000 is divided twice and
  // gives 1.5 MB; past TB the number just grows, as in 5000.0 TB.
  int unit = -1;
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string timeString(double seconds) {
  // Rounding comes before the split, so 59.6 becomes 60 and prints 00:01:00. Hours are not wrapped
  // at a day: 90000 gives 25:00:00.
  auto total = static_cast<long long>(std::llround(seconds < 0 ? 0 : seconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                total % 60);
  return buf;
}

std::string encodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that byte 0xC3 splits into 12 and 3 and gives %C3; a negative char would index
  // outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string safeBaseName(std::string_view name, std::string_view fallback) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  // Tested after the stripping, which can itself leave an empty name or ".." behind. The fallback
  // is returned as given.
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

std::string extensionOf(std::string_view name) {
  auto dot = name.find_last_of('.');
  auto slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return toLower(name.substr(dot + 1));
}

std::string maskAuthorization(std::string_view value) {
  if (value.size() > 11) return "****..." + std::string(value.substr(value.size() - 4));
  return "****";
}

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || toLower(url.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  // The host may end without a slash: "host?x=1" leaves "?x=1", which gets a slash in front below,
  // and a fragment is cut off.
  auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!out.path.empty() && out.path[0] != '/') out.path = "/" + out.path;
  if (auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 address has colons of its own, so the brackets mark where the port begins:
  // "[::1]:8080" gives "::1" and 8080.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      // Checked at each digit, so a long number is refused before value can overflow.
      if (value > 65535) return std::nullopt;
    }
    out.port = value;
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  // After ntohl the top byte is the first number of the address, so the whole 127 block counts.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quillora::sandbox
