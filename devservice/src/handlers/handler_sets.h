#pragma once

#include <memory>
#include <vector>

#include "routes.h"

namespace velmora::devservice {

// Every area of the interface; a new area adds its set here and registers its own paths.
std::vector<std::unique_ptr<HandlerSet>> makeHandlerSets(const HandlerEnv& env);

}  // namespace velmora::devservice
