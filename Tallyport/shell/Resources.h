#pragma once

#include <filesystem>

namespace tallyport::shell {

// The folder of the documents shipped with the application (the guides and the folder "legal"):
// "share/tallyport" beside an installed executable's "bin", else "resources" at the top of the
// build tree the executable was built in. TALLYPORT_RESOURCES overrides both (tests). Empty when
// none exists.
std::filesystem::path resourcesDir();

}  // namespace tallyport::shell
