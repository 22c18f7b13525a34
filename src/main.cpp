// Process entry: everything happens in zirv::run.
#include "app/run.h"

int main() { return zirv::run(); }
