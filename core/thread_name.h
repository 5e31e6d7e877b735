#pragma once

namespace ruvo {

// Names the calling thread; names longer than the kernel's 15 bytes are cut.
void setThreadName(const char* name);

}  // namespace ruvo
