#pragma once
// Adding and removing accounts from the command line. Both need the running
// application's rclone (the remote lives in its configuration) and reach it
// through the link file.
#include <filesystem>
#include <string>

#include "app/app_context.h"
#include "cli/grammar.h"
#include "cli/outcome.h"

namespace tolvaren::cli {

// Print their outcome; without a link to the application, only why.
Outcome add_account(app::AppContext& context, const std::filesystem::path& data_folder, const AddAccount& request);
Outcome remove_account(app::AppContext& context, const std::filesystem::path& data_folder, const std::string& id);

}  // namespace tolvaren::cli
