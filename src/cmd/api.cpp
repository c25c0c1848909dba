// api PATH: any endpoint of the service, with the key, retries, the envelope and the output
// modes handled as for every other command.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "flags/parsers.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

namespace {

using nlohmann::json;

// Pages of this many items when the path names no limit of its own.
constexpr long long kPageSize = 100;

// plan() upper-cases -X before it looks here, so "delete" passes as DELETE. The completions of
// --method in addApiCommand repeat these five names and have to change along with them.
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Marks a message as a mistake in the command line, as opposed to the plain errors that reading a
// file or sending a request gives.
Error usage(std::string message) { return usageError(Error(std::move(message))); }

bool hasControls(std::string_view s) {
  // The bytes are read as unsigned char because a plain char may be signed: the first byte of "é"
  // in UTF-8, 0xC3, would then be negative, compare below 0x20 and make every accented name count
  // as a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Reads a whole input into memory: the rest of standard input for "-", the named file otherwise.
// `what` goes into the error text alone, so the message can say which option the name came from.
Result<std::string> readInput(const std::string& name, const Run& run, std::string_view what) {
  if (name == "-") {
    if (run.io.in == nullptr) return fail(errorf("reading {}: no standard input", what));
    return std::string(std::istreambuf_iterator<char>(*run.io.in), {});
  }
  // The deleter closes the file on each way out below, the error returns included. A failed open
  // leaves the pointer null, and fclose is then not called.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return fail(errorf("reading {} {}: {}", what, name, std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file.get())) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so the loop cannot tell them
  // apart. On Linux, for example, a directory opens for reading and fails just here; without this
  // check it would pass for an empty file.
  if (std::ferror(file.get()))
    return fail(errorf("reading {} {}: {}", what, name, std::strerror(errno)));
  return out;
}

// The scheme of an absolute address, in lower case; empty for a path.
std::string schemeOf(std::string_view s) {
  const auto end = s.find("://");
  if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return "";
  for (char c : s.substr(0, end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  return text::ToLower(s.substr(0, end));
}

// "Name: value" with a token for a name and no line breaks. The key is the client's to send.
Result<std::string> checkHeader(const std::string& h) {
  // With no colon, substr takes the whole text as the name; that case is refused below together
  // with bad names, so the value is cut out only when a colon is known to exist.
  const auto colon = h.find(':');
  const std::string name = text::TrimSpace(h.substr(0, colon));
  const bool token =
      !name.empty() && name.find_first_of(" \t()<>@,;:\\\"/[]?={}") == std::string::npos;
  // Control characters are looked for in the whole line, value included: a line break in the value
  // would start a second header in the request. A tab counts as one too.
  if (colon == std::string::npos || !token || hasControls(h))
    return fail(usage(fmt::format("invalid header {}: use -H 'Name: value'", text::Quote(h))));
  // Header names do not depend on case, and the name was trimmed above, so "AUTHORIZATION : x" is
  // caught as well.
  if (text::ToLower(name) == "authorization")
    return fail(usage(
        "the Authorization header carries the API key and cannot be set with -H; use --api-key "
        "to send another key"));
  // Brings the spacing to one form: "X-Id:7" becomes "X-Id: 7". Just the first colon splits, so a
  // value such as "a:b" stays whole.
  return name + ": " + text::TrimSpace(h.substr(colon + 1));
}

// The query as a list instead of a map, so repeated keys and their order survive. Whoever adds a
// pair has to escape it first, because text() joins the pairs as they are.
struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;  // escaped, in order
  std::string text() const {
    std::string out;
    // Each pair adds at least a "=", so `out` is empty for the first pair alone and the "&" lands
    // between pairs. A key without a value is written as "key=".
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
  }
  // Takes out the last value of `key`, if any.
  std::optional<std::string> take(std::string_view key) {
    std::optional<std::string> v;
    // Removes every pair with this key, not just the one returned: "limit=5&limit=10" gives 10 and
    // leaves no limit behind to clash with the one paginate() adds. Keys are compared in their
    // escaped form.
    std::erase_if(pairs, [&](const auto& p) {
      if (p.first != key) return false;
      v = p.second;
      return true;
    });
    return v;
  }
};

// Splits a query the user typed without decoding it, since it is already escaped. "a=1&&b" gives
// (a, 1) and (b, ""): empty parts are dropped. The pairs are copies, so the text viewed may change
// afterwards.
Query parseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (part.empty()) continue;
    // Splits at the first "=", so "a=b=c" is the key "a" with the value "b=c".
    const auto eq = part.find('=');
    out.pairs.emplace_back(std::string(part.substr(0, eq)),
                           eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
  }
  return out;
}

// One -f or -F option: where it goes, and the value after typing or reading a file. The text in
// `arg` is what the user wrote, so later steps take `value`.
struct Field {
  flags::FieldArg arg;
  json value;
};

// -f fields as strings, then -F fields typed or read from a file.
Result<std::vector<Field>> readFields(const ApiOptions& o, const Run& run) {
  std::vector<Field> out;
  for (const auto* list : {&*o.fields, &*o.typedFields}) {
    // Both lists have the same element type, so the address tells which one is being read. All -f
    // fields come before all -F fields, whatever their order on the command line.
    const bool typed = list == &*o.typedFields;
    for (const std::string& f : *list) {
      auto arg = flags::ParseFieldArg(f);
      if (!arg) return fail(usageError(arg.error()));
      json value = arg->Value;
      // The "@" has a meaning for -F alone; -f a=@x sends the text "@x". What a file holds stays a
      // string and is not typed: a file containing 5 gives "5", while -F a=5 goes through
      // TypedFieldValue.
      if (typed && arg->Value.starts_with('@')) {
        auto content = readInput(arg->Value.substr(1), run, "field file");
        if (!content) return fail(content.error());
        value = std::move(*content);
      } else if (typed) {
        value = flags::TypedFieldValue(arg->Value);
      }
      out.push_back({std::move(*arg), std::move(value)});
    }
  }
  return out;
}

// What the request is made of, before any page of it is sent.
struct Plan {
  std::string method;
  std::string target;  // path or address, without the query
  Query query;
  std::optional<std::string> body;
  std::vector<std::string> headers;
};

// Checks the options and turns them into one request. The checks on the path come before files and
// standard input are read, so a mistyped path is reported without waiting for input.
Result<Plan> plan(const ApiOptions& o, Run& run) {
  Plan p;
  // Counts the typed fields that name standard input, plus one if --input does: -F a=@- with
  // --input - makes 2 and is refused. The second reader would find the stream already at its end.
  const auto fromStdin =
      std::ranges::count(*o.typedFields, true,
                         [](const std::string& f) { return f.ends_with("=@-"); }) +
      (o.input.Changed() && *o.input == "-");
  if (fromStdin > 1)
    return fail(usage("standard input can be read only once: give one @- or --input -"));
  // A space or a line break would end the target early in the request line, so both have to come
  // escaped, as %20 for example.
  if (o.path.empty() || hasControls(o.path) || o.path.find(' ') != std::string::npos)
    return fail(usage(fmt::format("invalid path {}: give an endpoint such as /api/user.json",
                                  text::Quote(o.path))));
  std::string path = o.path;
  const auto question = path.find('?');
  if (question != std::string::npos) {
    p.query = parseQuery(std::string_view(path).substr(question + 1));
    path.resize(question);
  }
  // A relative path goes to the service by construction; an absolute address must first prove to
  // have the same origin. Schemes other than http and https count as foreign without asking the
  // client.
  if (const std::string scheme = schemeOf(path); !scheme.empty()) {
    auto same =
        scheme == "http" || scheme == "https" ? run.client().SameOrigin(path) : Result<bool>(false);
    if (!same) return fail(same.error());
    if (!*same)
      return fail(usage(fmt::format(
          "refusing {}: the API key is only sent to {}; give a path such as /api/user.json",
          text::Printable(client::maskURL(path)),
          text::Printable(client::maskURL(run.client().BaseURL)))));
    p.target = path;
  } else {
    // Relative to the API root; a path that names it already keeps it.
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // "user.json", "/user.json" and "api/user.json" all become "/api/user.json". The slash in the
    // test matters: "apis/x" does not name the root and becomes "/api/apis/x".
    p.target = rest.starts_with("api/") || rest == "api" ? "/" + std::string(rest)
                                                         : "/api/" + std::string(rest);
  }

  for (const std::string& h : *o.headers) {
    auto line = checkHeader(h);
    if (!line) return fail(line.error());
    p.headers.push_back(std::move(*line));
  }

  auto fields = readFields(o, run);
  if (!fields) return fail(fields.error());

  if (o.input.Changed()) {
    auto text = readInput(*o.input, run, "--input");
    if (!text) return fail(text.error());
    // Parsed just to check it. The body is the text as read, so the spacing, key order and
    // spelling of numbers are not rewritten.
    if (auto v = quillora::json::ReadWholeJSON(*text); !v)
      return fail(usageError(wrapf(v.error(), "--input is not JSON: ")));
    p.body = std::move(*text);
  }
  // Pages are read; fields then narrow the query.
  const bool wantsBody = !*o.paginate && (p.body || !fields->empty());
  // An explicit -X wins. Without it, a body or fields make a POST, but under --paginate the method
  // stays GET and the fields go into the query.
  p.method = o.method.Changed() ? text::ToUpper(*o.method) : wantsBody ? "POST" : "GET";
  // Every answer of the service has a body to print: HEAD and the like have none.
  if (std::ranges::find(kMethods, p.method) == std::end(kMethods))
    return fail(usage(fmt::format("invalid method {}: use GET, POST, PUT, PATCH or DELETE",
                                  text::Quote(*o.method))));
  if (*o.paginate && p.method != "GET")
    return fail(usage("--paginate follows pages of a GET; it cannot be used with -X " + p.method));

  // With a body of its own, or for a GET, the fields go into the query string.
  if (p.body || p.method == "GET") {
    // Fields follow the pairs already in the path's query. A string goes in bare, without JSON
    // quotes, null becomes an empty value, and 5 or true is written as text.
    for (auto& f : *fields) {
      const std::string v = f.value.is_string() ? f.value.get<std::string>()
                            : f.value.is_null() ? ""
                                                : text::FormatValue(f.value);
      // parseQuery keeps the escapes the user typed, while fields arrive as raw text; escaping
      // them here gives all pairs the same form.
      p.query.pairs.emplace_back(text::QueryEscape(f.arg.Key), text::QueryEscape(v));
    }
  } else if (!fields->empty()) {
    // Reached with fields, no --input and a method other than GET, so -X DELETE with fields sends
    // a body too. PlaceField builds up one object, in the order of readFields, and may refuse a
    // field that does not fit.
    json body = json::object();
    for (auto& f : *fields)
      if (auto st = flags::PlaceField(body, f.arg, std::move(f.value)); !st)
        return fail(usageError(st.error()));
    auto text = quillora::json::WriteJSON(body, false);
    if (!text) return fail(wrapf(text.error(), "marshaling request: "));
    p.body = std::move(*text);
  }
  return p;
}

// The status line and headers of an answer on standard error, made safe for a terminal.
void showHead(const Run& run, const client::RawAnswer& a) {
  std::ostream& err = *run.io.err;
  err << text::Printable(a.statusLine) << "\n";
  for (const std::string& h : a.headers) err << text::Printable(h) << "\n";
  // The blank line parts the head from what follows, another page's head included. The flush gets
  // it out before the data is printed on standard output.
  err << "\n" << std::flush;
}

// Sends the plan once and returns the data inside the envelope. The query is a separate argument
// so that paginate() can change it per page and leave the rest of the plan alone.
Result<json> send(const Plan& p, const Query& query, bool include, Run& run) {
  const std::string q = query.text();
  client::RawRequest r{p.method, q.empty() ? p.target : p.target + "?" + q, p.body, p.headers};
  auto answer = run.client().Send(r);
  if (!answer) return fail(answer.error());
  // Shown before the envelope is looked at, so -i also shows the head of an answer that turns out
  // to be an error.
  if (include) showHead(run, *answer);
  if (!answer->envelope) return fail(answer->envelope.error());
  if (auto e = client::envelopeError(*answer->envelope)) return fail(std::move(*e));
  return std::move(answer->envelope->Data);
}

// Collects the pages into one array. Nothing is printed until the last page is in, so a failure on
// a later page discards the earlier ones.
Result<json> paginate(const Plan& p, bool include, Run& run) {
  Query query = p.query;
  // Takes the key out of the query, as each page adds its own. The fallback also decides about
  // zero: a limit of 0 is refused because its fallback is 100, an offset of 0 is accepted because
  // its fallback is 0.
  auto count = [&](const char* key, long long fallback) -> Result<long long> {
    auto v = query.take(key);
    if (!v) return fallback;
    auto n = text::ParseIntText(*v);
    if (!n || *n < 0 || (*n == 0 && fallback != 0))
      return fail(usage(fmt::format("invalid {} {} for --paginate", key, text::Quote(*v))));
    return *n;
  };
  auto limit = count("limit", kPageSize);
  if (!limit) return fail(limit.error());
  auto offset = count("offset", 0);
  if (!offset) return fail(offset.error());
  json all = json::array();
  // Starts as null, which equals no array, so the first page cannot be mistaken for a repeat.
  json previous;
  for (long long at = *offset;;) {
    Query page = query;
    page.pairs.emplace_back("limit", std::to_string(*limit));
    page.pairs.emplace_back("offset", std::to_string(at));
    auto data = send(p, page, include, run);
    if (!data) return fail(data.error());
    if (!data->is_array())
      return fail(errorf("--paginate needs a list: {} answered with {} at offset {}", p.target,
                         data->is_object() ? "an object" : "a single value", at));
    if (data->empty()) return all;
    // A service that ignores the offset would otherwise be read forever.
    if (*data == previous)
      return fail(
          errorf("{} gave the same page again at offset {}; it does not page with "
                 "limit and offset",
                 p.target, at));
    // Moves on by the number of items received, not by the limit. If the service caps a page at 50
    // when asked for 100, the next offset is 50 and nothing is skipped.
    at += static_cast<long long>(data->size());
    for (const json& item : *data) all.push_back(item);
    previous = std::move(*data);
  }
}

}  // namespace

// Plans, sends, then prints. The output mode is looked at last, so with --quiet the request is
// still sent and its failure still reported.
Status runApi(const ApiOptions& o, Run& run) {
  auto p = plan(o, run);
  if (!p) return fail(p.error());
  auto data = *o.paginate ? paginate(*p, *o.include, run) : send(*p, p->query, *o.include, run);
  if (!data) return fail(data.error());
  switch (run.mode) {
    case OutputMode::ModeQuiet:
      return {};
    case OutputMode::ModeJSONL:
      // A list is a line per item, as `list` prints it.
      if (data->is_array()) {
        for (const json& item : *data)
          if (auto st = output::PrintJSONLRaw(run.io, item); !st) return st;
        return {};
      }
      return output::PrintJSONLRaw(run.io, *data);
    default:
      return output::PrintJSONRaw(run.io, *data);
  }
}

void addApiCommand(cli::Command& root, Run& run) {
  auto& api = root.Add("api <path>", "Send a request to any endpoint of the API");
  api.Long =
      R"(Send a request to any endpoint of the API, with the API key, base URL, retries and error
handling of every other command, and print the "data" of the answer as JSON (keys sorted,
integers exact; --jq filters it; --output-format jsonl prints a list as a line per item).

PATH is relative to the API root: "user.json", "/user.json" and "/api/user.json" all name
<base URL>/api/user.json. A query string may follow it. An absolute address is accepted only
on the base URL's own scheme, host and port: the API key is never sent anywhere else.

The method is GET, or POST when fields or --input give a body (but --paginate reads
with GET); -X chooses another. Fields:
  -f key=value   a string
  -F key=value   typed: numbers, true, false and null as JSON values, @FILE the
                 content of a file (@- standard input), anything else a string
  Nested keys: -F 'output[format]=mp3' gives {"output": {"format": "mp3"}}, and
  -f 'tags[]=a' -f 'tags[]=b' gives {"tags": ["a", "b"]}.
With -X GET (or with --input, whose file is the body) the fields go into the query string.

--paginate asks for pages with "limit" and "offset" (from the query, or 100 from 0) until a
page comes back empty, and prints one JSON array of every page's items in order.

-H adds a request header; an Authorization header is refused, as the key is sent by the
program (use --api-key for another key). -i prints the status line and headers of the answer
on standard error; the request's own headers, the key among them, are never shown. --quiet
prints nothing but a failure.)";
  api.Example =
      R"(  quillora api user.json
  quillora api productions.json --paginate --jq '.[].uuid'
  quillora api production/UUID.json -f metadata[title]='Episode 12'
  quillora api productions.json -X GET -F limit=5 -i
  quillora api production/UUID.json -X DELETE
  quillora api presets.json --input preset.json)";
  api.Args = cli::ArgRule::Exactly(1);
  // The options outlive this function because the Run closure shares them; the flags below are
  // bound to the members of this one object. `run` is held by reference and has to outlive the
  // command.
  auto o = std::make_shared<ApiOptions>();
  api.StringOpt("method", 'X', "", "HTTP method (default GET, or POST with fields or --input)")
      .Completions({"GET", "POST", "PUT", "PATCH", "DELETE"})
      .Bind(o->method);
  api.ListOpt("field", 'f', "Add a string field key=value (repeatable)").Bind(o->fields);
  api.ListOpt("typed-field", 'F',
              "Add a typed field key=value: number, true, false, null, @file (repeatable)")
      .Bind(o->typedFields);
  api.StringOpt("input", 0, "", "Send the JSON in FILE as the body ('-' for standard input)")
      .Bind(o->input);
  api.ListOpt("header", 'H', "Add a request header 'Name: value' (repeatable)").Bind(o->headers);
  api.BoolOpt("paginate", 0, "Follow limit/offset pages until an empty one; print one array")
      .Bind(o->paginate);
  api.BoolOpt("include", 'i', "Print the answer's status line and headers on stderr")
      .Bind(o->include);
  api.Run = [&run, o](cli::Invocation& inv) {
    o->path = inv.args[0];
    return runApi(*o, run);
  };
}

}  // namespace quillora::cmd
