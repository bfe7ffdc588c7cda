#pragma once

// The English help of --help and -h: every option and every positional
// number with what it does.
struct Console;

void print_english_help(Console& console);
