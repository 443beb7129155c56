/*
 * Collects stdio output in a heap buffer, flushed before each read.
 */
#include "captured_output.h"

#include <cstdlib>

CapturedOutput::CapturedOutput() : out(open_memstream(&buffer, &size)) {
    if (!out) {
        perror("open_memstream");
        abort();
    }
}

CapturedOutput::~CapturedOutput() {
    fclose(out);
    // The buffer is the caller's to free, once fclose is done with it.
    free(buffer);
}

std::string CapturedOutput::text() {
    fflush(out);
    return std::string(buffer, size);
}
