// SPDX-License-Identifier: MIT
// The DOS program's entry point. The machine calls it once it has booted,
// with argv[0] the program's path as DOS reports it.
#pragma once

namespace korvelt {
int main(int argc, char** argv);
}
