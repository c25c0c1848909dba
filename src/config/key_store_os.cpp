// The Secret Service through libsecret, opened with dlopen on first use: commands that never
// need the key never load it, and a machine without it simply has no keyring.
#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "config/key_store.hpp"

namespace quillora::config {

namespace {

constexpr auto kAnswerWithin = std::chrono::seconds(3);
constexpr const char* kLibrary = "libsecret-1.so.0";

// clang-format off
#define QUILLORA_SECRET_FUNCTIONS(X)                                                           \
  X(secret_service_get_sync) X(secret_collection_for_alias_sync) X(secret_collection_get_locked) \
  X(secret_service_search_sync) X(secret_item_get_secret) X(secret_item_get_locked)           \
  X(secret_value_get_text) X(secret_value_new) X(secret_value_unref)                          \
  X(secret_service_store_sync) X(secret_service_clear_sync)                                   \
  X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_str_hash)              \
  X(g_str_equal) X(g_cancellable_new) X(g_cancellable_cancel) X(g_object_unref)               \
  X(g_error_free) X(g_list_free)
// clang-format on

struct SecretApi {
#define QUILLORA_SECRET_FIELD(name) decltype(&::name) name = nullptr;
  QUILLORA_SECRET_FUNCTIONS(QUILLORA_SECRET_FIELD)
#undef QUILLORA_SECRET_FIELD
};

Result<const SecretApi*> loadSecret() {
  static const Result<SecretApi> loaded = []() -> Result<SecretApi> {
    auto failure = [] {
      const char* why = dlerror();
      return fail(fmt::format("cannot load libsecret: {}", why != nullptr ? why : "unknown"));
    };
    // Never closed: a call that outlived its time limit may still be running in it.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return failure();
    SecretApi api;
#define QUILLORA_SECRET_RESOLVE(name)                                 \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
  if (api.name == nullptr) return failure();
    QUILLORA_SECRET_FUNCTIONS(QUILLORA_SECRET_RESOLVE)
#undef QUILLORA_SECRET_RESOLVE
    return api;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

// Without a session bus GDBus would try to start one; no bus means no keyring, found at once.
bool haveSessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == 0) return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.quillora.ApiKey";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return s;
}

std::string errorText(const SecretApi& api, GError* err) {
  if (err == nullptr) return "unknown error";
  std::string text = err->message != nullptr ? err->message : "unknown error";
  api.g_error_free(err);
  return text;
}

// What a call on the keyring's thread hands back.
struct Answer {
  bool ok = false;
  std::string value;  // the secret read, or "1" for an entry erased
  bool found = false;
  std::string error;
};

// One keyring operation on a thread of its own, waited for at most kAnswerWithin: a Secret
// Service that never answers (or a prompt nobody sees) must not hold the command. The thread
// owns copies of everything it uses, since it may outlive the wait.
Answer bounded(const SecretApi& api, std::function<Answer(GCancellable*)> body) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
  };
  auto shared = std::make_shared<Shared>();
  GCancellable* cancel = api.g_cancellable_new();
  // The waiting side lets go of `cancel`, and only once the worker is done with it.
  std::thread([shared, cancel, body = std::move(body)] {
    Answer a = body(cancel);
    std::lock_guard lock(shared->m);
    shared->answer = std::move(a);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, kAnswerWithin, [&] { return shared->done; })) {
    api.g_cancellable_cancel(cancel);  // left alive for the worker that may still hold it
    return Answer{false, "", false, "the Secret Service did not answer within 3 s"};
  }
  api.g_object_unref(cancel);
  return shared->answer;
}

class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(bool terminal) : terminal_(terminal) {}

  std::string name() const override { return "Secret Service"; }

  Result<std::optional<std::string>> read(const KeyRef& ref) override {
    auto a = run(ref, [](const SecretApi& api, SecretService* service, GHashTable* attrs,
                         GCancellable* cancel) {
      GError* err = nullptr;
      auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS);
      GList* items = api.secret_service_search_sync(service, &schema(), attrs, flags, cancel, &err);
      if (err != nullptr) return Answer{false, "", false, errorText(api, err)};
      Answer a{true, "", false, ""};
      if (items != nullptr) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (api.secret_item_get_locked(item)) {
          a = Answer{false, "", false, "the keyring is locked"};
        } else if (SecretValue* value = api.secret_item_get_secret(item)) {
          const char* text = api.secret_value_get_text(value);
          a.value = text != nullptr ? text : "";
          a.found = text != nullptr;
          api.secret_value_unref(value);
        }
        for (GList* l = items; l != nullptr; l = l->next) api.g_object_unref(l->data);
        api.g_list_free(items);
      }
      return a;
    });
    if (!a.ok) return fail(a.error);
    if (!a.found) return std::optional<std::string>{};
    return std::optional<std::string>{a.value};
  }

  Status write(const KeyRef& ref, const std::string& key) override {
    std::string label = fmt::format("quillora API key ({} at {})", ref.profile, ref.origin);
    auto a = run(ref, [key, label](const SecretApi& api, SecretService* service, GHashTable* attrs,
                                   GCancellable* cancel) {
      SecretValue* value = api.secret_value_new(key.c_str(), -1, "text/plain");
      GError* err = nullptr;
      bool ok = api.secret_service_store_sync(service, &schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, cancel, &err);
      api.secret_value_unref(value);
      if (!ok) return Answer{false, "", false, errorText(api, err)};
      return Answer{true, "", false, ""};
    });
    if (!a.ok) return fail(a.error);
    return {};
  }

  Result<bool> erase(const KeyRef& ref) override {
    auto a = run(ref, [](const SecretApi& api, SecretService* service, GHashTable* attrs,
                         GCancellable* cancel) {
      GError* err = nullptr;
      bool removed = api.secret_service_clear_sync(service, &schema(), attrs, cancel, &err);
      // Nothing to clear is no error.
      if (err != nullptr) return Answer{false, "", false, errorText(api, err)};
      return Answer{true, "", removed, ""};
    });
    if (!a.ok) return fail(a.error);
    return a.found;
  }

 private:
  using Body = std::function<Answer(const SecretApi&, SecretService*, GHashTable*, GCancellable*)>;

  // Connects, checks that the default collection is there and unlocked, and runs `body` with
  // the entry's attributes; all of it within the time limit.
  Answer run(const KeyRef& ref, Body body) {
    if (unavailable_) return Answer{false, "", false, *unavailable_};
    if (!haveSessionBus()) return remember("no D-Bus session bus");
    auto api = loadSecret();
    if (!api) return remember(api.error().message());
    const SecretApi* lib = *api;
    // Off a terminal a locked keyring would raise a prompt nobody answers.
    bool terminal = terminal_;
    Answer a = bounded(*lib, [lib, ref, body = std::move(body), terminal](GCancellable* cancel) {
      const SecretApi& s = *lib;
      GError* err = nullptr;
      auto flags = static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                   SECRET_SERVICE_LOAD_COLLECTIONS);
      SecretService* service = s.secret_service_get_sync(flags, cancel, &err);
      if (service == nullptr) return Answer{false, "", false, errorText(s, err)};
      SecretCollection* collection = s.secret_collection_for_alias_sync(
          service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
      if (collection == nullptr) {
        s.g_object_unref(service);
        return Answer{false, "", false,
                      err != nullptr ? errorText(s, err) : "the keyring has no default collection"};
      }
      bool locked = s.secret_collection_get_locked(collection);
      s.g_object_unref(collection);
      if (locked && !terminal) {
        s.g_object_unref(service);
        return Answer{false, "", false, "the keyring is locked"};
      }
      GHashTable* attrs = s.g_hash_table_new(s.g_str_hash, s.g_str_equal);
      s.g_hash_table_insert(attrs, const_cast<char*>("application"), const_cast<char*>("quillora"));
      s.g_hash_table_insert(attrs, const_cast<char*>("profile"),
                            const_cast<char*>(ref.profile.c_str()));
      s.g_hash_table_insert(attrs, const_cast<char*>("origin"),
                            const_cast<char*>(ref.origin.c_str()));
      Answer a = body(s, service, attrs, cancel);
      s.g_hash_table_unref(attrs);
      s.g_object_unref(service);
      return a;
    });
    // A keyring that failed once is not asked again in this run: every ask could cost the
    // whole time limit.
    if (!a.ok) unavailable_ = a.error;
    return a;
  }

  Answer remember(std::string why) {
    unavailable_ = why;
    return Answer{false, "", false, std::move(why)};
  }

  bool terminal_;
  std::optional<std::string> unavailable_;
};

}  // namespace

std::unique_ptr<KeyStore> SystemKeyStore(bool terminal) {
  return std::make_unique<SecretServiceStore>(terminal);
}

}  // namespace quillora::config
