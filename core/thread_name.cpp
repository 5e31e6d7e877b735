#include "core/thread_name.h"

#include <pthread.h>

#include <cstdio>

namespace ruvo {

void setThreadName(const char* name) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s", name);
    // A failure leaves the old name, which is all we could do about it anyway.
    (void)pthread_setname_np(pthread_self(), buffer);
}

}  // namespace ruvo
