#include "builder/merge.hpp"

#include <algorithm>
#include <cstdio>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "json/json.hpp"

namespace quillora::builder {
namespace {

using nlohmann::json;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

template <class List>
bool contains(const List& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

Result<std::string> readFile(const std::string& path) {
  // fopen stops at the first NUL, so a path with one inside would open a different, shorter name.
  if (path.find('\0') != std::string::npos) {
    return fail(errorf("opening --from-json file: {}: {}", path, errnoText(EINVAL)));
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(errorf("opening --from-json file: {}: {}", path, errnoText(errno)));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    content.append(buf, n);
    // A short read means the end or an error, and ferror tells which. A file of exactly 64 KiB
    // takes one more pass, which reads 0 bytes.
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return fail(errorf("reading --from-json: {}", errnoText(errno)));
      return content;
    }
  }
}

Result<std::string> readStream(std::istream* in) {
  if (in == nullptr) return fail("reading --from-json: no standard input");
  std::string content;
  char buf[64 * 1024];
  // A stream already read to its end gives nothing here, and the empty text fails to parse.
  while (in->read(buf, sizeof buf) || in->gcount() > 0) {
    // The last block makes read() fail but still counts in gcount(): 70000 bytes arrive as 65536
    // and then 4464.
    content.append(buf, static_cast<std::size_t>(in->gcount()));
  }
  if (in->bad()) return fail("reading --from-json: read error on standard input");
  return content;
}

Result<json> parseDocument(const std::string& content) {
  auto parsed = quillora::json::ReadWholeJSON(content);
  if (!parsed) return fail(Error::wrap("parsing --from-json: ", parsed.error()));
  json doc = std::move(*parsed);
  // null is refused like any other non-object: a document that says nothing is more likely a
  // mistake upstream (a filter that matched nothing) than a wish to send the options alone.
  if (!doc.is_object()) {
    return fail(errorf("parsing --from-json: expected a JSON object, got {}", doc.type_name()));
  }
  return doc;
}

}  // namespace

json toMap(const json& v) { return v.is_object() ? v : json::object(); }

json toSlice(const json& v) { return v.is_array() ? v : json::array(); }

// Keeps the first of equal values and their order: ["a", "b", "a"] gives ["a", "b"].
json deduplicateSlice(const json& arr) {
  json out = json::array();
  for (const json& v : arr) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

json mergeBody(json document, const json& body) {
  auto documentValue = [&](const std::string& key) {
    auto it = document.find(key);
    return it == document.end() ? json() : *it;
  };
  for (const auto& [key, value] : body.items()) {
    if (contains(kListKeys, key)) {
      // A chapters URL names the whole list: it cannot be appended to, so it wins like any
      // single value instead of being dropped.
      if (value.is_string()) {
        document[key] = value;
        continue;
      }
      // The document's items come first. If it holds something other than an array here, toSlice
      // drops that and the body's items stand alone.
      json merged = toSlice(documentValue(key));
      if (value.is_array()) merged.insert(merged.end(), value.begin(), value.end());
      document[key] = std::move(merged);
    } else if (contains(kSectionKeys, key)) {
      json merged = toMap(documentValue(key));
      const json options = toMap(value);
      for (const auto& [k, v] : options.items()) {
        if (key == "metadata" && k == "tags") {
          json tags = toSlice(merged.contains("tags") ? merged["tags"] : json());
          if (v.is_array()) tags.insert(tags.end(), v.begin(), v.end());
          // Document tags ["a", "b"] and option tags ["b", "c"] give ["a", "b", "c"]. Duplicates
          // within the document's own tags go too.
          merged["tags"] = deduplicateSlice(tags);
        } else {
          // The option wins, and the section's other keys stay. A nested object is replaced whole,
          // not merged.
          merged[k] = v;
        }
      }
      document[key] = std::move(merged);
    } else {
      document[key] = value;
    }
  }
  return document;
}

Result<json> MergeFromJSON(const std::string& source, const json& body, const IO& io) {
  auto content = source == "-" ? readStream(io.in) : readFile(source);
  if (!content) return fail(content.error());
  auto document = parseDocument(*content);
  if (!document) return fail(document.error());
  return mergeBody(std::move(*document), body);
}

}  // namespace quillora::builder
