// The desktop program's entry point.
#include "platform/run.h"

int main() { orvelo::run(); }
