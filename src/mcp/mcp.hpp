#pragma once

// MCP: configured servers and the checks that gate their start. Callers use
// these headers only; the rest of the area is in detail/.

#include "mcp/managed_resource_verification.hpp"  // trust window and content receipts of managed resources
