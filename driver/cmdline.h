#pragma once
#include <cstdint>

#include "core/console.h"
#include "core/settings.h"

// The 30 help lines.
void print_help(Console& console);
// The help text's first line (the usage line).
void print_usage_line(Console& console);
