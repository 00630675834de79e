#pragma once
// Adding and removing sync pairs from the command line, straight in the
// databases of the data folder. A running application is not told; it reads
// the pairs table again within seconds and watches or forgets the pair.
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "cli/outcome.h"
#include "common/result.h"
#include "db/sync_pairs.h"

namespace tolvaren::cli {

// The stored sync mode of a "--mode" value: "two-way" is "bidirectional",
// "local-to-cloud" "push", "cloud-to-local" "pull". Any other value fails
// with the text that names the three.
Result<db::SyncMode, std::string> sync_mode_of(std::string_view mode);

// The complete record that add-pair stores: a new id, the paths as typed,
// the mode mapped, and the command line's own defaults.
Result<db::SyncPair, std::string> pair_to_add(const AddPair& request);

Outcome add_pair(const std::filesystem::path& data_folder, const AddPair& request);
Outcome remove_pair(const std::filesystem::path& data_folder, const std::string& id);

}  // namespace tolvaren::cli
