#pragma once

// The Japanese help: the text printed without arguments and its usage line.
struct Console;

// The 30 help lines.
void print_help(Console& console);
// The help text's first line (the usage line).
void print_usage_line(Console& console);
