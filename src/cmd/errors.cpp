/*
 * Turns failures into advice by attaching hints that say what to check or run next, while aiming
 * to keep the original message. `withHint` handles a 404 with text from one of the hint builders,
 * and `explainFailure` handles refused keys and unreachable services with the facts in `Sources`.
 * Both search the error chain for a typed error and return the error unchanged when their case
 * doesn't apply.
 */
#include "cmd/errors.hpp"

#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "client/client.hpp"
#include "config/key_store.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

// The hint goes on a copy of the service error, since the one in the chain is const. The text that
// stood before the service's message is then put back around the copy.
Error withHint(const Error& err, std::string hint) {
  const auto* api = errorAs<client::APIError>(err);
  if (api == nullptr || api->StatusCode != 404) return err;
  Error hinted = client::makeAPIError(api->WithHint(std::move(hint)));
  const std::string& msg = err.message();
  const std::string& apiMsg = hinted.message();
  if (msg == apiMsg) return hinted;
  // If the message is "looking up: not found" and the service text is "not found", the prefix is
  // "looking up: ". A message that doesn't end in the service text becomes the prefix as a whole.
  std::string prefix = msg.ends_with(apiMsg) ? msg.substr(0, msg.size() - apiMsg.size()) : msg;
  if (prefix.empty()) return hinted;
  return Error::wrap(prefix, hinted);
}

std::string productionHint(const std::string& uuid) {
  return fmt::format("production {} not found\nVerify the UUID with: quillora list",
                     text::Quote(uuid));
}
std::string presetHint(const std::string& nameOrUUID) {
  return fmt::format(
      "preset {} not found\nVerify the preset name or UUID with: quillora preset list",
      text::Quote(nameOrUUID));
}
std::string serviceHint(const std::string& uuid) {
  return fmt::format("service {} not found\nVerify the UUID with: quillora services",
                     text::Quote(uuid));
}
// The UUID is left unquoted so that the command can be copied as it stands.
std::string waitHint(const std::string& uuid) {
  return "Wait for it to finish with: quillora wait " + uuid;
}
namespace {

std::string reasonInWords(client::TransportError::Kind kind) {
  using Kind = client::TransportError::Kind;
  switch (kind) {
    case Kind::Resolve:
      return "its host name could not be resolved";
    case Kind::Connect:
      return "nothing accepted a connection at that address and port";
    case Kind::TLS:
      return "the TLS handshake failed (a plain-HTTP server, or a certificate that is not "
             "trusted)";
    case Kind::Timeout:
      return "it did not answer in time";
    case Kind::WebPage:
      return "it answered with a web page, not the service's JSON";
    case Kind::Other:
      break;
  }
  // Empty means there is nothing to add, and `explainFailure` then attaches no hint.
  return "";
}

}  // namespace

Error explainFailure(const Error& err, const Sources& s) {
  if (const auto* api = errorAs<client::APIError>(err)) {
    // Nothing is added for other status codes, for a run without a key, or when the service error
    // already has a hint, which would otherwise be replaced.
    if ((api->StatusCode != 401 && api->StatusCode != 403) || s.keyWhere.empty() ||
        !api->Hint.empty())
      return err;
    std::string hint = fmt::format("the API key from {} was refused by {}", s.keyWhere,
                                   config::OriginOf(s.baseURL));
    // Storing a new key wouldn't help while the environment variable overrides it, so this case
    // advises unsetting the variable instead.
    if (s.keyFromEnvironment && !s.storedKeyWhere.empty())
      hint +=
          fmt::format("\nQUILLORA_API_KEY overrides the stored key ({}); unset it to use that one",
                      s.storedKeyWhere);
    else
      hint += "\nStore a valid key with: quillora auth login";
    // The text stays as it was; the printers find the hinted copy first.
    return Error::typed(err.message(),
                        std::make_shared<const client::APIError>(api->WithHint(std::move(hint))),
                        &err);
  }
  const auto* transport = errorAs<client::TransportError>(err);
  // An error that already carries a hint keeps it.
  if (transport == nullptr || errorAs<Hint>(err) != nullptr) return err;
  // A file host other than the service is not the address the user chose.
  if (!transport->URL.empty() && config::OriginOf(transport->URL) != config::OriginOf(s.baseURL))
    return err;
  // A failure with its own advice (no CA bundle, a broken connection) says enough.
  std::string reason = reasonInWords(transport->What);
  if (reason.empty()) return err;
  std::string hint = fmt::format("{} (base URL from {}): {}\nCheck the address and the network",
                                 s.baseURL, s.baseURLWhere, reason);
  if (!s.proxyVariables.empty())
    hint += fmt::format(", and the proxy variables in use: {}", fmt::join(s.proxyVariables, ", "));
  return attachHint(err, hint);
}

std::string trackHint(const std::string& trackID, const std::string& uuid) {
  return fmt::format("track {} not found in production {}\nVerify with: quillora track list {}",
                     text::Quote(trackID), text::Quote(uuid), uuid);
}

}  // namespace quillora::cmd
