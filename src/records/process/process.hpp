#pragma once

// The process records: the board, the run state kept between nodes, the
// command and tool inputs, and what the library and run commands answer.

#include "records/process/process_board.hpp"
#include "records/process/process_inputs.hpp"
#include "records/process/process_listing.hpp"
#include "records/process/process_run_state.hpp"
#include "records/process/quality_trace.hpp"
