#include "core/result.h"

#include <cstdio>
#include <cstdlib>

namespace ruvo {

void failedResultAccess(const Error* error) {
    // Straight to stderr: the logger may not be set up, and we are about to die.
    if (error != nullptr) {
        const std::string text = errorText(*error);
        std::fprintf(stderr, "ruvo: accessed value of failed Result: %s\n", text.c_str());
    } else {
        std::fputs("ruvo: accessed error of successful Result\n", stderr);
    }
    std::abort();
}

}  // namespace ruvo
