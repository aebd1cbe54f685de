/*
 * Copies through a fixed buffer until a short read, folding read, write and close failures into
 * one result.
 */
#include "vannorel/files/file_copy.h"

#include <cstdio>

namespace vannorel {

bool copyFileInPlace(const char* from, const char* to) {
    std::FILE* source = std::fopen(from, "rb");
    if (source == nullptr) return false;
    // Opened second, so a source that cannot be opened leaves the target untruncated.
    std::FILE* target = std::fopen(to, "wb");
    if (target == nullptr) {
        std::fclose(source);
        return false;
    }
    char buffer[1 << 16];
    bool whole = true;
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, source);
        if (n > 0 && std::fwrite(buffer, 1, n, target) != n) {
            whole = false;
            break;
        }
        if (n < sizeof buffer) break;
    }
    whole = whole && std::ferror(source) == 0;
    std::fclose(source);
    // fclose stands first so that the target is closed even after a failed copy.
    return std::fclose(target) == 0 && whole;
}

}  // namespace vannorel
