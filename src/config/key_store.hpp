// Where the API key lives: the system keyring when there is one, the owner-only configuration
// file otherwise, and the order in which a run looks for it.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace quillora::config {

// A keyring entry belongs to one profile and one origin: a key stored for one service is never
// found for another.
struct KeyRef {
  std::string profile;
  std::string origin;
};

// "scheme://host[:port]" of an address, lower-cased, without a default port, user or path.
std::string OriginOf(std::string_view url);

// A keyring. Every failure means it cannot be used now (no session bus, no answer in time,
// locked), and the caller falls back to the file.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // "Secret Service", "Credential Manager".
  virtual std::string name() const = 0;
  virtual Result<std::optional<std::string>> read(const KeyRef& ref) = 0;
  virtual Status write(const KeyRef& ref, const std::string& key) = 0;
  // Whether there was an entry.
  virtual Result<bool> erase(const KeyRef& ref) = 0;
};

// The system's keyring, its library opened on first use. `terminal`: standard input is a
// terminal, so the keyring may ask to be unlocked.
std::unique_ptr<KeyStore> SystemKeyStore(bool terminal);

enum class KeySource { Option, Environment, Keyring, File };

struct FoundKey {
  std::string key;
  KeySource source = KeySource::File;
  // "--api-key", "environment QUILLORA_API_KEY", "keyring (Secret Service)", "file PATH".
  std::string where;
};

// What a stored key is called in messages.
std::string KeyringPlace(const KeyStore& store);
std::string FilePlace(const std::string& path);

// The stored key of a profile: its keyring entry, then its file; nothing when neither has one.
// `store` may be null (no keyring is asked).
std::optional<FoundKey> StoredKey(const Config& cfg, const std::string& path, KeyStore* store,
                                  const KeyRef& ref);
// The key a run uses: --api-key, QUILLORA_API_KEY, then the stored key.
Result<FoundKey> FindKey(std::string_view option, const Config& cfg, const std::string& path,
                         KeyStore* store, const KeyRef& ref);

enum class Storage { Keyring, File };

// Stores a profile's key: in the keyring when `wanted` is Keyring and it works (the file then
// loses any key it held), else in the file, with the line saying so on `diag` unless the file
// was asked for. Returns where it went.
Result<KeySource> StoreKey(const std::string& path, KeyStore* store, const KeyRef& ref,
                           const std::string& key, Storage wanted, std::ostream& diag);

// Removes a profile's key from the keyring and the file; whether there was one anywhere.
Result<bool> EraseKey(const std::string& path, KeyStore* store, const KeyRef& ref);

// The line printed when the keyring cannot hold the key.
std::string NoKeyringLine(const std::string& path);

}  // namespace quillora::config
