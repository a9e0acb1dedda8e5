/*
 * Hands the command line to run_service_main and returns its result as the exit status.
 */
#include "src/platform/service_main.h"

int main(int argc, char** argv) { return corvend_remote::platform::run_service_main(argc, argv); }
