#pragma once

// The organization's enterprise service: connection, sync generations,
// publishing and usage reports. Calls mcp, a2a, skills and process; never
// called by them.
