/*
 * Turns a tree of commands into manual pages in roff, one string per command. Pages() starts at
 * the root and addPages() descends through the visible subcommands, calling page() to put the
 * sections of each page together in a fixed order. Help texts go through block(), which fills
 * prose and keeps indented lines, while examples go through literalBlock(), which keeps all lines.
 * Both pass their lines through Escape(), so help texts are written as plain text, without roff
 * markup. PageName() gives the page names as well as the references between pages, which keeps the
 * two in step.
 */
#include "man/man.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "text/text.hpp"

namespace quillora::man {

namespace {

using cli::Command;
using cli::Option;

// A term and its explanation, for the root page's own sections.
struct Entry {
  // Printed in bold by entries(). A term may start with a dot, as .quillora.json does, because the
  // font change comes before it and roff does not see a request.
  std::string_view term;
  // Goes through block(), so a line starting with a space would be kept as it is instead of
  // filled.
  std::string_view text;
};

// Entries are printed in the order of the array; unlike options they are not sorted.
constexpr Entry kExitStatus[] = {
    {"0", "Success."},
    {"1",
     "A failure while running: the service refused the request or answered with an error, the "
     "network failed, a file could not be read or written, no API key was found, a production "
     "ended in error, or standard output could not be written."},
    {"2",
     "A usage error: an unknown command, help topic or option (close names are suggested), a "
     "bad option value, a wrong number of arguments, options that cannot be combined, a preset "
     "name that several presets share."},
    {"3", "A wait (--wait, or the wait command) reached --wait-timeout."},
    {"128 + N",
     "Stopped by signal N (SIGINT, SIGTERM or SIGHUP). Temporary files are removed, a partial "
     "download stays to be continued by the next download, and a last line says how to follow "
     "a production that goes on on the service."},
};

constexpr Entry kEnvironment[] = {
    {"QUILLORA_API_KEY",
     "The API key, when --api-key is not given; it comes before the keyring and the "
     "configuration file. An empty value counts as unset."},
    {"QUILLORA_PROFILE",
     "The profile, when --profile is not given: ~/.quillora/profiles/NAME.json and its keyring "
     "entry. It comes before a project file's profile."},
    {"QUILLORA_BASE_URL",
     "The base URL of the service, when --base-url is not given; it comes before the "
     "configuration file. An empty value counts as unset."},
    {"NO_COLOR", "Any non-empty value switches colours off, as --no-color does."},
    {"TERM", "The value dumb switches colours off."},
    {"http_proxy, HTTP_PROXY", "The proxy for http:// addresses."},
    {"HTTPS_PROXY, https_proxy", "The proxy for https:// addresses."},
    {"ALL_PROXY, all_proxy", "The proxy for addresses that have none of their own."},
    {"NO_PROXY, no_proxy", "Host names, separated by commas, reached without a proxy."},
    {"SSL_CERT_FILE, CURL_CA_BUNDLE",
     "A file of CA certificates to verify HTTPS servers against instead of the system's (the "
     "ca-certificates bundle); CURL_CA_BUNDLE comes first."},
    {"HOME", "The home directory, where the configuration file is."},
    {"TMPDIR",
     "Where standard input and other inputs that are not regular files are kept until they are "
     "uploaded (default /tmp)."},
};

constexpr Entry kFiles[] = {
    {"~/.quillora/config.json",
     "The configuration: API key, base URL, default preset and download directory, written by "
     "the auth and config commands (mode 0600, in a directory of mode 0700). --config names "
     "another file. With a system keyring the key is kept there instead (Secret Service, "
     "Credential Manager)."},
    {"~/.quillora/profiles/NAME.json",
     "The configuration of the profile NAME (--profile, QUILLORA_PROFILE), in the same form."},
    {".quillora.json",
     "Project settings, in the working directory or the nearest parent up to the home "
     "directory: profile, default_preset, download_dir, and production defaults (output_files, "
     "algorithms). api_key and base_url are refused there with a warning."},
    {".NAME.quillora-part, .NAME.quillora-part.json",
     "A download that did not finish, beside its target, and its record. The next download of "
     "the same file continues it while the file on the service is unchanged; parts untouched "
     "for 7 days are removed."},
};

// Added after any examples the root command has itself. Of the two parentheses at the very end,
// the first belongs to the shell command and the second closes the raw string.
constexpr std::string_view kRootExamples =
    R"(# Process a recording with the default settings and fetch the results
quillora process episode.wav --wait --download

# Store the API key once (or set QUILLORA_API_KEY)
quillora auth set YOUR_API_KEY

# Keep the UUID of a new production, wait for it and download its files
UUID=$(quillora process episode.wav --quiet)
quillora wait "$UUID" && quillora download "$UUID"

# The UUIDs of your productions, one per line
quillora list --jq '.[].uuid'

# Completion in the current bash session (the packaged script loads by itself)
source <(quillora completion bash))";

// The root's page points at the simulator that comes with it.
constexpr std::string_view kRootSeeAlso = "quillora-sandbox";

// The cast matters: isspace is undefined for a negative char, which bytes of UTF-8 text can be.
std::string trimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The views point into the caller's text, which must outlive them; that is why the callers keep
// the trimmed copy in a variable of its own. Empty lines are kept, and an empty text gives one
// empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// An empty line counts as blank too, so callers may read the first and last character of a line
// that is not blank.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// One input line of text: escaped, and kept from being read as a request when it starts with
// "." or "'".
std::string textLine(std::string_view line) {
  std::string out = Escape(line);
  // The sequence \& prints nothing; it only takes the first place on the line, where roff looks
  // for a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out + "\n";
}

// A help text: paragraphs apart by `paragraph` (a request); within one, unindented lines are
// prose to be filled and indented lines (columns, lists, commands) are kept as they are. A
// line that ends in a colon introduces the next one, which starts a line of its own.
std::string block(std::string_view text, std::string_view paragraph) {
  std::string out;
  // literal is true between .nf and .fi. pendingParagraph remembers blank lines until the next
  // text, so several in a row make one paragraph break. "Use:", "  a", "Done" come out as Use:,
  // .nf, a with its indentation, .fi, Done.
  bool literal = false, pendingParagraph = false, afterColon = false, started = false;
  const std::string trimmed = trimRight(text);
  for (std::string_view line : splitLines(trimmed)) {
    if (blank(line)) {
      // Blank lines before the first text give no request.
      pendingParagraph = started;
      continue;
    }
    // Only a space counts as indentation; a line starting with a tab is filled as prose.
    bool indented = line[0] == ' ';
    // Filling is switched on again before the paragraph request is written. Two indented groups
    // with a blank line between them therefore each get their own .nf and .fi.
    if (literal && (!indented || pendingParagraph)) {
      out += ".fi\n";
      literal = false;
    }
    if (pendingParagraph) {
      out += std::string(paragraph) + "\n";
    } else if (afterColon && !indented) {
      // Filling would otherwise join this line to the one with the colon. An indented line needs
      // no .br, since .nf breaks the line itself.
      out += ".br\n";
    }
    if (indented && !literal) {
      out += ".nf\n";
      literal = true;
    }
    out += textLine(line);
    pendingParagraph = false;
    afterColon = line.back() == ':';
    started = true;
  }
  // A text that ends in indented lines must not leave filling off for the rest of the page.
  if (literal) out += ".fi\n";
  return out;
}

// Lines kept as written (examples), without the indentation they share.
std::string literalBlock(std::string_view text) {
  const std::string trimmed = trimRight(text);
  auto lines = splitLines(trimmed);
  // Starts at the largest value so that the first line that is not blank sets it. Lines indented
  // by 2 and 4 spaces come out with 0 and 2.
  std::size_t indent = std::string_view::npos;
  for (std::string_view line : lines)
    if (!blank(line)) indent = std::min(indent, line.find_first_not_of(' '));
  std::string out = ".nf\n";
  // Blank lines must be sorted out first: they may be shorter than the indentation, and substr
  // throws when it starts past the end.
  for (std::string_view line : lines) out += blank(line) ? ".sp\n" : textLine(line.substr(indent));
  return out + ".fi\n";
}

std::string bold(std::string_view text) { return "\\fB" + Escape(text) + "\\fR"; }

// .BR sets its arguments in bold and roman by turns and joins them, so the space is not printed:
// the result reads name(1).
std::string pageRef(std::string_view name) { return ".BR " + Escape(name) + " (1)"; }

std::string entries(std::span<const Entry> list) {
  std::string out;
  for (const Entry& e : list) out += ".TP\n" + bold(e.term) + "\n" + block(e.text, ".sp");
  return out;
}

// Takes the list by value because it sorts it, so options from different sources appear in one
// order by name.
std::string optionEntries(std::vector<const Option*> opts) {
  std::sort(opts.begin(), opts.end(),
            [](const Option* a, const Option* b) { return a->name() < b->name(); });
  std::string out;
  for (const Option* o : opts) {
    std::string head = bold("--" + o->name());
    // The short form goes in front. For a name "output", shorthand "o" and type "string" the line
    // reads -o, --output string, with the type in italics.
    if (o->shorthand()) head = bold(std::string("-") + o->shorthand()) + ", " + head;
    if (std::string type = o->typeName(); !type.empty()) head += " \\fI" + Escape(type) + "\\fR";
    out += ".TP\n" + head + "\n" + block(o->usage() + o->defaultNote(), ".sp");
  }
  return out;
}

// The root's page differs from the others: it has no parent to refer to, and it carries the exit
// status, environment and files sections for the whole program.
std::string page(const Command& cmd, const Title& title) {
  const bool root = cmd.Parent() == nullptr;
  const std::string name = PageName(cmd);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string path = cmd.CommandPath();
  // .nh and .ad l switch off hyphenation and justified margins, so commands and option names are
  // not split or stretched. Date and version are inserted unescaped between double quotes, so they
  // must not contain one.
  std::string out = fmt::format(
      ".\\\" Made from the command tree of quillora; change the commands, not this page.\n"
      ".TH {} 1 \"{}\" \"quillora {}\" \"User Commands\"\n.nh\n.ad l\n",
      Escape(upper), title.date, title.version);

  // Tools such as whatis and apropos read this line and expect the name, a dash and a short
  // description.
  out += ".SH NAME\n" + textLine(name + " - " + cmd.Short);

  auto children = cmd.VisibleCommands();
  out += ".SH SYNOPSIS\n.nf\n";
  // Only the command path is bold. Cutting by length relies on UseLine() starting with exactly
  // that path.
  if (cmd.Runnable()) out += bold(path) + Escape(cmd.UseLine().substr(path.size())) + "\n";
  if (!children.empty()) out += bold(path) + " [command]\n";
  // A command that neither runs nor has subcommands still gets a line, so the synopsis is not
  // empty.
  if (!cmd.Runnable() && children.empty()) out += bold(path) + "\n";
  out += ".fi\n";

  out += ".SH DESCRIPTION\n" + block(cmd.Long.empty() ? cmd.Short : cmd.Long, ".PP");

  if (!cmd.Aliases.empty()) {
    out += ".SH ALIASES\n.nf\n";
    // Aliases are shown as they are typed, after the parent's path: "ls" under quillora becomes
    // "quillora ls". The root has no parent to ask.
    std::string parent = root ? "" : cmd.Parent()->CommandPath() + " ";
    for (auto& a : cmd.Aliases) out += bold(parent + a) + "\n";
    out += ".fi\n";
  }

  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* c : children)
      out += ".TP\n" + pageRef(PageName(*c)) + "\n" + textLine(c->Short);
  }

  std::vector<const Option*> local;
  for (auto& o : cmd.LocalOptions())
    if (!o->hidden()) local.push_back(o.get());
  for (auto& o : cmd.PersistentOptions())
    if (!o->hidden()) local.push_back(o.get());
  // Built here just for the page; it must live until optionEntries() has used the pointer. It also
  // means the OPTIONS section always has an entry, so that heading needs no test, unlike the
  // global one.
  Option help(Option::Kind::Bool, "help", 'h', "false", "help for " + cmd.Name());
  local.push_back(&help);
  out += ".SH OPTIONS\n" + optionEntries(local);

  // Starts at the parent, because the command's own persistent options are already listed above,
  // and climbs to the root.
  std::vector<const Option*> inherited;
  for (const Command* c = cmd.Parent(); c != nullptr; c = c->Parent())
    for (auto& o : c->PersistentOptions())
      if (!o->hidden()) inherited.push_back(o.get());
  if (!inherited.empty()) out += ".SH GLOBAL OPTIONS\n" + optionEntries(inherited);

  if (root) {
    out += ".SH EXIT STATUS\n" + entries(kExitStatus);
    out += ".SH ENVIRONMENT\n" + entries(kEnvironment);
    out += ".SH FILES\n" + entries(kFiles);
  }

  std::string examples = trimRight(cmd.Example);
  // trimRight has removed trailing newlines, so exactly one blank line separates the two parts.
  // kRootExamples starts in the first column, so literalBlock() removes no indentation from the
  // root's page.
  if (root) examples += (examples.empty() ? "" : "\n\n") + std::string(kRootExamples);
  if (!examples.empty()) out += ".SH EXAMPLES\n" + literalBlock(examples);

  std::string seeAlso = root ? std::string(kRootSeeAlso) : PageName(*cmd.Parent());
  out += ".SH SEE ALSO\n" + pageRef(seeAlso) + "\n";
  return out;
}

// A command comes before its subcommands. One that VisibleCommands() leaves out gets no page, and
// neither does anything below it.
void addPages(const Command& cmd, const Title& title, std::vector<Page>& pages) {
  pages.push_back({PageName(cmd), page(cmd, title)});
  for (const Command* c : cmd.VisibleCommands()) addPages(*c, title, pages);
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // The parameter has the same name as the namespace, but a name before :: is looked up only
    // among namespaces and types, so this compiles.
    text::Rune r = text::DecodeRune(text);
    if (r.cp == '\\') {
      out += "\\e";
    } else if (r.cp == '-') {
      // A bare hyphen may be printed as a typographic one, which breaks searching for an option or
      // copying a command.
      out += "\\-";
    } else if (r.valid && r.cp < 0x80) {
      out += static_cast<char>(r.cp);
    } else {
      // A byte that is not UTF-8 stands for itself as Latin-1, as roff would read it.
      auto cp = r.valid ? static_cast<unsigned>(r.cp) : static_cast<unsigned char>(text[0]);
      // At least four hexadecimal digits: é becomes \[u00E9], and a stray byte 0xFF becomes
      // \[u00FF].
      out += fmt::format("\\[u{:04X}]", cp);
    }
    // The loop ends only if r.len is at least 1, for an invalid byte as well.
    text.remove_prefix(r.len);
  }
  return out;
}

// "quillora auth set" becomes "quillora-auth-set". Pages refer to each other by this name, so the
// files must be named after it too.
std::string PageName(const cli::Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::vector<Page> Pages(const cli::Command& root, const Title& title) {
  std::vector<Page> pages;
  addPages(root, title, pages);
  return pages;
}

}  // namespace quillora::man
