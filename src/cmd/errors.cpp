/*
 * Words the hints for failed look-ups and unfinished productions, and attaches them to service
 * errors. withHint rebuilds the error chain around a hinted copy of the service error, keeping the
 * text that stood before it.
 */
#include "cmd/errors.hpp"

#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "client/client.hpp"
#include "text/text.hpp"

namespace quillora::cmd {

// An error without a service error in its chain, or with a status other than 404, comes back
// unchanged.
Error withHint(const Error& err, std::string hint) {
  const auto* api = errorAs<client::APIError>(err);
  if (api == nullptr || api->StatusCode != 404) return err;
  Error hinted = client::makeAPIError(api->WithHint(std::move(hint)));
  const std::string& msg = err.message();
  const std::string& apiMsg = hinted.message();
  if (msg == apiMsg) return hinted;
  // Cuts the service text off the end to leave the outer context: "a: gone" with "gone" leaves "a:
  // ".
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
std::string waitHint(const std::string& uuid) {
  return "Wait for it to finish with: quillora wait " + uuid;
}
// The production is quoted in the message but bare in the command.
std::string trackHint(const std::string& trackID, const std::string& uuid) {
  return fmt::format("track {} not found in production {}\nVerify with: quillora track list {}",
                     text::Quote(trackID), text::Quote(uuid), uuid);
}

}  // namespace quillora::cmd
