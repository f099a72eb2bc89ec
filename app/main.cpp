/*
 * Hands the arguments to kuv::Run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return kuv::Run(argc, argv); }
