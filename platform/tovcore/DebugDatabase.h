// The debug database: named switches with defaults, which the environment
// (VISTARIX_DEBUG="NAME=1,OTHER=0") or a file named by VISTARIX_DEBUG_FILE
// (one NAME=VALUE a line) override.
#pragma once
#include <string>

namespace tovcore {
namespace debug {

// The switch's value: an override when one is set, else its registered
// default, else `fallback`.
bool GetBool(const std::string& name, bool fallback = false);
// Overrides a switch (tests).
void SetBool(const std::string& name, bool value);
// Forgets every override made by SetBool and re-reads the environment.
void Reload();

}  // namespace debug
}  // namespace tovcore
