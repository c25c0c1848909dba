// The commands that work on existing productions: list, get, start, stop, status, publish,
// wait, download and delete.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string_view>

#include "cmd/commands.hpp"
#include "cmd/errors.hpp"
#include "cmd/process.hpp"
#include "cmd/production_view.hpp"
#include "cmd/results.hpp"
#include "cmd/run.hpp"
#include "engine/engine.hpp"
#include "fs/os.hpp"
#include "json/json.hpp"
#include "status/status.hpp"
#include "text/text.hpp"
#include "tty/prompt.hpp"

namespace quillora::cmd {

using nlohmann::json;

// The limit is registered with a default of 100 for both forms of the list. runList lowers it to
// 10 for --full, and only when the flag's `set` says that the user gave no limit.
void addListFlags(cli::Command& cmd, ListFlags& o) {
  cmd.IntOpt("limit", 0, 100, "Max results (default 100 for minimal, 10 for --full)").Bind(o.limit);
  cmd.IntOpt("offset", 0, 0, "Number of results to skip").Bind(o.offset);
  cmd.BoolOpt("uuids-only", 0, "Return only UUIDs").Bind(o.uuidsOnly);
  cmd.BoolOpt("full", 0, "Return full production data (slower, limit defaults to 10)").Bind(o.full);
}

// Returns success only when the deletion may go ahead. With --yes nothing is asked. Without a
// terminal on standard input there is no prompt, and the command ends with the same usage error as
// when the user declines. One id is named in the question; three give "Delete 3 productions?", so
// `noun` has to be a word whose plural just adds an s.
Status confirmDeletion(const Run& run, bool yes, const std::string& noun,
                       const std::vector<std::string>& ids) {
  if (yes) return {};
  const std::string question = ids.size() == 1 ? "Delete " + noun + " " + ids[0] + "?"
                                               : fmt::format("Delete {} {}s?", ids.size(), noun);
  if (!run.io.inIsTerminal || !tty::Confirm(run.io, question))
    return fail(usageError(Error("--yes is required to confirm deletion")));
  return {};
}

// Wraps a completion hook for commands that take a fixed number of arguments. With `count` 1 the
// hook is asked while the request holds no argument; once it holds one, the result is empty and
// the hook is not called at all.
cli::CompletionFunc completeFirstArgs(cli::CompletionFunc hook, std::size_t count) {
  return [hook = std::move(hook), count](const cli::CompletionRequest& req) {
    if (req.args.size() >= count) return cli::CompletionResult{};
    return hook(req);
  };
}

namespace {

// A list entry as the table, --filter and --sort read it. It is a decoded copy for local
// decisions; the service's own JSON object is what gets passed on, so fields that are not decoded
// here are still in the output.
struct ProductionListItem {
  std::string UUID;
  int Status = 0;
  std::string StatusPage;
  bool IsMultitrack = false;
  std::string Title;
  std::string ChangeTime;
  std::string CreationTime;
};

// Decodes all or nothing: data that is no array, an element that is no object or a field the
// reader rejects gives nullopt for the whole list. Callers then fall back to the data as it came.
// An empty array is a valid, empty list.
std::optional<std::vector<ProductionListItem>> decodeProductionList(const json& data) {
  if (!data.is_array()) return std::nullopt;
  std::vector<ProductionListItem> items;
  for (const json& e : data) {
    if (!e.is_object()) return std::nullopt;
    ProductionListItem item;
    quillora::json::Reader r(e);
    item.UUID = r.text("uuid");
    item.Status = r.integer<int>("status");
    item.StatusPage = r.text("status_page");
    item.IsMultitrack = r.boolean("is_multitrack");
    item.ChangeTime = r.text("change_time");
    item.CreationTime = r.text("creation_time");
    r.object("metadata", [&](quillora::json::Reader& m) { item.Title = m.text("title"); });
    if (!r.ok()) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

constexpr std::array<std::string_view, 4> kFilters = {"done", "error", "processing", "waiting"};

// Expects `f` in lower case and already accepted by checkListOrder, because any word not tested
// above ends up in the last return as "processing". The groups do not cover every code: 11, for
// example, matches none of the four filters.
bool matchesFilter(int status, const std::string& f) {
  if (f == "done") return status == 3;
  if (f == "error") return status == 2;
  if (f == "waiting")
    return status == 0 || status == 1 || status == 9 || status == 10 || status == 15;
  return status >= 4 && status <= 8;  // processing
}

// --filter and --sort are checked before anything is sent: a value that means nothing must not
// pass every production on to a script.
Status checkListOrder(const ProductionListOptions& o) {
  // Compared in lower case, so "Done" is accepted, while the error message quotes the value as the
  // user typed it.
  const std::string filter = text::ToLower(*o.filter);
  if (!filter.empty() && std::ranges::find(kFilters, filter) == kFilters.end())
    return fail(usageError(Error("invalid --filter " + text::Quote(*o.filter) +
                                 ": use done, error, processing or waiting")));
  const std::string sort = text::ToLower(*o.sort);
  // "name" is accepted as another word for "title"; orderList and reorders treat the two alike.
  if (!sort.empty() && sort != "date" && sort != "title" && sort != "name" && sort != "status")
    return fail(usageError(
        Error("invalid --sort " + text::Quote(*o.sort) + ": use date, title or status")));
  // An explicit --sort date passes with --uuids-only, because it keeps the order the service gives
  // and needs no field of the entries.
  if (*o.list.uuidsOnly && (!filter.empty() || (!sort.empty() && sort != "date")))
    return fail(usageError(
        Error("--filter and --sort need the productions' status and title; they cannot be "
              "combined with --uuids-only")));
  return {};
}

// Whether --filter or --sort change the order the service gives (by date).
bool reorders(const ProductionListOptions& o) {
  const std::string sort = text::ToLower(*o.sort);
  // "date" and an empty sort count as no change, which lets runList leave the list untouched or
  // hand its text straight to the --jq program.
  return !o.filter->empty() || sort == "title" || sort == "name" || sort == "status";
}

// The list as --filter and --sort ask, in every output mode; the service gives it by date.
void orderList(json& data, const std::string& filterOption, const std::string& sortOption) {
  auto items = decodeProductionList(data);
  // A list that does not decode is left exactly as it came, neither filtered nor sorted.
  if (!items) return;
  // Each decoded entry travels with its original JSON, so that sorting by the one moves the other.
  // The objects are moved out of `data`, which must not be read again until it is replaced at the
  // end.
  std::vector<std::pair<ProductionListItem, json>> list;
  for (std::size_t i = 0; i < items->size(); ++i)
    list.emplace_back(std::move((*items)[i]), std::move(data[i]));
  const std::string filter = text::ToLower(filterOption), sort = text::ToLower(sortOption);
  if (!filter.empty())
    std::erase_if(list, [&](const auto& e) { return !matchesFilter(e.first.Status, filter); });
  if (sort == "title" || sort == "name") {
    // The sort is stable, so entries that compare equal stay in the service's date order. Case is
    // ignored: "b", "A", "a" becomes "A", "a", "b".
    std::ranges::stable_sort(list, {}, [](const auto& e) { return text::ToLower(e.first.Title); });
  } else if (sort == "status") {
    // Sorts by the numeric code, not by the status name shown in the table: 2 comes before 3
    // whatever they are called.
    std::ranges::stable_sort(list, {}, [](const auto& e) { return e.first.Status; });
  }
  json ordered = json::array();
  for (auto& e : list) ordered.push_back(std::move(e.second));
  data = std::move(ordered);
}

// The text form of the list. Data that does not decode is printed as raw JSON, so the user still
// sees the service's answer.
Status printProductionList(const Run& run, const json& data) {
  auto items = decodeProductionList(data);
  if (!items) return output::PrintJSONRaw(run.io, data);
  // The notice goes to standard error and nothing to standard output, so a script reading the
  // output gets no line it could take for a production.
  if (items->empty()) {
    *run.io.err << "No productions found.\n";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : *items) {
    // Text from the service passes through Printable before it reaches the terminal. The age is
    // measured against the run's clock, not the system's.
    rows.push_back({text::Printable(item.UUID), text::Printable(item.Title),
                    output::StatusColor(item.Status, status::Name(item.Status)),
                    item.IsMultitrack ? "Multi" : "Single",
                    text::Printable(output::RelativeTime(item.CreationTime, run.clock.now()))});
  }
  output::PrintTable(run.io, {"UUID", "Title", "Status", "Type", "Created"}, rows);
  return {};
}

// Puts a line break and two spaces between the entries but nothing before the first: "a" and "b"
// give "a\n  b". Callers end their heading with "\n  ", which indents the first entry like the
// rest.
std::string joinFailures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n  ") + f;
  return joined;
}

// stop, status and publish: the request, then what waitAndDownload shows.
Status control(const ControlOptions& o, Run& run, const char* method, const char* suffix) {
  const std::string path = "/api/production/" + o.uuid + suffix;
  // string_view makes this a comparison of the text; comparing the char pointers would compare
  // addresses. Any method other than "GET" is sent as a POST.
  auto data = std::string_view(method) == "GET" ? run.client().Get(path) : run.client().Post(path);
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  // The null download means that these commands save no files, even with --wait.
  return waitAndDownload(o.wait, nullptr, run, o.uuid, *data);
}

// Registers a command that takes one UUID and the wait options, including the --wait switch.
// `body` is a plain function pointer, so it can hold no state; what it needs arrives through the
// options and the run.
void addStateCommand(cli::Command& root, Run& run, const char* use, const char* shortHelp,
                     Status (*body)(const ControlOptions&, Run&)) {
  auto& cmd = root.Add(use, shortHelp);
  cmd.Args = cli::ArgRule::Exactly(1).allIds();
  cmd.ValidArgsFunction = completeFirstArgs(productionCompletion(run), 1);
  // The flags are bound to this object and the handler reads it later, after this function has
  // returned. The handler's shared pointer keeps it alive until then.
  auto o = std::make_shared<ControlOptions>();
  addWaitFlags(cmd, o->wait, true);
  cmd.Run = [&run, o, body](cli::Invocation& inv) {
    o->uuid = inv.args[0];
    return body(*o, run);
  };
}

}  // namespace

Status runList(const ProductionListOptions& o, Run& run) {
  // Refuses bad or conflicting options before the request is built.
  if (auto st = checkListOrder(o); !st) return st;
  const ListFlags& l = o.list;
  long long limit = *l.limit;
  // Only an untouched limit is lowered: --full alone asks for 10, while --full --limit 100 still
  // asks for 100.
  if (*l.full && !l.limit.set) limit = 10;
  std::string path = fmt::format("/api/productions.json?limit={}&offset={}", limit, *l.offset);
  if (*l.uuidsOnly) path += "&uuids_only=1";
  if (!*l.full) path += "&minimal_data=1";
  // A --jq program takes the list as the text it came in: one value in memory, libjq's.
  if (run.io.jq != nullptr && run.mode == OutputMode::ModeJSON && !reorders(o)) {
    // A filter or a sort rules this path out, as both need the decoded list. The result holds
    // either the text or a parsed value, and both are printed as they are.
    auto data = run.client().GetDataText(path);
    if (!data) return fail(data.error());
    if (data->text) return output::PrintJSONText(run.io, std::move(*data->text));
    return output::PrintJSONRaw(run.io, data->value);
  }
  auto data = run.client().Get(path);
  if (!data) return fail(data.error());
  // Done before the output mode is considered, so the table and the JSON show the same productions
  // in the same order. The filter sees only the page fetched: with --limit 20 it picks from those
  // 20.
  if (reorders(o)) orderList(*data, *o.filter, *o.sort);
  return outputListResult(run, *data, [&](const json& d) { return printProductionList(run, d); });
}

Status runGet(const UUIDOptions& o, Run& run) {
  auto data = run.client().Get("/api/production/" + o.uuid + ".json");
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  return outputResult(run, *data);
}

// Checks everything that can fail locally before the POST, because the request starts processing
// on the service and a usage error found later would come too late.
Status runStart(const StartOptions& o, Run& run) {
  // Called here for its checks alone; the verifier it returns is not used in this function. Files
  // are saved only when --wait and --download are both given, so --verify without either of them
  // is refused.
  if (auto verify = verifierFor(o.download.verify, *o.wait.wait && *o.download.download); !verify)
    return fail(verify.error());
  auto saved = SavedResults::Prepare(o.download.results);
  if (!saved) return fail(saved.error());
  auto data = run.client().Post("/api/production/" + o.uuid + "/start.json");
  if (!data) return fail(withHint(data.error(), productionHint(o.uuid)));
  return waitAndDownload(o.wait, &o.download, run, o.uuid, *data, *saved);
}

// Always waits, unlike the commands that go through waitAndDownload. A production that ended is
// shown whether it succeeded or failed, and a failed one then also returns an error. After a
// timeout only the error is returned.
Status runWait(const ControlOptions& o, Run& run) {
  engine::WaitOptions opts;
  opts.timeout = std::chrono::seconds(*o.wait.timeout);
  opts.interval = std::chrono::seconds(*o.wait.interval);
  // Declared before the events and the retry notices that call into it, so it is destroyed after
  // them.
  ProductionView view(run, *o.wait.verbose);
  const engine::Events events = view.events();
  // The client's waits before a retry show through the view, off the spinner's line.
  engine::RetryNotices notices(run.client(), events);
  auto result = engine::Wait(run.client(), run.clock, o.uuid, opts, events);
  if (!result) return fail(withHint(result.error(), productionHint(o.uuid)));
  if (result->End != engine::WaitEnd::TimedOut) {
    if (auto st = outputResult(run, result->Data); !st) return st;
  }
  if (result->End != engine::WaitEnd::Done) return fail(engine::WaitFailure(*result));
  return {};
}

// Downloads the productions one after another and collects their failures, so one that fails does
// not keep the others from being tried. Options are checked first, then each production is read,
// saved and passed to the hook; the checksums, the list of files and the collected errors follow
// after the loop.
Status runDownload(const DownloadOptions& o, Run& run) {
  auto verify = verifierFor(o.verify, true);
  if (!verify) return fail(verify.error());
  auto prepared = SavedResults::Prepare(o.results);
  if (!prepared) return fail(prepared.error());
  const std::string dir = resolveDownloadDir(o.dir, run);
  std::vector<std::string> failures;
  std::optional<Error> notReady;
  std::vector<engine::SavedFile> saved;
  ProductionView view(run);
  for (const std::string& uuid : o.uuids) {
    engine::DownloadOptions opts;
    // One production goes straight into the directory, several each get a subdirectory so that
    // equal file names do not collide. With "." and UUID abc the normalized path is "abc".
    opts.dir = o.uuids.size() == 1
                   ? dir
                   : quillora::fs::pathText((quillora::fs::toPath(dir) / uuid).lexically_normal());
    opts.format = *o.format;
    opts.all = *o.all;
    opts.overwrite = *o.overwrite;
    opts.skipExisting = *o.skipExisting;
    opts.verify = *verify;
    prepared->apply(opts);
    // `saved` grows over all productions. This mark finds the current one's files: if it held 3
    // and now holds 5, the hook gets entries 3 and 4.
    const std::size_t before = saved.size();
    // Read here so that the hook is told the production's title and input as well.
    auto production = engine::ReadProduction(run.client(), uuid);
    Status st = production ? engine::DownloadOutputFiles(run.client(), uuid, opts, saved,
                                                         view.events(), &*production)
                           : Status(fail(production.error()));
    // The hook runs for failed productions too, with the status "failed" and whatever files were
    // saved before the failure.
    if (!prepared->exec.empty()) {
      std::vector<engine::SavedFile> mine(saved.begin() + static_cast<std::ptrdiff_t>(before),
                                          saved.end());
      // Stands in when the production could not be read, so the hook's title and input are taken
      // from a null value.
      const json none;
      const json& about = production ? *production : none;
      auto hook =
          prepared->runHook(hookValues(uuid, st ? "done" : "failed", engine::ProductionInput(about),
                                       engine::ProductionTitle(about), mine),
                            [&](std::string_view line) { *run.io.err << line << "\n"; });
      if (!hook) return fail(hook.error());
      // A hook that ran and failed is one more entry in the list, and the loop goes on. It is
      // added even when the download itself succeeded.
      if (*hook && !(*hook)->ok)
        failures.push_back(uuid + ": --exec hook failed: " + (*hook)->status);
    }
    if (st) continue;
    // A single production that is not done yet is told as it is, with the way to wait for it.
    if (o.uuids.size() == 1 && errorAs<engine::FilesNotReady>(st.error()) != nullptr) {
      // Kept apart from the failures so that the error keeps its own message and the hint, without
      // the "download errors" heading. With several UUIDs the same condition is an ordinary entry
      // in the list.
      notReady = attachHint(st.error(), waitHint(uuid));
      continue;
    }
    // A production's failed files join the list, each under its UUID, so that the heading is
    // said once.
    if (const auto* files = errorAs<engine::DownloadFailures>(st.error()))
      for (const auto& f : files->Items) failures.push_back(uuid + ": " + f);
    else
      failures.push_back(uuid + ": " + st.error().message());
  }
  // Comes before the collected failures are reported, so files that did arrive are recorded and
  // listed even when other downloads failed.
  if (auto st = prepared->record(saved); !st) return st;
  if (auto st = outputSavedFiles(run, saved); !st) return st;
  if (notReady) return fail(*notReady);
  if (!failures.empty()) return fail(Error("download errors:\n  " + joinFailures(failures)));
  return {};
}

Status runStop(const ControlOptions& o, Run& run) { return control(o, run, "POST", "/stop.json"); }
Status runStatus(const ControlOptions& o, Run& run) { return control(o, run, "GET", ".json"); }
Status runPublish(const ControlOptions& o, Run& run) {
  return control(o, run, "POST", "/publish.json");
}

// The deletion loop, with `remove` doing the request. It returns the id to report, which is
// printed in place of the argument. A failed deletion is noted and the rest still run; the
// failures are returned together at the end. `noun` must not be empty, as its first letter is
// split off for the label.
Status deleteEach(const DeleteOptions& o, Run& run, const std::string& noun,
                  const std::function<Result<std::string>(const std::string&)>& remove) {
  if (auto st = confirmDeletion(run, *o.yes, noun, o.uuids); !st) return st;
  // "production" becomes "Production". The cast is needed because toupper is undefined for
  // negative char values.
  const std::string label =
      char(std::toupper(static_cast<unsigned char>(noun[0]))) + noun.substr(1);
  std::vector<std::string> failures;
  for (const std::string& arg : o.uuids) {
    auto removed = remove(arg);
    if (!removed) {
      failures.push_back(arg + ": " + removed.error().message());
      continue;
    }
    const std::string& uuid = *removed;
    // Quiet mode prints the bare id and flushes it, so a script reading the output sees each
    // deletion as it happens. The other modes besides text print nothing here.
    if (run.mode == OutputMode::ModeQuiet)
      *run.io.out << uuid << "\n" << std::flush;
    else if (run.mode == OutputMode::ModeText)
      output::PrintSuccess(run.io, label + " " + uuid + " deleted");
  }
  if (!failures.empty()) return fail(Error("deletion errors:\n  " + joinFailures(failures)));
  return {};
}

// Binds --yes and sets the handler for a delete command. The caller sets the argument rule, since
// all arguments are taken as ids without a check here.
void addDeleteOptions(cli::Command& del, Run& run, Status (*body)(const DeleteOptions&, Run&)) {
  auto o = std::make_shared<DeleteOptions>();
  del.BoolOpt("yes", 'y', "Confirm deletion").Bind(o->yes);
  del.JSONOutput = false;
  del.Run = [&run, o, body](cli::Invocation& inv) {
    o->uuids = inv.args;
    return body(*o, run);
  };
}

Status runDelete(const DeleteOptions& o, Run& run) {
  // The lambda names its return type because its two returns, a failure and a string, would not
  // deduce to the same one.
  return deleteEach(o, run, "production", [&run](const std::string& uuid) -> Result<std::string> {
    if (auto st = run.client().Delete("/api/production/" + uuid + ".json"); !st)
      return fail(st.error());
    return uuid;
  });
}

// Registers the commands on `root`. The handlers keep a reference to `run`, which must therefore
// outlive the command tree, and share ownership of their option objects with no one but the copies
// of themselves.
void addProductionCommands(cli::Command& root, Run& run) {
  auto& list = root.Add("list", "List productions");
  list.Aliases = {"ls"};
  list.Example =
      R"(  quillora list
  quillora list --limit 5
  quillora list --uuids-only
  quillora list --json)";
  list.Args = cli::ArgRule::NoArgs();
  auto lo = std::make_shared<ProductionListOptions>();
  addListFlags(list, lo->list);
  list.StringOpt("sort", 0, "", "Sort by: date, title, status")
      .Completions({"date", "title", "status"})
      .Bind(lo->sort);
  list.StringOpt("filter", 0, "", "Filter by: done, error, processing, waiting")
      .Completions({"done", "error", "processing", "waiting"})
      .Bind(lo->filter);
  list.Run = [&run, lo](cli::Invocation&) { return runList(*lo, run); };

  auto& get = root.Add("get <uuid>", "Retrieve production details");
  get.Example = R"(  quillora get UUID
  quillora get UUID --json | jq '.metadata.title')";
  get.Args = cli::ArgRule::Exactly(1).allIds();
  get.ValidArgsFunction = completeFirstArgs(productionCompletion(run), 1);
  get.Run = [&run](cli::Invocation& inv) { return runGet({inv.args[0]}, run); };

  auto& start = root.Add("start <uuid>", "Start an existing production");
  start.Args = cli::ArgRule::Exactly(1).allIds();
  start.ValidArgsFunction = completeFirstArgs(productionCompletion(run), 1);
  auto so = std::make_shared<StartOptions>();
  // Adds the wait and the download options together, as runStart needs both to save files.
  addWorkflowFlags(start, so->wait, so->download);
  start.Run = [&run, so](cli::Invocation& inv) {
    so->uuid = inv.args[0];
    return runStart(*so, run);
  };
  addStateCommand(root, run, "stop <uuid>", "Stop a currently processing production", runStop);
  addStateCommand(root, run, "status <uuid>", "Show processing status", runStatus);
  addStateCommand(root, run, "publish <uuid>", "Trigger outgoing services", runPublish);

  auto& wait = root.Add("wait <uuid>", "Wait until processing finishes");
  wait.Long =
      R"(Wait until a production finishes processing.

Polls the production status and exits when it reaches a terminal state.
Exit code: 0 = done, 1 = error, 3 = timeout.)";
  wait.Example = R"(  quillora wait UUID
  quillora wait UUID --wait-timeout 600 --wait-interval 10)";
  wait.Args = cli::ArgRule::Exactly(1).allIds();
  wait.ValidArgsFunction = completeFirstArgs(productionCompletion(run), 1);
  auto wo = std::make_shared<ControlOptions>();
  // No --wait switch here: this command waits in any case, so only the timeout, interval and
  // verbose options apply.
  addWaitFlags(wait, wo->wait, false);
  wait.Run = [&run, wo](cli::Invocation& inv) {
    wo->uuid = inv.args[0];
    return runWait(*wo, run);
  };

  auto& download = root.Add("download <uuid> [uuid...]", "Download output files");
  download.Aliases = {"dl"};
  download.Long =
      R"(Download output files from one or more completed productions.

Creates the download directory if it doesn't exist.
When downloading multiple UUIDs, files are saved in per-UUID subdirectories.)";
  download.Example =
      R"(  quillora download UUID
  quillora download UUID --dir ./output
  quillora download UUID --format mp3
  quillora download UUID --skip-existing
  quillora download UUID1 UUID2 --dir ./output)";
  download.Args = cli::ArgRule::AtLeast(1).allIds();
  // Not wrapped in completeFirstArgs, since any number of UUIDs may follow and each can be
  // completed.
  download.ValidArgsFunction = productionCompletion(run);
  auto dlo = std::make_shared<DownloadOptions>();
  download.StringOpt("dir", 0, ".", "Download directory").Bind(dlo->dir);
  download.StringOpt("format", 0, "", "Filter by output format").Bind(dlo->format);
  download.BoolOpt("all", 0, "Download all output formats").Bind(dlo->all);
  download.BoolOpt("overwrite", 0, "Overwrite existing files").Bind(dlo->overwrite);
  download.BoolOpt("skip-existing", 0, "Skip files that already exist with the expected size")
      .Bind(dlo->skipExisting);
  // With the numbers as well, so a loudness, true peak or range can be given for this check on the
  // command line.
  addVerifyFlags(download, dlo->verify, true);
  addResultFlags(download, dlo->results);
  download.Run = [&run, dlo](cli::Invocation& inv) {
    dlo->uuids = inv.args;
    return runDownload(*dlo, run);
  };

  auto& del = root.Add("delete <uuid> [uuid...]", "Delete one or more productions");
  del.Aliases = {"rm"};
  del.Example = R"(  quillora delete UUID --yes
  quillora delete UUID1 UUID2 UUID3 --yes)";
  del.Args = cli::ArgRule::AtLeast(1).allIds();
  del.ValidArgsFunction = productionCompletion(run);
  addDeleteOptions(del, run, runDelete);
}

}  // namespace quillora::cmd
