// The Windows Credential Manager: one generic credential "quillora:PROFILE@ORIGIN" per key.
#include <windows.h>
// wincred.h needs the types of windows.h first.
#include <wincred.h>

#include <string>

#include "config/key_store.hpp"

namespace quillora::config {

namespace {

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a zero length as an error, so the empty string is answered here.
  if (s.empty()) return {};
  // The first call only measures, and the second fills the buffer. With an explicit length no
  // terminator is counted, so n is exactly the string's size.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring targetName(const KeyRef& ref) {
  return wide("quillora:" + ref.profile + "@" + ref.origin);
}

std::string lastError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

class CredentialStore final : public KeyStore {
 public:
  std::string name() const override { return "Credential Manager"; }

  Result<std::optional<std::string>> read(const KeyRef& ref) override {
    std::wstring target = targetName(ref);
    PCREDENTIALW cred = nullptr;
    // A missing credential is a normal empty answer; other failures are errors, which StoredKey
    // passes over on its way to the file.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      if (GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return fail(lastError("CredReadW"));
    }
    // The blob is sized by CredentialBlobSize and need not end in a zero, so the length is passed.
    // The copy has to be made before CredFree releases the memory.
    std::string key(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return std::optional<std::string>{key};
  }

  Status write(const KeyRef& ref, const std::string& key) override {
    std::wstring target = targetName(ref);
    std::wstring user = wide(ref.profile);
    // The structure only borrows pointers: target, user and key must stay alive until CredWriteW
    // returns. An existing credential with the same target and type is replaced.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    // The key's UTF-8 bytes, as read() returns them.
    cred.CredentialBlobSize = static_cast<DWORD>(key.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(key.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) return fail(lastError("CredWriteW"));
    return {};
  }

  Result<bool> erase(const KeyRef& ref) override {
    std::wstring target = targetName(ref);
    if (CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
    // Nothing to delete is a successful false, which EraseKey can tell from a real failure.
    if (GetLastError() == ERROR_NOT_FOUND) return false;
    return fail(lastError("CredDeleteW"));
  }
};

}  // namespace

std::unique_ptr<KeyStore> SystemKeyStore(bool) { return std::make_unique<CredentialStore>(); }

}  // namespace quillora::config
