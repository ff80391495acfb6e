// The program `korvi`.
#include "app/run_app.h"

int main(int argc, char** argv) { app::main_entry(argc, argv); }
