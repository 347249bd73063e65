/*
 * Passes the command line on and returns the filter's exit status.
 */
#include "mask_filter/mask_filter.h"

int main(int argc, char** argv) { return nrv::mask::runMaskFilter(argc, argv); }
