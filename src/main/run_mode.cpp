#include "main/modes.hpp"

namespace veltra {

int run_mode() { return 0; }

}  // namespace veltra
