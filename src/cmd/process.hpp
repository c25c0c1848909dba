// The process, create and update commands and the option groups and steps they share with
// the other production commands.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cmd/run.hpp"
#include "workflow/workflow.hpp"

namespace quillora::cmd {

void addWaitFlags(cli::Command& cmd);
void addWorkflowFlags(cli::Command& cmd);
void addDryRunFlag(cli::Command& cmd);

// The download directory: --download-dir/--dir when given, else the configured one, else ".".
std::string resolveDownloadDir(const cli::Command& cmd, const Run& run);

// The body as indented JSON on standard output, whatever the output mode.
Status printDryRun(const Run& run, const nlohmann::json& body);

// The CLI's own algorithm defaults for single-track productions.
void injectDefaults(const cli::Command& cmd, nlohmann::json& body, const std::string& fromJSON);

// Without --wait: the production. With it: announce, wait, show the result, and download when
// asked. Fails with the wait's exit status or 1 for a failed download.
Status waitAndDownload(const cli::Command& cmd, Run& run, const std::string& uuid,
                       const nlohmann::json& data);

void addProcessCommands(cli::Command& root, Run& run);

}  // namespace quillora::cmd
