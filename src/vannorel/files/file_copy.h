// Copying a complete file onto another one in place.
#pragma once

namespace vannorel {

// Opens to for writing in binary mode (created or truncated) and writes the
// whole content of from into it. True when every byte was read, written and
// reached the file at its close.
bool copyFileInPlace(const char* from, const char* to);

}  // namespace vannorel
