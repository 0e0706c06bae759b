// Process entry of the Vantrel desktop viewer; everything else is in vt_app.
#include "entry/entry.h"

int main(int argc, char** argv) { return vt::app::program_main(argc, argv); }
