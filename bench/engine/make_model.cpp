// Writes a generated base-size speech model for the engine benchmark: random weights, so the
// engine prints nonsense, but it computes as much as with a real model of that size.
//   engine_bench_model FILE
#include <cstdio>

#include "engine/fixtures/tiny_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    if (!zirv::test::write_model(argv[1], zirv::test::kBaseModelShape)) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
