/*
 * Resolves, saves and removes the API key across two places, a keyring behind KeyStore and the
 * configuration file. FindKey tries the option, then the environment, and only then StoredKey,
 * where a keyring entry beats the file. Because of that precedence, StoreKey leaves no stale copy
 * to compete: a keyring write blanks the file's key, and a requested file write erases the keyring
 * entry. A null store takes the keyring out of each of these paths.
 */
#include "config/key_store.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "text/text.hpp"

namespace quillora::config {

std::string OriginOf(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (auto colon = rest.find("://"); colon != std::string_view::npos) {
    scheme = text::ToLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 3);
  }
  // The path is cut before the search for '@', so an '@' inside a path or query cannot be mistaken
  // for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host = text::ToLower(rest);
  // The port after a bracketed IPv6 address or a plain host.
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  // In "[::1]" the last colon (2) lies before the bracket (4) and belongs to the address; in
  // "[::1]:8080" it is at 5 and starts a port.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
      host.erase(colon);
  }
  return scheme.empty() ? host : scheme + "://" + host;
}

std::string KeyringPlace(const KeyStore& store) { return "keyring (" + store.name() + ")"; }
std::string FilePlace(const std::string& path) { return "file " + path; }

std::string NoKeyringLine(const std::string& path) {
  return fmt::format("no system keyring here; the key is stored in {} (owner-only)", path);
}

std::optional<FoundKey> StoredKey(const Config& cfg, const std::string& path, KeyStore* store,
                                  const KeyRef& ref) {
  if (store != nullptr) {
    auto entry = store->read(ref);
    if (entry && *entry && !(*entry)->empty())
      return FoundKey{**entry, KeySource::Keyring, KeyringPlace(*store)};
  }
  if (!cfg.APIKey.empty()) return FoundKey{cfg.APIKey, KeySource::File, FilePlace(path)};
  return std::nullopt;
}

Result<FoundKey> FindKey(std::string_view option, const Config& cfg, const std::string& path,
                         KeyStore* store, const KeyRef& ref) {
  if (!option.empty()) return FoundKey{std::string(option), KeySource::Option, "--api-key"};
  // A variable that is set but empty counts as unset, and the search goes on.
  if (const char* v = std::getenv("QUILLORA_API_KEY"); v != nullptr && *v != 0)
    return FoundKey{v, KeySource::Environment, "environment QUILLORA_API_KEY"};
  if (auto stored = StoredKey(cfg, path, store, ref)) return *stored;
  return fail(
      "no API key found. Set via --api-key, QUILLORA_API_KEY env var, or 'quillora auth set'");
}

namespace {

Status setFileKey(const std::string& path, const std::string& key) {
  return Update(path, [&](Config& cfg) -> Status {
    cfg.APIKey = key;
    return {};
  });
}

}  // namespace

Result<KeySource> StoreKey(const std::string& path, KeyStore* store, const KeyRef& ref,
                           const std::string& key, Storage wanted, std::ostream& diag) {
  // The keyring is written first, so a failed write leaves the file's key untouched and falls
  // through to the file branch.
  if (wanted == Storage::Keyring && store != nullptr && store->write(ref, key)) {
    // The keyring holds it now; a copy left in the file would outlive a logout.
    if (auto st = setFileKey(path, ""); !st) return fail(st.error());
    return KeySource::Keyring;
  }
  if (auto st = setFileKey(path, key); !st) return fail(st.error());
  if (wanted == Storage::File) {
    // An older keyring entry would be found before the file.
    if (store != nullptr) (void)store->erase(ref);
  } else {
    diag << NoKeyringLine(path) << "\n";
  }
  return KeySource::File;
}

Result<bool> EraseKey(const std::string& path, KeyStore* store, const KeyRef& ref) {
  bool found = false;
  if (store != nullptr) {
    auto erased = store->erase(ref);
    found = erased && *erased;
  }
  auto st = Update(path, [&](Config& cfg) -> Status {
    // Must be read before the clear below, which would make each file look keyless.
    found = found || !cfg.APIKey.empty();
    cfg.APIKey.clear();
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

}  // namespace quillora::config
