#pragma once

#include <string>
#include <string_view>

namespace vigla {

// The command line that shows the setup code of an agent running from
// `executable` on `data_dir`, for the panel's help: sudo only for the
// service's folder, which only root may read, and the folder named when the
// agent was given it (VIGLA_DATA_DIR), since the setup-code command would
// otherwise look in its own user's default. Words that a shell would split
// or expand are quoted.
std::string SetupCodeCommand(std::string_view executable, std::string_view data_dir, bool data_dir_given);

// The path of this process's executable; "sparvel-vigla" when it cannot be
// told.
std::string RunningExecutablePath();

}  // namespace vigla
