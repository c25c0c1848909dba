#include "output/jq.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <jq.h>
// jv.h defines a static function that calls jv_get_kind; unoptimised builds keep it, and the
// library is opened at run time, so the reference must not need the library at link time.
#pragma weak jv_get_kind

#include <algorithm>
#include <string>
#include <vector>

namespace quillora::output {

// Every libjq function the filter calls.
// clang-format off
#define QUILLORA_JQ_FUNCTIONS(X)                                                        \
  X(jq_init) X(jq_set_error_cb) X(jq_compile) X(jq_start) X(jq_next) X(jq_teardown)     \
  X(jq_halted) X(jq_get_exit_code) X(jq_get_error_message) X(jq_set_attr)               \
  X(jv_parse_sized) X(jv_get_kind) X(jv_invalid_has_msg) X(jv_invalid_get_msg)          \
  X(jv_string_value) X(jv_string_length_bytes) X(jv_number_value) X(jv_dump_string)     \
  X(jv_string) X(jv_array) X(jv_copy) X(jv_free) X(jv_null) X(jv_object)                \
  X(jv_parser_new) X(jv_parser_set_buf) X(jv_parser_next) X(jv_parser_free)             \
  X(jv_array_length) X(jv_array_get) X(jv_array_set) X(jv_object_set)                   \
  X(jv_object_iter) X(jv_object_iter_next) X(jv_object_iter_valid)                      \
  X(jv_object_iter_key) X(jv_object_iter_value)
// clang-format on

struct JqApi {
// Inside decltype the function is named but not used, so the field gets its type from jq.h without
// a link-time reference to the library.
#define QUILLORA_JQ_FIELD(name) decltype(&::name) name = nullptr;
  QUILLORA_JQ_FUNCTIONS(QUILLORA_JQ_FIELD)
#undef QUILLORA_JQ_FIELD
};

Result<std::shared_ptr<const JqApi>> LoadJq(const char* library) {
  auto failure = [&] {
    const char* why = dlerror();
    return fail(fmt::format("cannot load libjq ({}): {}; install the libjq1 package", library,
                            why != nullptr ? why : "unknown error"));
  };
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a run. On success the
  // handle stays open, because the pointers in the table lead into the library.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return failure();
  auto api = std::make_shared<JqApi>();
// One missing function fails the whole load. The message is built before dlclose, which could
// replace the text dlerror holds.
#define QUILLORA_JQ_RESOLVE(name)                                       \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name)); \
  if (api->name == nullptr) {                                           \
    auto err = failure();                                               \
    dlclose(lib);                                                       \
    return err;                                                         \
  }
  QUILLORA_JQ_FUNCTIONS(QUILLORA_JQ_RESOLVE)
#undef QUILLORA_JQ_RESOLVE
  return std::shared_ptr<const JqApi>(std::move(api));
}

namespace {

Result<const JqApi*> jqApi() {
  // Loaded on the first call only; a failure is kept as well and not tried again. The static owner
  // keeps the returned pointer valid.
  static const auto loaded = LoadJq(kJqLibrary);
  if (!loaded) return fail(loaded.error());
  return loaded->get();
}

// The text of a message jq hands over (a string, or any other value as JSON); takes `v`.
std::string messageText(const JqApi& jq, jv v) {
  std::string text;
  if (jq.jv_get_kind(v) == JV_KIND_STRING) {
    // The length call consumes a reference, hence the copy; jv_string_value does not. Taking the
    // length keeps NUL bytes inside the text.
    text.assign(jq.jv_string_value(v),
                static_cast<std::size_t>(jq.jv_string_length_bytes(jq.jv_copy(v))));
    jq.jv_free(v);
  } else {
    // The dump consumes v. The characters belong to dumped, so they are copied out before it is
    // freed.
    jv dumped = jq.jv_dump_string(v, 0);
    text = jq.jv_string_value(dumped);
    jq.jv_free(dumped);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct CompileErrors {
  const JqApi* jq;
  std::vector<std::string> messages;
};

// Each message without jq's prefix and trailing blanks; the closing count ("jq: 1 compile
// error") adds nothing.
void collectError(void* data, jv msg) {
  auto* errors = static_cast<CompileErrors*>(data);
  std::string text = messageText(*errors->jq, msg);
  // The longer prefix must go first: what still starts with "jq: " afterwards is not an error text
  // and is dropped.
  if (text.starts_with("jq: error: ")) text.erase(0, 11);
  if (text.starts_with("jq: ")) return;
  std::string cleaned;
  // Running up to and including size() handles the last line, which has no line break: "a  ", a
  // break and "b" are cut at 3 and 5, giving "a" and "b", and start is then 6.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, nl - start);
    line = line.substr(0, line.find_last_not_of(" \t") + 1);
    if (!cleaned.empty()) cleaned += '\n';
    cleaned += line;
    start = nl + 1;
  }
  errors->messages.push_back(std::move(cleaned));
}

// libjq 1.6 takes error(null) for `empty`, so a program that fails that way would end as if it
// had succeeded. Ahead of the user's program error/1 and error/0 are defined again: a null
// message becomes the message "null", the form any other value that is not a string has in our
// errors. On one line, so that jq's line numbers stay those of the user's program.
constexpr std::string_view kErrorPrelude =
    "def __quillora_error($m): error($m); "
    "def error($m): if $m == null then __quillora_error(\"null\") else __quillora_error($m) end; "
    "def error: error(.); ";

}  // namespace

struct JqProgram {
  const JqApi& api;
  jq_state* state;
};

void JqProgramDeleter::operator()(JqProgram* p) const {
  p->api.jq_teardown(&p->state);
  delete p;
}

Result<std::unique_ptr<JqProgram, JqProgramDeleter>> CompileJq(std::string_view program) {
  auto api = jqApi();
  if (!api) return fail(api.error());
  const JqApi& jq = **api;
  jq_state* state = jq.jq_init();
  if (state == nullptr) return fail("cannot start jq: out of memory");
  std::unique_ptr<JqProgram, JqProgramDeleter> compiled(new JqProgram{jq, state});
  // Without a search path libjq aborts on an import.
  jq.jq_set_attr(state, jq.jv_string("JQ_LIBRARY_PATH"), jq.jv_array());
  CompileErrors errors{&jq, {}};
  jq.jq_set_error_cb(state, collectError, &errors);
  int ok = jq.jq_compile(state, (std::string(kErrorPrelude) + std::string(program)).c_str());
  if (ok == 0) {
    // The messages are those of the program alone; one that must come first (a module
    // directive) compiles only without the prelude.
    errors.messages.clear();
    ok = jq.jq_compile(state, std::string(program).c_str());
  }
  jq.jq_set_error_cb(state, nullptr, nullptr);
  if (ok == 0) {
    std::string why = fmt::format("{}", fmt::join(errors.messages, "\n"));
    return fail(
        usageError(Error("invalid --jq expression: " + (why.empty() ? "cannot compile" : why))));
  }
  return compiled;
}

namespace {

bool isContainer(const JqApi& jq, jv v) {
  const jv_kind kind = jq.jv_get_kind(v);
  return kind == JV_KIND_ARRAY || kind == JV_KIND_OBJECT;
}

std::string_view stringOf(const JqApi& jq, jv s) {
  return {jq.jv_string_value(s),
          static_cast<std::size_t>(jq.jv_string_length_bytes(jq.jv_copy(s)))};
}

bool keysInOrder(const JqApi& jq, jv object) {
  jv previous = jq.jv_null();
  bool ordered = true;
  for (int i = jq.jv_object_iter(object); ordered && jq.jv_object_iter_valid(object, i);
       i = jq.jv_object_iter_next(object, i)) {
    jv key = jq.jv_object_iter_key(object, i);
    ordered =
        jq.jv_get_kind(previous) == JV_KIND_NULL || stringOf(jq, previous) < stringOf(jq, key);
    jq.jv_free(previous);
    previous = key;
  }
  jq.jv_free(previous);
  return ordered;
}

// Takes `v`. Every object with its keys in byte order, as our reader keeps them, so that a text
// iterates and prints as our value of it does. A member is taken out before it is sorted, so that
// libjq never copies a container that is still shared.
jv sortKeys(const JqApi& jq, jv v) {
  if (jq.jv_get_kind(v) == JV_KIND_ARRAY) {
    const int n = jq.jv_array_length(jq.jv_copy(v));
    for (int i = 0; i < n; ++i) {
      jv item = jq.jv_array_get(jq.jv_copy(v), i);
      if (!isContainer(jq, item)) {
        jq.jv_free(item);
        continue;
      }
      v = jq.jv_array_set(v, i, jq.jv_null());
      v = jq.jv_array_set(v, i, sortKeys(jq, item));
    }
    return v;
  }
  if (jq.jv_get_kind(v) != JV_KIND_OBJECT) return v;
  if (keysInOrder(jq, v)) {
    // Only the members that hold containers are taken out and put back, in their places.
    for (int i = jq.jv_object_iter(v); jq.jv_object_iter_valid(v, i);
         i = jq.jv_object_iter_next(v, i)) {
      jv member = jq.jv_object_iter_value(v, i);
      if (!isContainer(jq, member)) {
        jq.jv_free(member);
        continue;
      }
      jv key = jq.jv_object_iter_key(v, i);
      v = jq.jv_object_set(v, jq.jv_copy(key), jq.jv_null());
      v = jq.jv_object_set(v, key, sortKeys(jq, member));
    }
    return v;
  }
  // Rebuilt in key order; once the old object is gone the members are ours alone.
  std::vector<std::pair<jv, jv>> members;
  for (int i = jq.jv_object_iter(v); jq.jv_object_iter_valid(v, i);
       i = jq.jv_object_iter_next(v, i))
    members.emplace_back(jq.jv_object_iter_key(v, i), jq.jv_object_iter_value(v, i));
  jq.jv_free(v);
  std::sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
    return stringOf(jq, a.first) < stringOf(jq, b.first);
  });
  jv out = jq.jv_object();
  for (auto& [key, member] : members)
    out = jq.jv_object_set(out, key, isContainer(jq, member) ? sortKeys(jq, member) : member);
  return out;
}

// Runs the program on `input` (taken) and writes its results.
Status runOn(const JqApi& jq, jq_state* state, std::ostream& out, jv input) {
  jq.jq_start(state, sortKeys(jq, input), 0);
  while (true) {
    jv result = jq.jq_next(state);
    const jv_kind kind = jq.jv_get_kind(result);
    if (kind == JV_KIND_INVALID) {
      if (jq.jq_halted(state)) {
        jq.jv_free(result);
        // halt ends quietly; halt_error fails with its message.
        jv code = jq.jq_get_exit_code(state);
        const bool failed =
            jq.jv_get_kind(code) != JV_KIND_INVALID &&
            !(jq.jv_get_kind(code) == JV_KIND_NUMBER && jq.jv_number_value(code) == 0);
        jq.jv_free(code);
        jv msg = jq.jq_get_error_message(state);
        if (!failed) {
          jq.jv_free(msg);
          return {};
        }
        return fail(messageText(jq, msg));
      }
      if (!jq.jv_invalid_has_msg(jq.jv_copy(result))) {
        jq.jv_free(result);
        return {};
      }
      return fail(messageText(jq, jq.jv_invalid_get_msg(result)));
    }
    if (kind == JV_KIND_STRING) {
      out.write(jq.jv_string_value(result), jq.jv_string_length_bytes(jq.jv_copy(result)));
      jq.jv_free(result);
    } else {
      jv dumped = jq.jv_dump_string(result, 0);
      out << jq.jv_string_value(dumped);
      jq.jv_free(dumped);
    }
    out << '\n';
  }
}

Error notJSON(const JqApi& jq, jv invalid) {
  return Error("the result is not JSON: " + messageText(jq, jq.jv_invalid_get_msg(invalid)));
}

}  // namespace

Status RunJq(JqProgram& program, std::ostream& out, std::string_view jsonText) {
  const JqApi& jq = program.api;
  if (jsonText.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  jv input = jq.jv_parse_sized(jsonText.data(), static_cast<int>(jsonText.size()));
  if (jq.jv_get_kind(input) == JV_KIND_INVALID) return fail(notJSON(jq, input));
  return runOn(jq, program.state, out, input);
}

Status RunJq(JqProgram& program, std::ostream& out, json::ChunkedText jsonText) {
  const JqApi& jq = program.api;
  std::unique_ptr<jv_parser, decltype(jq.jv_parser_free)> parser(jq.jv_parser_new(0),
                                                                 jq.jv_parser_free);
  // Each piece is let go of once the parser has read it: only libjq's value stays.
  while (!jsonText.empty()) {
    const std::string piece = jsonText.takeFront();
    jq.jv_parser_set_buf(parser.get(), piece.data(), static_cast<int>(piece.size()),
                         jsonText.empty() ? 0 : 1);
    while (true) {
      jv v = jq.jv_parser_next(parser.get());
      if (jq.jv_get_kind(v) != JV_KIND_INVALID) {
        if (auto st = runOn(jq, program.state, out, v); !st) return st;
        continue;
      }
      if (jq.jv_invalid_has_msg(jq.jv_copy(v))) return fail(notJSON(jq, v));
      jq.jv_free(v);
      break;
    }
  }
  return {};
}

}  // namespace quillora::output
