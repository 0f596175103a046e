/*
 * The empty macro argument below turns the header's extern declarations into definitions.
 */
#include "utils/json/nlohmann_instances.hpp"

MORVANE_NLOHMANN_INSTANCES()
