#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

namespace sf {

// The whole run: console precision, argument scan, reading and centring the
// expression file, the run record files (command.txt, mu, seed), the model
// state with its random start, and the iteration. Progress and the input
// messages go to `out`, errors and warnings to `err`. A RunError is caught
// here, its message printed as one line on `err`, and the status of its kind
// returned.
// `seed`, when given, replaces the seed drawn from the clock and the process
// number (the command line has no way to give one; tests that need a fixed
// fit call this).
int run_program(int argc, char** argv, std::ostream& out, std::ostream& err,
                std::optional<std::int64_t> seed = std::nullopt);

}  // namespace sf
