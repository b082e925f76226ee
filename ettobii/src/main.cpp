/*
 * Runs the eyetrack program and ends the process with its result.
 */
#include <cstdio>
#include <cstdlib>

#include "ettobii/varu.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    const int code = ettobii::VaruMain(argc, argv);
    platform::EndProcess(code);
}
