/*
 * Passes the command line, program name first, to tarvio::desktop::Main.
 */
#include <string>
#include <vector>

#include "desktop/app.h"

int main(int argc, char** argv) { return tarvio::desktop::Main(std::vector<std::string>(argv, argv + argc)); }
