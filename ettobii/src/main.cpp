#include <cstdio>
#include <cstdlib>

#include "ettobii/varu.h"

int main(int argc, char** argv) {
    const int code = ettobii::VaruMain(argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);
}
