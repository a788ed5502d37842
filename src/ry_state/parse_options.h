#pragma once
// Command line of the controller process: switches on the feature flags that
// decide which components start; -z and -x enter the serial-port tests.
// Option string "mcrlpouth?Hzsxen", no option takes an argument.
int parse_options(int argc, char* argv[]);
