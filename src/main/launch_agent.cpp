#include "main/modes.hpp"

namespace veltra {

int install_mode() { return 0; }

int uninstall_mode() { return 0; }

}  // namespace veltra
