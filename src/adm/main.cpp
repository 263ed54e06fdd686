#include "adm/run.hpp"

int main(int argc, char** argv) { return adm::main::run_program(argc, argv); }
